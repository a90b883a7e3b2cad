#include "edge/command.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <thread>
#include <utility>

extern char** environ;

namespace orvod {

std::string ExternalCommand::quoted() const {
  std::string out;
  auto add = [&out](const std::string& word) {
    if (!out.empty()) out.push_back(' ');
    out.push_back('"');
    for (char c : word) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  };
  add(program);
  for (const auto& a : args) add(a);
  return out;
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;  // continuation bytes the lead asks for
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    }
    size_t k = 1;
    for (; k <= n && i + k < s.size() + 0; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) break;
    }
    if (n > 0 && k == n + 1) {
      out.append(s.substr(i, n + 1));
    } else {
      // One replacement for the longest start of a valid sequence.
      out.append(kReplacement);
    }
    i += (n > 0 && k == n + 1) ? n + 1 : k;
  }
  return out;
}

namespace {

// A descriptor closed when the value goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::error_code last_error() { return {errno, std::system_category()}; }

// Reads what is available on `fd` into `into`; false once the writing side
// has closed (or the pipe failed), so the caller stops polling it.
bool drain(Fd& fd, std::string& into) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();
    return false;
  }
}

CommandOutcome outcome_of(int status) {
  CommandOutcome o;
  if (WIFSIGNALED(status)) {
    o.end = CommandOutcome::End::Signalled;
    o.code = WTERMSIG(status);
  } else {
    o.code = WEXITSTATUS(status);
  }
  return o;
}

// The program's file: a name with a slash as it is, any other name looked
// up on PATH the way the shell does, before the fork.
std::expected<std::string, std::error_code> find_program(const std::string& program) {
  if (program.empty()) return std::unexpected(std::error_code(ENOENT, std::system_category()));
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  const std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  int found_error = ENOENT;
  size_t i = 0;
  while (i <= path.size()) {
    const size_t j = std::min(path.find(':', i), path.size());
    std::string dir(path.substr(i, j - i));
    i = j + 1;
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    found_error = EACCES;
  }
  return std::unexpected(std::error_code(found_error, std::system_category()));
}

// In the forked child: only async-signal-safe calls until the exec.
[[noreturn]] void exec_child(const char* path, char* const* argv, char* const* envp, int out, int err,
                             int report_w, ChildPlace place) {
  if (place == ChildPlace::Detached) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      const int e = errno;
      (void)!::write(report_w, &e, sizeof e);
      ::_exit(127);
    }
    if (grandchild > 0) ::_exit(0);
  }
  // Every disposition back to the default, the process's own internal
  // signals included (the C library refuses those, the kernel does not).
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  } dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(uint64_t));
  }
  const uint64_t empty = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof empty);
  if (place == ChildPlace::Own) ::setpgid(0, 0);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (out == ChildStart::kNull) out = null_fd;
  if (err == ChildStart::kNull) err = null_fd;
  bool ok = null_fd >= 0 && ::dup2(null_fd, 0) == 0 && ::dup2(out, 1) == 1 && ::dup2(err, 2) == 2;
  if (ok) {
    // The report pipe must survive up to the exec: moved above the others,
    // close-on-exec, and everything else above 2 closed.
    const int keep = ::fcntl(report_w, F_DUPFD_CLOEXEC, 3);
    if (keep >= 3) {
      if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
      ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
      report_w = keep;
    }
    ::execve(path, argv, envp);
  }
  const int e = errno;
  (void)!::write(report_w, &e, sizeof e);
  ::_exit(127);
}

// Whether any process of group `pgid` is still alive (zombies do not count:
// whoever reaps them is not ours to wait for).
bool group_alive(pid_t pgid) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return ::kill(-pgid, 0) == 0;
  bool alive = false;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + e->d_name + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // pid (comm) state ppid pgrp ...; comm may hold anything but ends at
    // the last ')'.
    const char* rest = std::strrchr(buf, ')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (rest && std::sscanf(rest + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid && state != 'Z') {
      alive = true;
      break;
    }
  }
  ::closedir(proc);
  return alive;
}

}  // namespace

