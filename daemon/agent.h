// Agent mode: the drive's per-user background service. It takes its paths
// from HOME, logs to the log file, creates the store on first run, serves it
// on 127.0.0.1:11120 and, on a blocking thread, turns its own export into the
// mounted volume: mount the export, attach "disk.img", format it once, mount
// the volume and replay the warm-start list. Every change to the system goes
// through an external command (edge/command.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "edge/command.h"
#include "edge/error_chain.h"
#include "edge/layout.h"
#include "edge/platform.h"
#include "store/store.h"

namespace orvod {

inline constexpr uint64_t kAgentStoreSize = uint64_t{1} << 43;  // 8 TiB
inline constexpr const char* kFormatPending = "format-pending";
inline constexpr const char* kVolumeName = "Orvolan";
// A command of the detach is stuck, and killed, once the daemon has written
// nothing for this long while it ran: a volume's write-back can take
// minutes, and as long as it moves bytes it is waited for.
inline constexpr std::chrono::seconds kDetachStallLimit{30};

// Keeps the attach and the detach apart: the attach runs its steps only while
// no stop was asked for, and the detach asks, kills the attach's running
// command, and waits for the attach to end before it touches anything.
class AttachGate {
 public:
  // The attach starts; false when a stop was already asked for.
  bool begin();
  void end();
  bool stopping() const { return stop_.stop_requested(); }
  std::stop_token token() const { return stop_.get_token(); }
  // Asks a running attach to stop and waits until it has ended (its command
  // killed with everything it started, its replay ended at the next read).
  void stop_and_wait();

 private:
  std::stop_source stop_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool running_ = false;  // guarded by mutex_
};

struct Agent {
  Layout layout;
  uint16_t port = 0;
  // The seam to the system's tools; tests put a fake here.
  std::shared_ptr<const CommandRunner> runner = system_runner();
  std::shared_ptr<AttachGate> gate = std::make_shared<AttachGate>();
  // The detach's measure of progress, and how long it may stand still
  // before a command counts as stuck; tests put their own here.
  std::function<uint64_t()> progress = platform::written_blocks;
  std::chrono::milliseconds stall_limit = kDetachStallLimit;

  // nfs_dir/"disk.img".
  std::filesystem::path image() const;
  // "vers=3,tcp,port={},mountport={},nolocks,noresvport,nobrowse".
  std::string mount_options() const;

  std::expected<void, ErrorChain> attach() const;
  // Ejects the disk and unmounts the export; never fails.
  void detach() const;
  // Before a hand-off: stops a running attach and waits for it, so that the
  // next daemon never finds a step of this one still at work. What is
  // mounted stays mounted.
  void hand_off() const;
};

namespace agent {

// Runs `command` with empty standard input; its standard output (as UTF-8,
// invalid bytes replaced), or "running {}" over the reason it could not
// start, or "{} failed: {}" with its trimmed standard error.
std::expected<std::string, ErrorChain> run(const ExternalCommand& command,
                                           const CommandRunner& runner = *system_runner(),
                                           const RunLimits& limits = {});

// Whether "mount -t nfs,apfs" lists something mounted at `path`; false when
// the listing fails.
bool is_mounted(const std::filesystem::path& path, const CommandRunner& runner = *system_runner(),
                const RunLimits& limits = {});

// The whole-disk devices that "hdiutil info" lists for `image`, one for each
// of its sections, in the order listed.
std::expected<std::vector<std::string>, ErrorChain> attachments(const std::filesystem::path& image,
                                                                const CommandRunner& runner = *system_runner(),
                                                                const RunLimits& limits = {});
// The parse of an "hdiutil info" listing, for `image`.
std::vector<std::string> attachments_in(std::string_view listing, const std::filesystem::path& image);
// Equal paths, component by component: repeated separators, a trailing
// separator and "." components do not count.
bool same_path(std::string_view a, std::string_view b);

std::expected<void, ErrorChain> ensure_store(const std::filesystem::path& store_dir);
std::expected<void, ErrorChain> log_to(const std::filesystem::path& log_file);
std::expected<void, ErrorChain> record_running_binary(const std::filesystem::path& marker);

struct Prepared {
  Layout layout;
  orvostore::Store store;
};

// Start-up steps of agent mode before the serving start-up: installed paths,
// log redirection, store creation, running-executable marker, then the store
// opened.
std::expected<Prepared, ErrorChain> prepare();

// The blocking job started after the serving line.
void attach_job(std::shared_ptr<const Agent> agent);

}  // namespace agent

}  // namespace orvod
