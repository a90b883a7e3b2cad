/*
 * Writes lines to standard error and ends the process at once.
 */
#include "daemon/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace orvod {

void print_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  // One buffer holds text and newline, so a full write puts out the whole line; a short write
  // resumes where it stopped.
  line.append(text);
  line.push_back('\n');
  const char* p = line.data();
  size_t n = line.size();
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere left to report to
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void exit_now(int status) {
  // _exit skips stdio flushing, so buffered output goes out here.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace orvod
