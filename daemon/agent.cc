#include "daemon/agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "daemon/output.h"
#include "edge/platform.h"
#include "daemon/warm.h"

namespace orvod {

namespace fs = std::filesystem;

bool AttachGate::begin() {
  std::lock_guard lock(mutex_);
  if (stop_.stop_requested()) return false;
  running_ = true;
  return true;
}

void AttachGate::end() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  ended_.notify_all();
}

void AttachGate::stop_and_wait() {
  std::unique_lock lock(mutex_);
  // Requested under the lock, so no attach begins after this point.
  stop_.request_stop();
  ended_.wait(lock, [this] { return !running_; });
}

namespace {

std::unexpected<ErrorChain> fail(ErrorChain e) { return std::unexpected(std::move(e)); }

std::string trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

std::string first_word(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_first_of(kSpace, b);
  return std::string(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
}

ExternalCommand cmd(std::string program, std::vector<std::string> args) {
  return {std::move(program), std::move(args)};
}

ExternalCommand eject_cmd(const std::string& dev) { return cmd("diskutil", {"eject", dev}); }

// Writes `text` as the whole content of `path`, readable by the user alone.
std::expected<void, ErrorChain> write_private(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ErrorChain::from_errno(errno));
  // A file left by an earlier version may be wider open.
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(ErrorChain::from_errno(e));
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      const int e = errno;
      ::close(fd);
      return fail(ErrorChain::from_errno(e));
    }
    done += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) return fail(ErrorChain::from_errno(errno));
  return {};
}

// Makes the entries of `dir` (a file added or removed) durable.
std::expected<void, ErrorChain> sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(ErrorChain::from_errno(errno));
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    return fail(ErrorChain::from_errno(e));
  }
  ::close(fd);
  return {};
}

// Creates `dir` (with its parents) as the user's alone; an existing one is
// narrowed to the user.
std::expected<void, ErrorChain> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail(ErrorChain::from_code(ec));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(ErrorChain::from_errno(errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(ErrorChain::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return fail(ErrorChain::from_errno(ENOTDIR));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return fail(ErrorChain::from_errno(errno));
  return {};
}

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    const size_t j = std::min(p.find('/', i), p.size());
    const auto c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

}  // namespace

fs::path Agent::image() const { return layout.nfs_dir / "disk.img"; }

std::string Agent::mount_options() const {
  return fmt::format("vers=3,tcp,port={},mountport={},nolocks,noresvport,nobrowse", port, port);
}

namespace agent {

std::expected<std::string, ErrorChain> run(const ExternalCommand& command, const CommandRunner& runner,
                                           const RunLimits& limits) {
  auto ran = runner.run(command, limits);
  if (!ran) return fail(ErrorChain::from_code(ran.error()).context("running " + command.quoted()));
  switch (ran->end) {
    case CommandOutcome::End::TimedOut:
      return fail(ErrorChain(fmt::format("{} failed: it did not finish in time and was killed", command.quoted())));
    case CommandOutcome::End::Stopped:
      return fail(ErrorChain(fmt::format("{} failed: stopped, the volume is being detached", command.quoted())));
    case CommandOutcome::End::Stalled:
      return fail(ErrorChain(fmt::format("{} failed: it made no progress for {} s and was killed", command.quoted(),
                                         std::chrono::ceil<std::chrono::seconds>(limits.stall).count())));
    case CommandOutcome::End::Exited:
    case CommandOutcome::End::Signalled:
      break;
  }
  if (!ran->success())
    return fail(ErrorChain(fmt::format("{} failed: {}", command.quoted(), trim(utf8_lossy(ran->err)))));
  return utf8_lossy(ran->out);
}

bool is_mounted(const fs::path& path, const CommandRunner& runner, const RunLimits& limits) {
  auto listing = run(cmd("mount", {"-t", "nfs,apfs"}), runner, limits);
  if (!listing) return false;
  return listing->find(fmt::format(" on {} (", platform::listed_form(path).string())) != std::string::npos;
}

bool same_path(std::string_view a, std::string_view b) {
  if (a.starts_with('/') != b.starts_with('/')) return false;
  return components(a) == components(b);
}

std::vector<std::string> attachments_in(std::string_view listing, const fs::path& image) {
  constexpr std::string_view kSection = "image-path      : ";
  std::vector<std::string> found;
  bool in_section = false;
  size_t i = 0;
  while (i < listing.size()) {
    size_t j = listing.find('\n', i);
    if (j == std::string_view::npos) j = listing.size();
    auto line = listing.substr(i, j - i);
    i = j + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= kSection.size() && line.starts_with(kSection)) {
      in_section = same_path(trim(line.substr(kSection.size())), image.string());
      continue;
    }
    if (!in_section) continue;
    auto word = first_word(line);
    if (platform::is_whole_disk(word)) {
      found.push_back(std::move(word));
      in_section = false;
    }
  }
  return found;
}

std::expected<std::vector<std::string>, ErrorChain> attachments(const fs::path& image, const CommandRunner& runner,
                                                                const RunLimits& limits) {
  auto listing = run(cmd("hdiutil", {"info"}), runner, limits);
  if (!listing) return fail(std::move(listing.error()));
  // The image's folder is the export's mount point: only the folders above
  // it are resolved, so that nothing is asked of the mount itself.
  return attachments_in(*listing, platform::listed_form(image.parent_path()) / image.filename());
}

}  // namespace agent

