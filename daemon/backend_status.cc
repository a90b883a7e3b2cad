/*
 * Prints an "orvod: i/o error:" line and returns BackendStatus::Io; the errno form prints
 * strerror's text for the number.
 */
#include "daemon/backend_status.h"

#include <cstring>

#include <fmt/format.h>

#include "daemon/output.h"

namespace orvod {

BackendStatus io_error(std::string_view message) {
  print_line(fmt::format("orvod: i/o error: {}", message));
  return BackendStatus::Io;
}

BackendStatus io_errno(int err) { return io_error(std::strerror(err)); }

}  // namespace orvod
