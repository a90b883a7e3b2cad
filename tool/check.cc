// The health checks of `orvolan check --json`: one row a line, printed the
// moment each check is done.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tool/commands.h"

namespace orvolan::tool {

namespace {

// One check's result as printed; the optional fields are left out of the JSON when unset, and a
// failing row need not carry a fix, as when free space cannot be read.
struct Row {
  std::string id, title, state;
  std::optional<std::string> detail, fix, action;
};

// An ordered_json keeps the keys in the order they are set; the dump is on one line (indent -1)
// with invalid UTF-8 replaced, and the flush lets a reader see each row as soon as its check ends.
void print(std::FILE* out, const Row& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["title"] = r.title;
  j["state"] = r.state;
  if (r.detail) j["detail"] = *r.detail;
  if (r.fix) j["fix"] = *r.fix;
  if (r.action) j["action"] = *r.action;
  std::fprintf(out, "%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  std::fflush(out);
}

// Whether something accepts connections on 127.0.0.1:port within a second.
bool answers(uint16_t port) {
  // Non-blocking, so connect returns at once with EINPROGRESS and the wait is bounded by poll's
  // 1000 ms rather than by the kernel's connect timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // Any other errno, such as ECONNREFUSED when nothing listens, leaves ok false.
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A timeout (0) or error (-1) leaves ok false; writability alone does not mean connected, so
    // SO_ERROR tells a completed connect from a refused one.
    if (::poll(&p, 1, 1000) == 1) {
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
    }
  }
  ::close(fd);
  return ok;
}

// The whole file as bytes; nullopt only when it cannot be opened.
std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes, syncs and removes a small file at the top of the drive; 0 or the
// system's error number.
int writeTestFile(const fs::path& mountPoint) {
  // The pid keeps two checks from colliding; O_EXCL makes a leftover file of the same name fail
  // with EEXIST instead of being reused.
  const fs::path file = mountPoint / fmt::format(".orvolan-check-{}", ::getpid());
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const std::string block(4096, 'o');
  int err = 0;
  // A short write can leave errno at 0, so EIO is reported instead.
  if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) err = errno ? errno : EIO;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // Close and unlink run even after an earlier error so the file is not left behind; only the
  // first error is kept.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (::unlink(file.c_str()) != 0 && err == 0) err = errno;
  return err;
}

Row running(const Context& c) {
  Row r{"running", "Orvolan is running", "pass", {}, {}, {}};
  if (answers(c.agentPort)) {
    r.detail = fmt::format("The drive's service answers on 127.0.0.1:{}.", c.agentPort);
  } else {
    r.state = "fail";
    r.detail = "The drive's background service is not running.";
    r.fix = "Restart Orvolan to start it again.";
    r.action = "restart";
  }
  return r;
}

// `stuck` is set when the write test did not come back in time; its thread
// is then left behind.
Row drive(const Context& c, bool& stuck) {
  // The mount is checked first, so an unmounted drive is reported without touching it; the
  // attach_error file's text, when it exists, gives the reason.
  Row r{"drive", "Drive is mounted and writable", "pass", {}, {}, {}};
  const std::string mp = c.layout.mount_point.string();
  if (!volumeMounted(c)) {
    r.state = "fail";
    if (auto error = readFile(c.layout.attach_error)) {
      r.detail = "The drive could not be attached: " + *error;
    } else {
      r.detail = "Nothing is mounted at " + mp + ".";
    }
    r.fix = "Restart Orvolan to mount the drive again.";
    r.action = "restart";
    return r;
  }
  // The task is shared with the detached thread and the path captured by value, so both outlive
  // this frame when the wait below gives up.
  auto task = std::make_shared<std::packaged_task<int()>>([mp = c.layout.mount_point] { return writeTestFile(mp); });
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  // With the default 15000 ms, a test still blocked after 15 s reports "did not answer within 15
  // seconds".
  if (result.wait_for(c.driveTimeout) != std::future_status::ready) {
    stuck = true;
    r.state = "fail";
    r.detail = fmt::format("The drive at {} did not answer within {} seconds.", mp,
                           std::chrono::duration_cast<std::chrono::seconds>(c.driveTimeout).count());
    r.fix = "Restart Orvolan to mount the drive again.";
    r.action = "restart";
    return r;
  }
  const int err = result.get();
  if (err == 0) {
    r.detail = "Mounted at " + mp + "; a test file was written and removed.";
    return r;
  }
  r.state = "fail";
  r.detail = fmt::format("Writing a test file at {} failed: {}.", mp, std::strerror(err));
  // The error number picks the fix: permission errors lead to privacy settings, ENOSPC or EDQUOT
  // to storage settings, anything else to a restart.
  if (err == EACCES || err == EPERM) {
    r.fix = "Allow Orvolan to use files and folders in the privacy settings.";
    r.action = "privacy-settings";
  } else if (err == ENOSPC || err == EDQUOT) {
    r.fix = "Free up space on this Mac; the drive keeps its data here.";
    r.action = "storage-settings";
  } else {
    r.fix = "Restart Orvolan to mount the drive again.";
    r.action = "restart";
  }
  return r;
}

Row login(const Context& c) {
  Row r{"login", "Starts at login", "pass", {}, {}, {}};
  if (agentRegistered(c)) {
    r.detail = "The drive's background service starts when you log in.";
  } else {
    r.state = "fail";
    r.detail = "The drive's background service is not registered.";
    r.fix = "Restart Orvolan to register it again.";
    r.action = "restart";
  }
  return r;
}

// Decimal gigabytes to one place: 5,000,000,000 bytes gives "5.0 GB".
std::string gigabytes(uint64_t bytes) { return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9); }

Row space(const Context& c) {
  Row r{"space", "Room on this Mac", "pass", {}, {}, {}};
  // The store lives in the support folder, or, before setup, below home.
  fs::path where = c.layout.support_dir;
  std::error_code ec;
  // An error from exists counts as absent, so home is measured.
  if (!fs::exists(where, ec)) where = c.layout.home;
  struct statvfs st {};
  if (::statvfs(where.c_str(), &st) != 0) {
    r.state = "fail";
    r.detail = fmt::format("The free space at {} cannot be read: {}.", where.string(), std::strerror(errno));
    return r;
  }
  // Blocks available to unprivileged users times the fragment size; 1,220,703 blocks of 4096 bytes
  // is 4,999,999,488, shown as "5.0 GB" yet below the default minimum, so the row fails.
  const uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  if (free >= c.minimumFreeBytes) {
    r.detail = gigabytes(free) + " free.";
  } else {
    r.state = "fail";
    r.detail = "Only " + gigabytes(free) + " free; the drive needs room to grow.";
    r.fix = "Free up space on this Mac; the drive keeps its data here.";
    r.action = "storage-settings";
  }
  return r;
}

}  // namespace

// The four checks run in a fixed order, each row printed before the next check starts.
int runChecks(const Context& c, std::FILE* out) {
  bool stuck = false;
  print(out, running(c));
  print(out, drive(c, stuck));
  print(out, login(c));
  print(out, space(c));
  if (stuck) {
    // A thread is caught in the drive; leave without waiting for it, with
    // the output closed so the reader sees its end.
    std::fflush(out);
    ::close(::fileno(out));
    ::_exit(0);
  }
  return 0;
}

}  // namespace orvolan::tool