std::expected<void, ErrorChain> Agent::attach() const {
  const CommandRunner& r = *runner;
  const RunLimits limits{.stop = gate->token()};
  const fs::path img = image();
  // Checked before every step: once a detach has begun nothing new is
  // attached or mounted behind its back.
  auto go_on = [this]() -> std::expected<void, ErrorChain> {
    if (gate->stopping()) return fail(ErrorChain("stopped: the volume is being detached"));
    return {};
  };
  auto step = [&](const ExternalCommand& c) -> std::expected<std::string, ErrorChain> {
    if (auto g = go_on(); !g) return fail(std::move(g.error()));
    return agent::run(c, r, limits);
  };

  if (auto g = go_on(); !g) return g;
  if (!agent::is_mounted(layout.nfs_dir, r, limits)) {
    std::error_code ec;
    fs::create_directories(layout.nfs_dir, ec);
    if (ec) return fail(ErrorChain::from_code(ec));
    auto m = step(cmd("mount_nfs", {"-o", mount_options(), "127.0.0.1:/", layout.nfs_dir.string()}));
    if (!m) return fail(std::move(m.error()));
  }

  if (auto g = go_on(); !g) return g;
  if (agent::is_mounted(layout.mount_point, r, limits)) {
    print_line(fmt::format("orvod: volume already at {}", layout.mount_point.string()));
    return {};
  }

  if (auto g = go_on(); !g) return g;
  auto stale = agent::attachments(img, r, limits);
  if (!stale) return fail(std::move(stale.error()));
  for (const auto& dev : *stale) {
    auto e = step(eject_cmd(dev));
    if (!e) return fail(std::move(e.error()));
  }

  // What an attach that failed part-way has attached is ejected again: a
  // device left behind would be found by no later attach. The results are
  // ignored, since the failure is what gets reported. A stopped attach
  // leaves this to the detach (or, after a hand-off, to the next attach).
  auto eject_what_was_attached = [&](ErrorChain e) -> std::expected<void, ErrorChain> {
    if (gate->stopping()) return fail(std::move(e));
    if (auto devices = agent::attachments(img, r, limits))
      for (const auto& dev : *devices) (void)agent::run(eject_cmd(dev), r, limits);
    return fail(std::move(e));
  };

  const fs::path pending = layout.store_dir / kFormatPending;
  struct stat st {};
  if (::stat(pending.c_str(), &st) == 0) {
    auto attached = step(cmd("diskutil", {"image", "attach", "--noMount", img.string()}));
    if (!attached) return eject_what_was_attached(std::move(attached.error()));
    const std::string dev = first_word(*attached);
    if (dev.empty()) return eject_what_was_attached(ErrorChain("diskutil attach printed no disk"));
    // Erase only a whole disk that the system lists as attached from this
    // very image: a stray word in the attach's output must never name the
    // disk that gets erased.
    auto listed = agent::attachments(img, r, limits);
    if (!listed) return eject_what_was_attached(std::move(listed.error()));
    if (!platform::is_whole_disk(dev) || std::find(listed->begin(), listed->end(), dev) == listed->end())
      return eject_what_was_attached(ErrorChain(
          fmt::format("diskutil attach printed {}, which is not a whole disk attached from {}; nothing was erased",
                      dev, img.string())));
    auto erased = step(cmd("diskutil", {"eraseDisk", "APFS", kVolumeName, "GPT", dev}));
    if (!erased) return eject_what_was_attached(std::move(erased.error()));
    auto ejected = step(eject_cmd(dev));
    if (!ejected) return fail(std::move(ejected.error()));
    std::error_code ec;
    fs::remove(pending, ec);
    if (ec) return fail(ErrorChain::from_code(ec));
    // Durable before the volume takes any file: a marker that came back
    // after a crash would have the next attach erase the user's files.
    if (auto synced = sync_dir(layout.store_dir); !synced) return synced;
    print_line("orvod: formatted the device as APFS");
  }

  if (auto g = go_on(); !g) return g;
  {
    std::error_code ec;
    fs::create_directories(layout.mount_point, ec);
    if (ec) return fail(ErrorChain::from_code(ec));
  }
  auto mounted =
      step(cmd("diskutil", {"image", "attach", "--mountPoint", layout.mount_point.string(), img.string()}));
  if (!mounted) return eject_what_was_attached(std::move(mounted.error()));
  if (!agent::is_mounted(layout.mount_point, r, limits))
    return eject_what_was_attached(ErrorChain(
        fmt::format("attached {} but nothing is mounted at {}", img.string(), layout.mount_point.string())));
  print_line(fmt::format("orvod: volume attached at {}", layout.mount_point.string()));

  if (auto g = go_on(); !g) return g;
  auto devices = agent::attachments(img, r, limits);
  if (!devices) return fail(std::move(devices.error()));
  if (devices->empty()) return {};
  const auto t0 = std::chrono::steady_clock::now();
  auto bytes = warm::replay(layout.store_dir, devices->front(), gate->token());
  if (bytes) {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    print_line(fmt::format("orvod: warmed {} MiB in {:.2f}s", *bytes >> 20, secs));
  } else {
    print_line(fmt::format("orvod: warm replay failed: {}", bytes.error().message()));
  }
  return {};
}

