/*
 * Runs an orvod agent for a test inside private mount and network namespaces, with a scratch HOME
 * under the temporary folder, and clears everything up afterwards. start makes the folders, arms a
 * reaper process, forks the agent through launch and waits until its log reports the volume;
 * running, wait_for, stop and restart all work on the one agent pid kept in pid_. teardown stops
 * the agent, then sweep cuts off FUSE connections, unmounts, detaches loop devices and kills
 * marked processes below HOME, and only then is the root removed if nothing stays mounted there.
 * The agent's environment carries a marker naming HOME, which is how sweep and leftovers_of find
 * the processes that inherited it.
 */
#include "linux/testing/drive_sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include "linux/standin.h"

// The test's environment is the base of the agent's environment and is passed unchanged to the
// reaper.
extern char** environ;

namespace orvolan::testing {

namespace fs = std::filesystem;
namespace standin = orvolan::standin;
using std::chrono::steady_clock;

namespace {

// Set in the environment of everything this library starts, so that a
// process started for a drive can be told apart from any other (and so that
// programs started by a sandboxed program do not try to enter namespaces of
// their own again).
constexpr const char* kMarker = "ORVOLAN_SANDBOX";
// Set only after every step below succeeded, so children of a process that failed to enter would
// try again themselves.
constexpr const char* kEntered = "ORVOLAN_SANDBOX_NAMESPACES";

// Gives an empty string on success or when already entered, else the failing step with its errno
// text.
std::string enter_private_namespaces() {
  if (std::getenv(kEntered)) return {};  // inherited from the program that started us
  // A mount namespace keeps the drive's mounts out of the host's table; the new network namespace
  // has only lo, and it starts down.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
    return std::string("unshare(mount, network): ") + std::strerror(errno);
  // Without making / recursively private, mounts made here would still propagate to the host
  // through shared peer groups.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private: ") + std::strerror(errno);
  // The socket serves only as a handle for the interface ioctls.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the flags, adds IFF_UP and writes them back; the comma operator runs the write only when
  // the read succeeded.
  const bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  // errno is saved before close can overwrite it.
  const int e = errno;
  ::close(s);
  if (!up) return std::string("bringing lo up: ") + std::strerror(e);
  ::setenv(kEntered, "1", 1);
  return {};
}

// Entered during static initialisation, before main() starts any thread
// (a multi-threaded process cannot enter a new mount namespace).
const std::string g_namespaces_error = enter_private_namespaces();

// Matches dir itself or a path continuing after a separator: with dir "/tmp/h", "/tmp/h/x" matches
// and "/tmp/hx" does not.
bool below(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// An empty string when p cannot be read as a link.
std::string link_text(const std::string& p) {
  std::error_code ec;
  auto t = fs::read_symlink(p, ec);
  return ec ? std::string() : t.string();
}

// Processes of this mount namespace whose environment carries the marker of
// `home`.
std::vector<pid_t> marked_processes(const std::string& home) {
  std::vector<pid_t> out;
  // Processes in other mount namespaces are skipped by comparing their namespace link with ours.
  const std::string ns = link_text("/proc/self/ns/mnt");
  const std::string mark = std::string(kMarker) + "=" + home;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    // Only the numeric entries of /proc are processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (pid == ::getpid()) continue;
    if (link_text(e.path() / "ns/mnt") != ns) continue;
    // environ holds NUL-separated KEY=VALUE entries; it reads as empty for a process that has
    // gone.
    const std::string env = standin::read_file(e.path() / "environ");
    size_t i = 0;
    while (i < env.size()) {
      // The last entry may lack a trailing NUL, so the end is capped at the size.
      const size_t j = std::min(env.find('\0', i), env.size());
      // The whole entry must match, so a HOME that is a prefix of another HOME does not count.
      if (std::string_view(env).substr(i, j - i) == mark) {
        out.push_back(pid);
        break;
      }
      i = j + 1;
    }
  }
  return out;
}

// A process counts as gone when its stat cannot be read and parsed, or when it is a zombie.
bool gone(pid_t pid) {
  std::istringstream stat(standin::read_file("/proc/" + std::to_string(pid) + "/stat"));
  std::string p, comm, state;
  if (!(stat >> p >> comm >> state)) return true;
  if (state == "Z") {
    ::waitpid(pid, nullptr, WNOHANG);  // ours to reap, if it is our child
    return true;
  }
  return false;
}

// Empty when the build names no reaper; Reaper::start then does nothing.
std::string reaper_path() {
#ifdef ORVOLAN_SANDBOX_REAPER
  return ORVOLAN_SANDBOX_REAPER;
#else
  return {};
#endif
}

// Started with each drive: when this process ends without a teardown (a
// crash, a kill by the test driver), the reaper, blocked on the other end of
// a pipe, sweeps the drive away.
class Reaper {
 public:
  // The reaper gets the pipe's read end as standard input and its own session; this process keeps
  // the write end, and its death closes it.
  void start(const fs::path& home, const fs::path& root) {
    const std::string path = reaper_path();
    if (path.empty() || !fs::exists(path)) return;
    int p[2];
    // O_CLOEXEC keeps the write end out of the agent and other children, otherwise the reaper
    // would never see end of file.
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{path, home.string(), root.string()};
    std::vector<char*> argv;
    // argv points into args, which must live until execve.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::dup2(p[0], 0);
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::close_range(3, ~0u, 0);
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    ::close(p[0]);
    // When fork fails, the drive runs without a reaper.
    if (pid < 0) {
      ::close(p[1]);
      return;
    }
    pid_ = pid;
    pipe_ = p[1];
  }
  // The teardown ran: the reaper ends without sweeping.
  void dismiss() {
    // A written byte, unlike end of file, tells the reaper that teardown ran; waiting then
    // collects it.
    if (pipe_ < 0) return;
    (void)!::write(pipe_, "d", 1);
    ::close(pipe_);
    pipe_ = -1;
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
};

// The reaper of each sandbox is kept here, keyed by its address, until teardown dismisses it.
std::map<const DriveSandbox*, Reaper>& reapers() {
  static std::map<const DriveSandbox*, Reaper> r;
  return r;
}

}  // namespace

const std::string& private_namespaces_error() { return g_namespaces_error; }

// Stops at the first mount target at or below HOME, leaving the root in place.
void remove_if_unmounted(const fs::path& home, const fs::path& root) {
  // Never recurse into something still mounted: that would delete the
  // user's files on the volume, or reach through to the export.
  for (const auto& m : standin::mounts())
    if (below(m.target, home.string())) return;
  std::error_code ec;
  fs::remove_all(root, ec);
}

// Order: FUSE connections aborted, other mounts lazily unmounted, loop devices detached, FUSE
// mounts unmounted, marked processes killed, then a wait of up to 30 seconds.
void sweep(const fs::path& home_path) {
  const std::string home = home_path.string();
  // Loop devices first, while their backing files still have their paths.
  std::vector<standin::Loop> loops;
  for (auto& l : standin::loops())
    if (below(l.backing, home)) loops.push_back(l);

  std::vector<standin::Mount> mounts;
  for (auto& m : standin::mounts())
    if (below(m.target, home)) mounts.push_back(m);
  // Longer targets go first, so a nested mount is unmounted before the mount that holds it.
  std::sort(mounts.begin(), mounts.end(),
            [](const standin::Mount& a, const standin::Mount& b) { return a.target.size() > b.target.size(); });
  auto is_fuse = [](const standin::Mount& m) { return m.fstype == "fuse" || m.fstype.starts_with("fuse."); };

  // Whatever the sweep finds has lost its daemon (the teardown stops it
  // first; the reaper runs after it died), so the bridge can never finish a
  // write again: cut it off first, or the volumes' final flush on unmount
  // would wait for it for ever.
  const char* kConnections = "/sys/fs/fuse/connections";
  std::error_code ec;
  // The control filesystem is mounted when its folder is empty, so that the abort files exist.
  if (fs::is_empty(kConnections, ec)) ::mount("fusectl", kConnections, "fusectl", 0, nullptr);
  for (const auto& m : mounts) {
    if (!is_fuse(m)) continue;
    // device is "major:minor" and the connection folder is named by the minor: "0:52" gives "52".
    const std::string minor = m.device.substr(m.device.find(':') + 1);
    std::ofstream abort(std::string(kConnections) + "/" + minor + "/abort");
    if (abort) abort << "1";
  }
  // MNT_DETACH lets a busy mount go at once instead of failing.
  for (const auto& m : mounts)
    if (!is_fuse(m)) ::umount2(m.target.c_str(), MNT_DETACH);
  for (const auto& l : loops) (void)standin::detach(l);
  for (const auto& m : mounts)
    if (is_fuse(m)) ::umount2(m.target.c_str(), MNT_DETACH);

  std::vector<pid_t> procs = marked_processes(home);
  for (pid_t p : procs) ::kill(p, SIGKILL);
  // The wait also lasts while a loop device is still bound to the same backing file.
  const auto deadline = steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    bool done = std::all_of(procs.begin(), procs.end(), gone);
    for (const auto& l : loops) {
      auto now = standin::loop(l.device);
      if (now && now->backing == l.backing) done = false;
    }
    if (done || steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The root is named after pid and a counter: the second drive of pid 4242 is orvolan-drive-4242-1;
// a stale folder of that name is removed first.
std::expected<std::unique_ptr<DriveSandbox>, std::string> DriveSandbox::start(DriveOptions options) {
  if (!g_namespaces_error.empty()) return std::unexpected("no private namespaces: " + g_namespaces_error);
  std::unique_ptr<DriveSandbox> d(new DriveSandbox);
#ifdef ORVOLAN_BINARY_DIR_FOR_SANDBOX
  if (options.orvod.empty()) options.orvod = fs::path(ORVOLAN_BINARY_DIR_FOR_SANDBOX) / "daemon/orvod";
  if (options.standin_dir.empty()) options.standin_dir = fs::path(ORVOLAN_BINARY_DIR_FOR_SANDBOX) / "linux/bin";
#endif
  d->options_ = std::move(options);
  static std::atomic<int> n{0};
  std::error_code ec;
  d->root_ = fs::canonical(fs::temp_directory_path()) /
             ("orvolan-drive-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(d->root_, ec);
  d->home_ = d->root_ / "home";
  fs::create_directories(d->home_, ec);
  if (ec) return std::unexpected("cannot make " + d->home_.string() + ": " + ec.message());
  // ec carries over to the check below, so a failed link aborts the start.
  if (d->options_.home_through_symlink) fs::create_directory_symlink(d->home_, d->home_env(), ec);
  if (ec) return std::unexpected("cannot link " + d->home_env().string() + ": " + ec.message());
  // Armed before launch, so a crash while starting is still swept.
  reapers()[d.get()].start(d->home_, d->root_);
  if (auto r = d->launch(); !r) return std::unexpected(r.error());
  // Waits from log offset 0 for the line announcing the volume.
  if (auto r = d->wait_for("orvod: volume ", 0); !r) return std::unexpected(r.error());
  if (!d->volume_mounted()) return std::unexpected("the log says attached but nothing is mounted\n" + d->log());
  return d;
}

DriveSandbox::~DriveSandbox() { teardown(); }

std::string DriveSandbox::path_env() const {
  const char* path = std::getenv("PATH");
  return options_.standin_dir.string() + ":" + (path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

std::vector<std::string> DriveSandbox::environment() const {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["HOME"] = home_env().string();
  env["PATH"] = path_env();
  env[kMarker] = home_.string();
  for (const auto& [k, v] : options_.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Appends each start's captured output file, skipping empty ones.
std::string DriveSandbox::log() const {
  std::string out = standin::read_file(log_file());
  for (int i = 0; i < launches_; ++i) {
    const std::string early = standin::read_file(root_ / ("agent-" + std::to_string(i) + ".out"));
    if (!early.empty()) out += "\n[standard error of start " + std::to_string(i) + "]\n" + early;
  }
  return out;
}

std::expected<void, std::string> DriveSandbox::launch() {
  if (options_.orvod.empty() || !fs::exists(options_.orvod))
    return std::unexpected("no daemon at " + options_.orvod.string());
  std::vector<std::string> env_s = environment();
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{options_.orvod.string(), "agent"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // launches_ numbers the output files from 0, the range log() reads.
  const std::string out = (root_ / ("agent-" + std::to_string(launches_++) + ".out")).string();
  // Taken before fork so the child can notice a parent that died before the death signal was
  // armed.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // The agent dies with the test; the reaper then sweeps up after both.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent already died, the death signal would never come, so the child quits.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || o < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0) ::_exit(127);
    ::close_range(3, ~0u, 0);  // nothing of the test program's reaches the agent
    // The signal mask survives execve; clearing it lets the agent receive signals the test may
    // block.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  return {};
}

// Collects an agent that has exited and forgets its pid.
bool DriveSandbox::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Polls every 20 ms; only log text past log_from counts, so lines from an earlier start are
// ignored.
std::expected<void, std::string> DriveSandbox::wait_for(const std::string& text, size_t log_from) {
  const auto deadline = steady_clock::now() + options_.mount_wait;
  while (steady_clock::now() < deadline) {
    const std::string l = standin::read_file(log_file());
    const std::string fresh = l.size() > log_from ? l.substr(log_from) : std::string();
    if (fresh.find(text) != std::string::npos) return {};
    if (fresh.find("orvod: attaching the volume failed") != std::string::npos)
      return std::unexpected("the attach failed:\n" + log());
    if (!running()) return std::unexpected("the agent ended:\n" + log());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected("no \"" + text + "\" in time:\n" + log());
}

// Gives the exit status, minus the signal number for a killed agent (SIGKILL gives -9), or nothing
// when none runs, waitpid fails or the limit passes.
std::optional<int> DriveSandbox::stop(int sig, std::chrono::seconds limit) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, sig);
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_ || r < 0) {
      pid_ = -1;
      if (r < 0) return std::nullopt;
      if (WIFEXITED(st)) return WEXITSTATUS(st);
      return -WTERMSIG(st);
    }
    // On timeout pid_ is kept, so the caller can still kill it.
    if (steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The log size is taken before launching, so only the new agent's lines can satisfy until.
std::expected<void, std::string> DriveSandbox::restart(std::string until) {
  const size_t from = standin::read_file(log_file()).size();
  if (running()) return std::unexpected("the agent still runs");
  if (auto r = launch(); !r) return r;
  return wait_for(until, from);
}

bool DriveSandbox::sync() const {
  const int fd = ::open(mount_point().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // syncfs flushes the whole filesystem holding the mount point; errno is saved before close.
  const bool ok = ::syncfs(fd) == 0;
  const int e = errno;
  ::close(fd);
  if (!ok) std::fprintf(stderr, "syncfs %s: %s\n", mount_point().c_str(), std::strerror(e));
  return ok;
}

bool DriveSandbox::volume_mounted() const {
  for (const auto& m : standin::mounts())
    if (m.target == mount_point().string() && m.fstype == "btrfs") return true;
  return false;
}

bool DriveSandbox::export_mounted() const {
  for (const auto& m : standin::mounts())
    if (m.target == nfs_dir().string() && (m.fstype == "fuse" || m.fstype.starts_with("fuse."))) return true;
  return false;
}

std::vector<std::string> DriveSandbox::leftovers() const { return leftovers_of(home_, pid_); }

// except excludes one pid, the live agent when called through leftovers().
std::vector<std::string> leftovers_of(const fs::path& home_path, pid_t except) {
  std::vector<std::string> out;
  const std::string home = home_path.string();
  for (const auto& m : standin::mounts())
    if (below(m.target, home)) out.push_back("mount " + m.source + " on " + m.target + " (" + m.fstype + ")");
  // A detached loop device goes at its last close, and a parallel test's
  // tools (mkfs, mount) probe every block device for a moment: a device over
  // a file below HOME counts only when it stays for a few seconds.
  std::vector<std::string> loops;
  // Up to 100 tries 30 ms apart, about three seconds, ending early once none is left.
  for (int i = 0; i < 100; ++i) {
    loops.clear();
    for (const auto& l : standin::loops())
      if (below(l.backing, home)) loops.push_back("loop device " + l.device + " over " + l.backing);
    if (loops.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  out.insert(out.end(), loops.begin(), loops.end());
  for (pid_t p : marked_processes(home)) {
    if (p == except || gone(p)) continue;
    std::string cmdline = standin::read_file("/proc/" + std::to_string(p) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    out.push_back("process " + std::to_string(p) + ": " + cmdline);
  }
  return out;
}

void DriveSandbox::teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  // When stop does not return a status, the agent is killed and waited for.
  if (running() && !stop(SIGTERM)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The sweep runs even after a clean stop, and removal only after it.
  sweep(home_);
  remove_if_unmounted(home_, root_);
  // Dismissed only after the sweep, so the reaper never sweeps alongside teardown.
  if (auto r = reapers().find(this); r != reapers().end()) {
    r->second.dismiss();
    reapers().erase(r);
  }
}

// Counts allocated space of regular files, in 512-byte blocks (3 blocks give 1536 bytes), so
// sparse regions count nothing and links are skipped.
uint64_t disk_usage(const fs::path& dir) {
  uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += uint64_t(st.st_blocks) * 512;
  }
  return total;
}

}  // namespace orvolan::testing
