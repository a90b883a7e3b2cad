// End to end: the built app and tool against the real drive (the agent with
// the stand-ins, in the private namespaces of the drive sandbox), with the
// app's own decoders reading what the tool prints.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

#include "app/check_item.h"
#include "app/drive_status.h"
#include "edge/autostart.h"
#include "edge/test_support.h"
#include "linux/testing/drive_sandbox.h"

extern char** environ;

namespace orvolan {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::waitFor;

const fs::path kBundle = ORVOLAN_BINARY_DIR "/Orvolan.app";
const fs::path kApp = kBundle / "Contents/MacOS/Orvolan";
const fs::path kTool = kBundle / "Contents/Helpers/orvolan";

struct Ran {
  int status;
  std::string out, err;
};

// Runs a program with this process's environment; its output and status.
Ran runProgram(const std::vector<std::string>& args, const fs::path& scratch) {
  static int n = 0;
  const fs::path out = scratch / ("out-" + std::to_string(n)), err = scratch / ("err-" + std::to_string(n++));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Ran{-1, "", std::strerror(rc)};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return Ran{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), readFile(out), readFile(err)};
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ToolDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::private_namespaces_error(), "");
    auto d = testing::DriveSandbox::start();
    ASSERT_TRUE(d) << d.error();
    drive_ = std::move(*d);
    // Everything started from here on (the app, the tool, the supervisor it
    // starts) sees the drive as the agent does, and is swept with it.
    for (const std::string& kv : drive_->environment()) {
      const auto eq = kv.find('=');
      ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    if (!drive_) return;
    drive_->teardown();
    EXPECT_TRUE(drive_->leftovers().empty());
  }

  Ran tool(std::vector<std::string> args) {
    args.insert(args.begin(), kTool.string());
    return runProgram(args, scratch_.path());
  }
  Ran app(const std::string& arg) { return runProgram({kApp.string(), arg}, scratch_.path()); }

  DriveStatus status() {
    Ran r = tool({"status", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto s = DriveStatus::decode(QByteArray::fromStdString(r.out));
    EXPECT_TRUE(s.has_value()) << r.out;
    return s.value_or(DriveStatus{});
  }

  std::vector<CheckItem> checks() {
    Ran r = tool({"check", "--json"});
    std::vector<CheckItem> rows;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      auto row = CheckItem::decode(QByteArray::fromStdString(line));
      EXPECT_TRUE(row.has_value()) << line;
      if (row) rows.push_back(*row);
    }
    return rows;
  }

  // Stops the sandbox's own agent and has the app register the drive's
  // service, whose supervisor starts orvod again; waits for the volume.
  void registerThroughTheApp() {
    ASSERT_EQ(drive_->stop(), 0);
    ASSERT_FALSE(drive_->volume_mounted());
    Ran r = app("--service-status");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"login_item\":\"not-registered\",\"agent\":\"not-registered\"}\n");
    r = app("--register");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"login_item\":\"not-registered\",\"agent\":\"enabled\"}\n");
    ASSERT_TRUE(waitFor([&] { return drive_->volume_mounted(); }, std::chrono::seconds(180))) << drive_->log();
    ASSERT_TRUE(autostart::supervisorPid(drive_->home()).has_value());
  }

  // `size` bytes of noise from `seed`, written to the drive as `name`.
  std::string writeNoise(const std::string& name, size_t size, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string data(size, '\0');
    for (size_t o = 0; o + 8 <= size; o += 8) {
      const uint64_t x = rng();
      std::memcpy(data.data() + o, &x, 8);
    }
    const fs::path file = drive_->mount_point() / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << data;
    return data;
  }

  testing::Scratch scratch_;
  std::unique_ptr<testing::DriveSandbox> drive_;
};

