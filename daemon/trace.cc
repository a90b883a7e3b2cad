/*
 * Keeps a count of operations in flight and, when given a file, appends one line per finished
 * operation. Each begin() must be matched by exactly one end() or abandon(), both of which
 * decrement the count. Times are microseconds from construction on the steady clock, and
 * file_mutex_ keeps lines from different threads whole and in order.
 */
#include "daemon/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace orvod {

Trace::Trace() : start_(std::chrono::steady_clock::now()) {}

Trace::Trace(int fd) : start_(std::chrono::steady_clock::now()), fd_(fd) {}

Trace::~Trace() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<Trace>, ErrorChain> Trace::from_env() {
  const char* path = std::getenv("ORVOD_TRACE");
  // Without the variable the Trace only counts; with it, a failure to open is returned to the
  // caller.
  if (path == nullptr) return std::make_unique<Trace>();
  return to_file(path);
}

std::expected<std::unique_ptr<Trace>, ErrorChain> Trace::to_file(const std::filesystem::path& path) {
  // The mode is reduced by the umask; O_CLOEXEC keeps the descriptor out of spawned processes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(ErrorChain::from_errno(errno));
  // new is used because this constructor is private and unreachable from make_unique.
  return std::unique_ptr<Trace>(new Trace(fd));
}

uint64_t Trace::now_us() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_)
          .count());
}

Trace::Started Trace::begin() {
  // The depth includes this operation: with two already running it is 3.
  const uint32_t depth = inflight_.fetch_add(1) + 1;
  return Started{now_us(), depth};
}

void Trace::abandon() { inflight_.fetch_sub(1); }

void Trace::end(Started s, char op, uint64_t offset, uint32_t length) {
  // The count drops before the file check, so it stays right when no file is open.
  inflight_.fetch_sub(1);
  if (fd_ < 0) return;
  std::lock_guard lock(file_mutex_);
  // Formatted under the lock so that end times follow the order of lines.
  const std::string line = fmt::format("{} {} {} {} {} {}\n", s.start_us, now_us(), s.depth, op, offset, length);
  const char* p = line.data();
  size_t n = line.size();
  // Loops over short writes and EINTR; another error leaves the line partly written.
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a lost line does not affect the operation
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace orvod
