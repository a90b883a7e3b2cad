// orvolan-supervisor STANDINS ORVOD: the drive's launch agent on Linux.
//
// Runs `ORVOD agent` with STANDINS first on PATH and keeps it alive as the
// service manager of the Mac does: after the hand-off exit (75) it starts
// the installed orvod again at once, after a crash (a signal or another
// failing status) after a short pause; after exit 0 it stops. SIGTERM or
// SIGINT stop orvod (which detaches the volume) and then the supervisor;
// SIGHUP is passed on, so `orvolan restart --keep-mounted` hands off.
//
// One supervisor runs per user: it holds a write lock on the agent's lock
// file for its whole life (autostart.h), and a second one exits at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "edge/command.h"
#include "edge/exit_status.h"
#include "edge/layout.h"
#include "edge/autostart.h"

extern char** environ;

namespace {

// Starts after a crash are at least this far apart, like the Mac's throttle.
constexpr std::time_t kThrottleSeconds = 10;

void say(const char* fmt, const std::string& arg = {}, const std::string& arg2 = {}) {
  std::fprintf(stderr, "orvolan-supervisor: ");
  std::fprintf(stderr, fmt, arg.c_str(), arg2.c_str());
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

// The lock that makes this the one supervisor; -1 when another holds it.
int takeLock(const std::filesystem::path& home) {
  const auto path = orvolan::autostart::lockFile(home);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  ::chmod(path.parent_path().c_str(), 0700);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &lock) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Standard output and error appended to the daemon's log, like orvod's.
void logTo(const std::filesystem::path& log) {
  std::error_code ec;
  if (std::filesystem::create_directories(log.parent_path(), ec)) ::chmod(log.parent_path().c_str(), 0700);
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
}

// orvod agent with the stand-ins first on PATH, writing to the log as the
// supervisor does; -1 when it cannot be started (the reason is logged).
pid_t startOrvod(const std::string& standins, const std::string& orvod) {
  std::string path = standins;
  if (const char* old = std::getenv("PATH"); old != nullptr && old[0] != '\0') path += std::string(":") + old;
  std::vector<std::string> env{"PATH=" + path};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("PATH=")) continue;
    env.emplace_back(*e);
  }
  auto started = orvod::start_child(orvod, {orvod, "agent"}, {.out = 1, .err = 2, .env = &env});
  if (!started) {
    say("cannot start orvod: running %s: %s", orvod, started.error().message());
    return -1;
  }
  return *started;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: orvolan-supervisor STANDINS ORVOD\n");
    return 2;
  }
  const std::string standins = argv[1], orvod = argv[2];
  auto layout = orvod::Layout::current();
  if (!layout) {
    std::fprintf(stderr, "orvolan-supervisor: %s\n", layout.error().message().c_str());
    return 1;
  }
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&watched, sig);
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);

  if (takeLock(layout->home) < 0) return 0;  // already running
  logTo(layout->log_file);

  bool stopping = false;
  std::time_t lastStart = std::time(nullptr);
  // With no child, the pause before the next start after a crash.
  std::time_t restartAt = 0;
  pid_t child = startOrvod(standins, orvod);
  if (child < 0) {
    child = 0;
    restartAt = lastStart + kThrottleSeconds;
  }
  // Starts orvod again; a start that fails is tried again after the pause.
  auto restart = [&] {
    lastStart = std::time(nullptr);
    child = startOrvod(standins, orvod);
    if (child < 0) {
      child = 0;
      restartAt = lastStart + kThrottleSeconds;
    }
  };
  while (true) {
    siginfo_t info{};
    int sig;
    if (child > 0) {
      sig = ::sigwaitinfo(&watched, &info);
    } else {
      const std::time_t now = std::time(nullptr);
      struct timespec wait {
        restartAt > now ? restartAt - now : 0, 0
      };
      sig = ::sigtimedwait(&watched, &info, &wait);
      if (sig < 0 && errno == EAGAIN) {
        restart();
        continue;
      }
    }
    if (sig < 0) continue;  // EINTR
    if (sig == SIGHUP) {
      if (child > 0) ::kill(child, SIGHUP);
      continue;
    }
    if (sig == SIGTERM || sig == SIGINT) {
      stopping = true;
      if (child <= 0) return 0;
      ::kill(child, SIGTERM);
      continue;
    }
    // SIGCHLD: collect the child, if it was ours.
    int status = 0;
    if (child <= 0 || ::waitpid(child, &status, WNOHANG) != child) continue;
    child = 0;
    if (stopping) return 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      say("orvod stopped; so does the agent");
      return 0;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == orvod::kHandOffStatus) {
      say("orvod handed off; starting %s", orvod);
      restart();
      continue;
    }
    if (WIFSIGNALED(status)) {
      say("orvod ended by signal %s; starting it again", std::to_string(WTERMSIG(status)));
    } else {
      say("orvod exited with status %s; starting it again", std::to_string(WEXITSTATUS(status)));
    }
    restartAt = lastStart + kThrottleSeconds;
  }
}
