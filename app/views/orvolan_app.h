// The interactive menu-bar app.
#pragma once

namespace orvolan {

// Runs the interactive app until it quits; returns the exit status.
int runOrvolanApp(int argc, char** argv);

}  // namespace orvolan
