// Reading a whole file that may shrink or vanish while it is read.
#pragma once

#include <string>

namespace orvolan {

// The whole file, or as much of it as could be read (nothing when it cannot
// be opened): files under /proc and /sys fail to read (ENODEV, ENXIO, ESRCH)
// while the process or device behind them goes away, which means only that
// there is less to see. Never throws for a failed read, as a stream does.
std::string read_file(const std::string& path);

}  // namespace orvolan