std::expected<pid_t, std::error_code> start_child(const std::string& path, const std::vector<std::string>& argv,
                                                  const ChildStart& how) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  std::vector<std::string> env_words;
  std::vector<char*> env;
  if (how.env) {
    env_words = *how.env;
    for (auto& e : env_words) env.push_back(e.data());
    env.push_back(nullptr);
  }
  char* const* envp = how.env ? env.data() : environ;

  // The child reports a failed exec through this pipe; it closes unread
  // when the exec succeeds.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(last_error());
  Fd report_r(report[0]), report_w(report[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(last_error());
  if (pid == 0) exec_child(path.c_str(), args.data(), envp, how.out, how.err, report_w.get(), how.place);
  if (how.place == ChildPlace::Own) ::setpgid(pid, pid);  // also here, so that a kill of the group never misses it
  report_w.reset();
  int child_errno = 0;
  ssize_t got;
  while ((got = ::read(report_r.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  // A child that failed is reaped here; so is a detached child's middle
  // process, which exits as soon as it has forked.
  if (got == sizeof child_errno || how.place == ChildPlace::Detached) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (got == sizeof child_errno) return std::unexpected(std::error_code(child_errno, std::system_category()));
  return how.place == ChildPlace::Detached ? 0 : pid;
}

namespace {

class SystemRunner final : public CommandRunner {
 public:
  explicit SystemRunner(ProcessGroup group) : own_group_(group == ProcessGroup::Own) {}

  std::expected<CommandOutcome, std::error_code> run(const ExternalCommand& command,
                                                     const RunLimits& limits) const override {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(last_error());
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(last_error());
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

    std::vector<std::string> words{command.program};
    words.insert(words.end(), command.args.begin(), command.args.end());
    auto path = find_program(command.program);
    if (!path) return std::unexpected(path.error());
    auto started = start_child(*path, words, {.out = out_w.get(), .err = err_w.get(),
                                             .place = own_group_ ? ChildPlace::Own : ChildPlace::Callers});
    if (!started) return std::unexpected(started.error());
    const pid_t pid = *started;
    out_w.reset();
    err_w.reset();
    ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);

    // The child's end is watched through a pidfd, so output that outlives it
    // (a daemon it started holding the pipes) never keeps us waiting.
    Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    std::string out, err;
    std::optional<CommandOutcome::End> cut;  // set when a limit killed it
    const bool watch_progress = limits.progress && limits.stall.count() > 0;
    uint64_t last_progress = watch_progress ? limits.progress() : 0;
    auto moved_at = std::chrono::steady_clock::now();
    for (;;) {
      pollfd p[3];
      nfds_t n = 0;
      const int i_out = out_r.get() >= 0 ? static_cast<int>(n) : -1;
      if (i_out >= 0) p[n++] = {out_r.get(), POLLIN, 0};
      const int i_err = err_r.get() >= 0 ? static_cast<int>(n) : -1;
      if (i_err >= 0) p[n++] = {err_r.get(), POLLIN, 0};
      const int i_pid = exited.get() >= 0 ? static_cast<int>(n) : -1;
      if (i_pid >= 0) p[n++] = {exited.get(), POLLIN, 0};
      if (n == 0) break;  // no pidfd and both pipes closed: reap below

      int timeout = -1;
      if (limits.stop.stop_possible() || watch_progress) timeout = 100;
      if (limits.deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limits.deadline -
                                                                      std::chrono::steady_clock::now());
        const int ms = static_cast<int>(std::max<int64_t>(0, left.count()));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      const int ready = ::poll(p, n, timeout);
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) {
        if (i_out >= 0 && p[i_out].revents != 0) drain(out_r, out);
        if (i_err >= 0 && p[i_err].revents != 0) drain(err_r, err);
        if (i_pid >= 0 && p[i_pid].revents != 0) break;
      }
      if (limits.stop.stop_requested()) cut = CommandOutcome::End::Stopped;
      const auto now = std::chrono::steady_clock::now();
      if (limits.deadline && now >= *limits.deadline) cut = CommandOutcome::End::TimedOut;
      if (watch_progress) {
        if (const uint64_t p = limits.progress(); p != last_progress) {
          last_progress = p;
          moved_at = now;
        } else if (now - moved_at >= limits.stall) {
          cut = CommandOutcome::End::Stalled;
        }
      }
      if (cut) break;
    }

    if (cut) ::kill(own_group_ ? -pid : pid, SIGKILL);
    if (out_r.get() >= 0) drain(out_r, out);
    if (err_r.get() >= 0) drain(err_r, err);

    // Also after a kill: a child stuck in the kernel dies when the call it
    // is in returns, and until then it still acts on the system.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // What the command started in its group goes with it: nothing of a
    // command that was cut short acts on after the caller was told.
    while (cut && own_group_ && group_alive(pid)) {
      ::kill(-pid, SIGKILL);  // also a member forked since the last kill
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    CommandOutcome o = outcome_of(status);
    if (cut) o.end = *cut;
    o.out = std::move(out);
    o.err = std::move(err);
    return o;
  }

 private:
  const bool own_group_;
};

}  // namespace

std::shared_ptr<const CommandRunner> system_runner(ProcessGroup group) {
  static const auto own = std::make_shared<const SystemRunner>(ProcessGroup::Own);
  static const auto callers = std::make_shared<const SystemRunner>(ProcessGroup::Callers);
  return group == ProcessGroup::Own ? own : callers;
}

}  // namespace orvod
