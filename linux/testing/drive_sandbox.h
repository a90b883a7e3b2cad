// The drive in a sandbox, for end-to-end tests: the real `orvod agent` with
// HOME in a temporary folder and the stand-ins first on PATH, waited for
// until the volume is mounted at ~/Orvolan, and a teardown that leaves no
// mount, loop device or process behind, whatever state the test left.
//
// A program that links this library runs in mount and network namespaces of
// its own from before main() on (entered while the process is still
// single-threaded): its mounts are invisible to the rest of the machine, and
// the agent's fixed port 11120 is free in each test program. One drive runs
// at a time in one program (the port); drives run in parallel across
// programs (ctest -j).
//
//   auto drive = orvolan::testing::DriveSandbox::start();
//   ASSERT_TRUE(drive) << drive.error();
//   std::ofstream((*drive)->mount_point() / "hello.txt") << "hi";
//   (*drive)->sync();
//   EXPECT_EQ((*drive)->stop(), 0);       // SIGTERM: detaches, exits 0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvolan::testing {

// Empty when this process runs in its private namespaces; otherwise why not.
const std::string& private_namespaces_error();

struct DriveOptions {
  // The daemon and the stand-ins' folder; empty: those of this build tree.
  std::filesystem::path orvod;
  std::filesystem::path standin_dir;
  // How long start() and restart() wait for the volume.
  std::chrono::seconds mount_wait{180};
  // More environment for the agent (and the commands it runs).
  std::map<std::string, std::string> env;
  // HOME as the agent sees it is a symbolic link to the real folder (the
  // paths below stay those of the real folder, as the mount table has them).
  bool home_through_symlink = false;
};

class DriveSandbox {
 public:
  // Makes a fresh HOME, starts `orvod agent` in it and waits until the volume
  // is mounted at ~/Orvolan (or the agent failed: the error holds its log).
  static std::expected<std::unique_ptr<DriveSandbox>, std::string> start(DriveOptions options = {});

  // Stops the agent (SIGTERM, then SIGKILL if it does not end), then sweeps
  // away whatever is left: mounts below HOME, processes started for this
  // drive, loop devices over its image; removes HOME.
  ~DriveSandbox();
  DriveSandbox(const DriveSandbox&) = delete;
  DriveSandbox& operator=(const DriveSandbox&) = delete;

  // Paths as the agent's Layout has them, resolved.
  const std::filesystem::path& home() const { return home_; }
  // HOME in the agent's environment: home(), or the link to it.
  std::filesystem::path home_env() const { return options_.home_through_symlink ? root_ / "home-link" : home_; }
  std::filesystem::path mount_point() const { return home_ / "Orvolan"; }
  std::filesystem::path support_dir() const { return home_ / "Library/Application Support/Orvolan"; }
  std::filesystem::path store_dir() const { return support_dir() / "store"; }
  std::filesystem::path nfs_dir() const { return support_dir() / "nfs"; }
  std::filesystem::path log_file() const { return home_ / "Library/Logs/Orvolan/orvod.log"; }
  // The agent's log, and what it printed before it had a log.
  std::string log() const;

  // The environment the agent runs with (HOME, PATH with the stand-ins
  // first, the sandbox's marker), as NAME=VALUE texts; for other programs
  // that should see the drive as the agent does (the app, the tool).
  std::vector<std::string> environment() const;
  // PATH with the stand-ins first.
  std::string path_env() const;

  // The running agent, or -1.
  pid_t pid() const { return pid_; }
  bool running();
  // Whether the volume (or the export) is mounted, from the mount table.
  bool volume_mounted() const;
  bool export_mounted() const;

  // Sends `sig` to the agent and waits up to `limit` for it to end: its exit
  // status, or -signal when a signal ended it, or nothing when it did not end.
  std::optional<int> stop(int sig = 15, std::chrono::seconds limit = std::chrono::seconds(120));
  // Starts the agent again (after stop or a kill) and waits until the log
  // shows `until` after this start ("orvod: volume " by default: attached or
  // already there).
  std::expected<void, std::string> restart(std::string until = "orvod: volume ");
  // Flushes the volume's file system (sync -f on ~/Orvolan).
  bool sync() const;

  // What of the drive is on the system apart from the running agent: mounts
  // below HOME, loop devices over files below it, processes started for it
  // (the bridge, a tool). One line each; empty when nothing is.
  std::vector<std::string> leftovers() const;

  // Runs the teardown now; the destructor then does nothing more.
  void teardown();

 private:
  DriveSandbox() = default;
  std::expected<void, std::string> launch();
  std::expected<void, std::string> wait_for(const std::string& text, size_t log_from);

  DriveOptions options_;
  std::filesystem::path root_;  // holds HOME and the agent's first output
  std::filesystem::path home_;
  pid_t pid_ = -1;
  int launches_ = 0;
  bool torn_down_ = false;
};

// What of the drive with this HOME is on the system (see leftovers()),
// leaving out the process `except`.
std::vector<std::string> leftovers_of(const std::filesystem::path& home, pid_t except = -1);

// The sweep of the teardown on its own: everything below `home` in this
// mount namespace unmounted, the processes marked for it killed, the loop
// devices over files below it detached. Safe to run more than once.
void sweep(const std::filesystem::path& home);
// Removes `root` (which holds `home`) unless something is still mounted
// below `home`.
void remove_if_unmounted(const std::filesystem::path& home, const std::filesystem::path& root);

// The bytes the regular files below `dir` take on disk (allocated blocks,
// so holes do not count).
uint64_t disk_usage(const std::filesystem::path& dir);

}  // namespace orvolan::testing
