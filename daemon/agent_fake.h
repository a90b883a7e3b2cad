// Test helpers of the agent: a fake system that answers the agent's
// commands, a capture of standard error, and a fixture with an agent on a
// scratch HOME.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/agent.h"
#include "daemon/test_support.h"

namespace orvod::testing {

namespace fs = std::filesystem;

// What this process writes on standard error while the value lives.
class StderrCapture {
 public:
  // Duplicates descriptor 2 before redirecting it, so that restore can put the original standard
  // error back; the file is truncated, so text() holds only what was written while the capture was
  // active.
  explicit StderrCapture(fs::path file) : file_(std::move(file)) {
    saved_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() const { return read_text(file_); }
  void restore() {
    // Setting saved_ to -1 after the first restore makes any later call do nothing, including the
    // destructor's call after an explicit restore.
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

// A model of the system's mounts and attached images, driven by the agent's
// commands. Devices are Linux loop devices, the whole-disk form of this
// platform.
class FakeSystem final : public CommandRunner {
 public:
  struct Disk {
    std::string image;
    std::string mounted_at;  // empty: not mounted
  };

  // Records every call under the lock, in its quoted form, before looking for a fault. A fault
  // with times > 0 counts down and is erased when it reaches zero; a fault with times == 0 stays
  // for good. A hanging fault releases the lock while it waits, so a test or a concurrent detach
  // can run commands meanwhile, then takes it again so the lock_guard's own unlock stays balanced.
  std::expected<CommandOutcome, std::error_code> run(const ExternalCommand& c,
                                                     const RunLimits& limits) const override {
    std::lock_guard lock(mutex_);
    calls.push_back(c.quoted());
    if (auto f = faults.find(c.quoted()); f != faults.end()) {
      // Copied before the possible erase below, which would invalidate `f`.
      auto fault = f->second;
      if (f->second.times > 0 && --f->second.times == 0) faults.erase(f);
      if (fault.hang) {
        mutex_.unlock();
        auto end = hang_until(limits);
        mutex_.lock();
        return end;
      }
      return fault.outcome;
    }
    return answer(c);
  }

  struct Fault {
    CommandOutcome outcome;
    bool hang = false;  // runs until its limit stops it
    int times = 0;      // > 0: only that many times, then the command works
  };

  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls;
  mutable std::set<std::string> nfs_mounts;
  mutable std::map<std::string, Disk> disks;  // device -> disk
  mutable bool formatted = false;
  mutable int next_loop = 903;  // no such device node: the replay fails to open it
  mutable std::map<std::string, Fault> faults;
  std::string attach_prints;  // what "attach --noMount" prints instead of the new device
  bool attach_mounts = true;  // "attach --mountPoint" really mounts

 private:
  static CommandOutcome ok(std::string out = {}) { return CommandOutcome{CommandOutcome::End::Exited, 0, std::move(out), {}}; }
  static CommandOutcome err(std::string text) { return CommandOutcome{CommandOutcome::End::Exited, 1, {}, std::move(text)}; }

  // Returns Stopped once the stop token fires and TimedOut once a deadline passes. Any run that
  // carries a progress function, as the detach's do, counts as Stalled at once. With none of these
  // set it polls every 2 ms for as long as needed.
  static std::expected<CommandOutcome, std::error_code> hang_until(const RunLimits& limits) {
    for (;;) {
      if (limits.stop.stop_requested()) return CommandOutcome{CommandOutcome::End::Stopped, 0, {}, {}};
      if (limits.deadline && std::chrono::steady_clock::now() >= *limits.deadline)
        return CommandOutcome{CommandOutcome::End::TimedOut, 0, {}, {}};
      if (limits.progress) return CommandOutcome{CommandOutcome::End::Stalled, 0, {}, {}};
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Each attach takes the next loop number, so the first device of a fresh fake is /dev/loop903,
  // the name the tests' eraseDisk commands expect; the new disk starts unmounted.
  std::string attach_new(const std::string& image) const {
    const std::string dev = fmt::format("/dev/loop{}", next_loop++);
    disks[dev] = {image, {}};
    return dev;
  }

  // The listings follow the shapes that agent.cc parses: "mount" lines hold " on <path> (", and
  // each "hdiutil info" section has an "image-path      : " line followed by a line whose first
  // word is the device. Any other command fails, so an unexpected call shows up as an error.
  CommandOutcome answer(const ExternalCommand& c) const {
    const auto& a = c.args;
    if (c.program == "mount" && a == std::vector<std::string>{"-t", "nfs,apfs"}) {
      std::string out;
      for (const auto& m : nfs_mounts) out += fmt::format("127.0.0.1:/ on {} (nfs, nodev, nosuid)\n", m);
      for (const auto& [dev, d] : disks)
        if (!d.mounted_at.empty()) out += fmt::format("{} on {} (apfs, local)\n", dev, d.mounted_at);
      return ok(out);
    }
    if (c.program == "hdiutil" && a == std::vector<std::string>{"info"}) {
      std::string out = "framework       : fake\n";
      for (const auto& [dev, d] : disks)
        out += fmt::format("================================================\nimage-path      : {}\n{}\t\t\t{}\n",
                           d.image, dev, d.mounted_at);
      return ok(out);
    }
    if (c.program == "mount_nfs" && a.size() == 4) {
      nfs_mounts.insert(a[3]);
      return ok();
    }
    if (c.program == "umount" && a.size() == 1) {
      if (!nfs_mounts.erase(a[0])) return err("umount: not mounted");
      return ok();
    }
    if (c.program == "diskutil" && a.size() == 4 && a[0] == "image" && a[2] == "--noMount") {
      const std::string dev = attach_new(a[3]);
      return ok((attach_prints.empty() ? dev : attach_prints) + "\n");
    }
    // Until eraseDisk has run, or a test sets formatted, mounting fails, which models an image
    // that holds no file system yet.
    if (c.program == "diskutil" && a.size() == 5 && a[0] == "image" && a[2] == "--mountPoint") {
      if (!formatted) return err("mount: wrong fs type");
      const std::string dev = attach_new(a[4]);
      if (attach_mounts) disks[dev].mounted_at = a[3];
      return ok(dev + "\n");
    }
    // Only a device this fake attached can be erased; erasing it marks the image as formatted for
    // every later attach.
    if (c.program == "diskutil" && a.size() == 5 && a[0] == "eraseDisk") {
      if (!disks.contains(a[4])) return err("no such disk");
      formatted = true;
      return ok();
    }
    // Ejecting an unknown device fails, which is what drives the detach into its forced path.
    if (c.program == "diskutil" && a.size() == 2 && a[0] == "eject") {
      if (!disks.erase(a[1])) return err("no such disk");
      return ok();
    }
    if (c.program == "diskutil" && a.size() == 3 && a[0] == "unmountDisk") {
      if (auto d = disks.find(a[2]); d != disks.end()) d->second.mounted_at.clear();
      return ok();
    }
    return err("fake: unknown command " + c.quoted());
  }
};

class AgentTest : public ::testing::Test {
 protected:
  // Each test gets a fresh HOME in a scratch folder with the store folder already present, so
  // ensure_store's creation path is not taken; all commands go to sys_.
  void SetUp() override {
    agent_.layout = Layout::for_home(dir_.path());
    agent_.port = 11120;
    agent_.runner = sys_;
    fs::create_directories(agent_.layout.store_dir);
  }

  std::string img() const { return agent_.image().string(); }
  std::string nfs() const { return agent_.layout.nfs_dir.string(); }
  std::string mp() const { return agent_.layout.mount_point.string(); }
  fs::path pending() const { return agent_.layout.store_dir / kFormatPending; }
  void mark_pending() { testing::write_file(pending(), {}); }

  // Returns a copy taken under the lock, since an attach thread may still be appending calls.
  std::vector<std::string> calls() const {
    std::lock_guard lock(sys_->mutex_);
    return sys_->calls;
  }
  // Only the commands that change something.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (!c.starts_with("\"mount\" \"-t\"") && !c.starts_with("\"hdiutil\"")) out.push_back(c);
    return out;
  }
  std::string options() const { return agent_.mount_options(); }
  // Waits until `command` is the one `sys` runs last (a hanging one: runs).
  static void wait_until_running(const FakeSystem& sys, const std::string& command) {
    // Polls every 1 ms for at most 10000 rounds, about 10 s, then returns without a word, so a
    // command that never starts makes the test's assertions fail instead of leaving the test hung.
    for (int i = 0; i < 10000; ++i) {
      std::unique_lock lock(sys.mutex_);
      if (!sys.calls.empty() && sys.calls.back() == command) return;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  ScratchDir dir_;
  std::shared_ptr<FakeSystem> sys_ = std::make_shared<FakeSystem>();
  Agent agent_;
};

}  // namespace orvod::testing