TEST_F(ToolDriveTest, StatusAndChecksOfARealDrive) {
  {
    // Before setup: another HOME, with nothing in it.
    testing::Scratch empty;
    testing::Env home("HOME", empty.path().c_str());
    DriveStatus before = status();
    EXPECT_FALSE(before.installed);
    EXPECT_FALSE(before.mounted);
    EXPECT_FALSE(before.store_bytes.has_value());
  }

  DriveStatus mounted = status();
  EXPECT_TRUE(mounted.mounted);
  EXPECT_FALSE(mounted.installed);  // the agent runs, but is not registered
  EXPECT_EQ(mounted.mountpoint.toStdString(), drive_->mount_point().string());
  EXPECT_FALSE(mounted.attach_error.has_value());
  EXPECT_EQ(mounted.update_pending, false);  // the sandbox runs this build's orvod
  ASSERT_TRUE(autostart::writeEntry(fs::path(drive_->home()) / ".config/autostart" / autostart::kAgentEntry,
                                    "Orvolan drive", autostart::agentCommand({kBundle})));
  EXPECT_TRUE(status().installed);

  // The same 48 MiB twice: the volume holds both, the store one, so the
  // saving grows by about one copy.
  constexpr size_t kSize = 48 << 20;
  writeNoise("one/noise.bin", kSize, 7);
  ASSERT_TRUE(drive_->sync());
  DriveStatus once = status();
  writeNoise("two/noise.bin", kSize, 7);
  ASSERT_TRUE(drive_->sync());
  DriveStatus twice = status();
  ASSERT_TRUE(once.saved && twice.saved && once.volume_used && twice.volume_used && twice.store_bytes);
  std::printf("after one copy: used %llu, store %llu, saved %llu; after two: used %llu, store %llu, saved %llu\n",
              static_cast<unsigned long long>(*once.volume_used), static_cast<unsigned long long>(*once.store_bytes),
              static_cast<unsigned long long>(*once.saved), static_cast<unsigned long long>(*twice.volume_used),
              static_cast<unsigned long long>(*twice.store_bytes), static_cast<unsigned long long>(*twice.saved));
  EXPECT_GE(*twice.volume_used - *once.volume_used, kSize);
  EXPECT_LT(*twice.store_bytes - *once.store_bytes, kSize / 4);
  EXPECT_GT(*twice.saved, *once.saved + kSize / 2);

  auto rows = checks();
  ASSERT_EQ(rows.size(), 4u);
  const char* ids[] = {"running", "drive", "login", "space"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[i].id, ids[i]);
    EXPECT_EQ(rows[i].state, CheckItem::State::pass) << ids[i] << ": " << rows[i].detail->toStdString();
  }

  // The agent stopped: the drive's rows fail, each with its fix.
  ASSERT_EQ(drive_->stop(), 0);
  rows = checks();
  ASSERT_EQ(rows.size(), 4u);
  for (size_t i : {0, 1}) {
    EXPECT_EQ(rows[i].state, CheckItem::State::fail) << ids[i];
    EXPECT_EQ(rows[i].action, FixAction::restart) << ids[i];
    EXPECT_TRUE(rows[i].fix.has_value()) << ids[i];
  }
  EXPECT_FALSE(status().mounted);
}

TEST_F(ToolDriveTest, AppRegistersTheAgentAndTheToolRestartsIt) {
  registerThroughTheApp();
  const std::string kServing = "orvod serving";
  EXPECT_EQ(count(drive_->log(), kServing), 2u);

  // A full restart detaches and attaches again.
  Ran r = tool({"restart"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(waitFor([&] { return count(drive_->log(), kServing) == 3 && drive_->volume_mounted(); },
                      std::chrono::seconds(180)))
      << drive_->log();
  EXPECT_NE(drive_->log().find("orvod: detached"), std::string::npos);

  // The hand-off: orvod exits 75, the supervisor starts it again, and it
  // finds the volume where it was.
  r = tool({"restart", "--keep-mounted"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(waitFor([&] { return count(drive_->log(), "orvod: volume already at") == 1; },
                      std::chrono::seconds(120)))
      << drive_->log();
  EXPECT_EQ(count(drive_->log(), "orvod: handing off to the installed orvod"), 1u);
  EXPECT_EQ(count(drive_->log(), kServing), 4u);
  EXPECT_TRUE(drive_->volume_mounted());
  EXPECT_TRUE(status().mounted);
}

TEST_F(ToolDriveTest, AppUnregistersAndTheAgentDetaches) {
  registerThroughTheApp();
  Ran r = app("--unregister");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"login_item\":\"not-registered\",\"agent\":\"not-registered\"}\n");
  EXPECT_FALSE(autostart::supervisorPid(drive_->home()).has_value());
  EXPECT_FALSE(drive_->volume_mounted());
  EXPECT_FALSE(drive_->export_mounted());
}

TEST_F(ToolDriveTest, UninstallCopiesEveryFileAndDeletesTheStore) {
  registerThroughTheApp();
  std::map<std::string, std::string> files;
  files["big/noise.bin"] = writeNoise("big/noise.bin", 5 << 20, 1);
  files["big/again.bin"] = writeNoise("big/again.bin", 5 << 20, 1);
  files["small.txt"] = writeNoise("small.txt", 100, 2);
  files["deep/a/b/c/empty"] = writeNoise("deep/a/b/c/empty", 0, 3);
  fs::create_symlink("small.txt", drive_->mount_point() / "link");
  ASSERT_TRUE(drive_->sync());

  // Refused onto the drive itself; nothing changes.
  Ran r = tool({"uninstall", "--export", (drive_->mount_point() / "out").string(), "--delete-store"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(drive_->volume_mounted());

  const fs::path out = scratch_.path() / "Orvolan Files";
  r = tool({"uninstall", "--export", out.string(), "--delete-store"});
  ASSERT_EQ(r.status, 0) << r.err << drive_->log();
  for (const auto& [name, data] : files) EXPECT_TRUE(readFile(out / name) == data) << name;
  EXPECT_EQ(fs::read_symlink(out / "link"), "small.txt");
  EXPECT_FALSE(fs::exists(drive_->store_dir()));
  EXPECT_FALSE(drive_->volume_mounted());
  EXPECT_FALSE(autostart::supervisorPid(drive_->home()).has_value());
  EXPECT_EQ(app("--service-status").out, "{\"login_item\":\"not-registered\",\"agent\":\"not-registered\"}\n");
  // A second uninstall has nothing to do.
  r = tool({"uninstall", "--delete-store"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace orvolan