void Agent::detach() const {
  gate->stop_and_wait();
  const CommandRunner& r = *runner;
  // No command gets a fixed time: each runs while the daemon still writes
  // (the volume writing back through the export) and is killed only once
  // nothing has moved for the stall limit.
  const RunLimits limits{.progress = progress, .stall = stall_limit};
  auto devices = agent::attachments(image(), r, limits);
  for (const auto& dev : devices ? *devices : std::vector<std::string>{}) {
    auto e = agent::run(eject_cmd(dev), r, limits);
    if (e) continue;
    print_line(fmt::format("orvod: eject {} failed ({}); forcing", dev, e.error().message()));
    // Both results are ignored: this is already the last resort.
    (void)agent::run(cmd("diskutil", {"unmountDisk", "force", dev}), r, limits);
    (void)agent::run(eject_cmd(dev), r, limits);
  }
  if (agent::is_mounted(layout.nfs_dir, r, limits)) {
    const ExternalCommand unmount = cmd("umount", {layout.nfs_dir.string()});
    auto u = agent::run(unmount, r, limits);
    // A volume that is still let go of (forced off, still writing back)
    // holds the export open: the daemon that serves it must not end before
    // it is done, so the unmount is tried again while bytes still move.
    const auto pause = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), stall_limit / 10);
    uint64_t last = progress();
    auto moved_at = std::chrono::steady_clock::now();
    while (!u && std::chrono::steady_clock::now() - moved_at < stall_limit) {
      std::this_thread::sleep_for(pause);
      if (const uint64_t now = progress(); now != last) {
        last = now;
        moved_at = std::chrono::steady_clock::now();
      }
      u = agent::run(unmount, r, limits);
    }
    if (!u) print_line(fmt::format("orvod: unmounting the export failed: {}", u.error().message()));
  }
  print_line("orvod: detached");
}

