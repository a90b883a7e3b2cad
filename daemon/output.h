// Standard-error lines of the daemon. Each line goes out in one write, so
// lines from different threads never interleave.
#pragma once

#include <string_view>

namespace orvod {

void print_line(std::string_view text);

// Ends the process at once with `status`: standard output and standard error
// are flushed, no destructor runs and no thread is joined.
[[noreturn]] void exit_now(int status);

}  // namespace orvod