void Agent::hand_off() const { gate->stop_and_wait(); }

namespace agent {

std::expected<void, ErrorChain> ensure_store(const fs::path& store_dir) {
  struct stat st {};
  if (::stat(store_dir.c_str(), &st) == 0) return {};
  if (!store_dir.has_parent_path()) return fail(ErrorChain("store path has no parent"));
  // The support folder holds every file the user puts on the drive.
  if (auto made = make_private_dir(store_dir.parent_path()); !made) return made;

  fs::path staging = store_dir;
  staging.replace_extension("new");
  std::error_code ignored;
  fs::remove_all(staging, ignored);  // a creation that was cut short

  auto store = orvostore::Store::create(staging, kAgentStoreSize);
  if (!store) return fail(ErrorChain(fmt::format("creating the store: {}", store.error().message())));
  { auto closing = std::move(*store); }
  if (::chmod(staging.c_str(), 0700) != 0) return fail(ErrorChain::from_errno(errno));
  if (auto marked = write_private(staging / kFormatPending, ""); !marked) return marked;
  std::error_code ec;
  fs::rename(staging, store_dir, ec);
  if (ec) return fail(ErrorChain::from_code(ec));
  print_line(fmt::format("orvod: created a {} TiB store at {}", kAgentStoreSize >> 40, store_dir.string()));
  return {};
}

std::expected<void, ErrorChain> log_to(const fs::path& log_file) {
  if (!log_file.has_parent_path()) return fail(ErrorChain("log path has no parent"));
  std::error_code ec;
  fs::create_directories(log_file.parent_path(), ec);
  if (ec) return fail(ErrorChain::from_code(ec));
  const int fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ErrorChain::from_errno(errno));
  // The log names the user's files; an older, wider-open one is narrowed.
  if (::fchmod(fd, 0600) != 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
    const int e = errno;
    ::close(fd);
    return fail(ErrorChain::from_errno(e));
  }
  ::close(fd);
  return {};
}

std::expected<void, ErrorChain> record_running_binary(const fs::path& marker) {
  auto exe = current_executable();
  if (!exe) return fail(std::move(exe.error()));
  auto identity = binary_identity(*exe);
  if (!identity) return fail(std::move(identity.error()));
  return write_private(marker, *identity);
}

std::expected<Prepared, ErrorChain> prepare() {
  auto layout = Layout::current();
  if (!layout) return fail(std::move(layout.error()));
  if (auto r = log_to(layout->log_file); !r) return fail(std::move(r.error()));
  if (auto r = ensure_store(layout->store_dir); !r) return fail(std::move(r.error()));
  if (auto r = record_running_binary(layout->running_marker); !r) return fail(std::move(r.error()));
  auto store = orvostore::Store::open(layout->store_dir);
  if (!store) return fail(ErrorChain::from_store(store.error()));
  return Prepared{std::move(*layout), std::move(*store)};
}

void attach_job(std::shared_ptr<const Agent> agent) {
  std::error_code ignored;
  fs::remove(agent->layout.attach_error, ignored);
  if (!agent->gate->begin()) return;  // already detaching: nothing to attach
  auto attached = agent->attach();
  if (!attached) {
    const std::string text = attached.error().one_line();
    print_line(fmt::format("orvod: attaching the volume failed: {}", text));
    (void)write_private(agent->layout.attach_error, text);  // a failed write changes nothing
  }
  // Only now: a detach waiting for this job comes after its report.
  agent->gate->end();
}

}  // namespace agent

}  // namespace orvod
