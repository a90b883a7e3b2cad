// The tool's commands against a drive laid out in a scratch HOME: a plain
// folder stands in for the mounted volume (listed in a mount table of the
// test's own), and a small script for the agent's supervisor.
#include "tool/tool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "app/check_item.h"
#include "app/drive_status.h"
#include "edge/test_support.h"
#include "tool/mounts.h"
#include "util/testing/loopback_listener.h"

namespace orvolan::tool {
namespace {

namespace fs = std::filesystem;
using orvolan::testing::readFile;
using orvolan::testing::waitFor;

// The exit status of run together with everything it wrote to each of its two streams.
struct Output {
  int status;
  std::string out, err;
};

// Rewinds first because run leaves the position at the end of what it wrote; the file is closed
// here, so the pointer must not be used afterwards.
std::string slurp(std::FILE* f) {
  std::string text;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(f);
  return text;
}

// A mount table line for `path` (its spaces escaped as the kernel does).
std::string mountLine(const fs::path& path) {
  // For example "/t/home dir/Orvolan" becomes "/t/home\040dir/Orvolan". The fixed fields after it
  // follow the mountinfo layout: options, one optional field, the "-" separator, file system type,
  // source and super options.
  std::string escaped;
  for (char c : path.string()) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
  return "36 25 0:32 / " + escaped + " rw,relatime shared:1 - btrfs /dev/loop7 rw\n";
}

class ToolTest : public ::testing::Test {
 protected:
  // Every path in c_ points into the scratch folder, so the commands never touch the real HOME.
  // The mount table starts empty, so nothing counts as mounted until install writes it.
  void SetUp() override {
    // A space in HOME, as macOS has in "Application Support".
    home_ = scratch_.path() / "home dir";
    fs::create_directories(home_);
    c_.layout = orvod::Layout::for_home(home_);
    c_.bundle.root = scratch_.path() / "Orvolan.app";
    c_.autostartDir = home_ / ".config/autostart";
    c_.mountinfo = scratch_.path() / "mountinfo";
    // Nothing listens on this port, so the agent looks unreachable unless a test swaps in a
    // listener's port.
    c_.agentPort = closedPort();
    // Zero lets the free-space check pass on any machine; ChecksOfAMissingDriveFailWithFixes
    // raises it to UINT64_MAX to force a failure.
    c_.minimumFreeBytes = 0;
    c_.stopTimeout = std::chrono::seconds(20);
    // A real file at the bundle's orvod path, so orvod::binary_identity has something to read in
    // UpdatePendingWhenTheRunningDaemonIsNotTheInstalledOne.
    fs::create_directories(c_.bundle.orvod().parent_path());
    std::ofstream(c_.bundle.orvod()) << "orvod";
    std::ofstream(c_.mountinfo) << "";
    // The supervisor stand-in: holds the agent's lock, notes SIGHUP, and on
    // SIGTERM "detaches" by emptying the mount table.
    fake_ = scratch_.path() / "fake-supervisor";
    // The script's arguments are, in order, the lock file, the mount table and the events file
    // (see fakeCommand). The lock is taken with LOCK_NB, so a second copy fails instead of
    // waiting. Tests compare the events file's lines ("start", "hup", "term") exactly.
    orvolan::testing::writeScript(
        fake_,
        "#!/usr/bin/python3\n"
        "import fcntl, os, signal, sys\n"
        "lock = sys.argv[1]\n"
        "os.makedirs(os.path.dirname(lock), exist_ok=True)\n"
        "f = open(lock, 'a+')\n"
        "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
        "def note(what):\n"
        "    with open(sys.argv[3], 'a') as e: e.write(what + '\\n')\n"
        "def term(*_):\n"
        "    open(sys.argv[2], 'w').close(); note('term'); sys.exit(0)\n"
        "signal.signal(signal.SIGTERM, term)\n"
        "signal.signal(signal.SIGHUP, lambda *_: note('hup'))\n"
        "note('start')\n"
        "while True: signal.pause()\n");
  }
  void TearDown() override {
    // Kills whatever process supervisorPid finds for home_, so a failing test leaves no script
    // behind; SIGKILL skips the script's SIGTERM handler.
    if (auto pid = autostart::supervisorPid(home_)) ::kill(*pid, SIGKILL);
  }

  // Port 0 makes the system pick a free port, getsockname reads the choice back, and closing the
  // socket leaves that port with no listener.
  static uint16_t closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  // Runs the command in this process against c_; each stream gets its own temporary file, which
  // slurp reads back and closes.
  Output tool(std::vector<std::string> args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = run(args, c_, out, err);
    return Output{status, slurp(out), slurp(err)};
  }

  // The argument order must match the script's sys.argv use: lock, mount table, events.
  std::vector<std::string> fakeCommand() const {
    return {fake_.string(), autostart::lockFile(home_).string(), c_.mountinfo.string(),
            (scratch_.path() / "events").string()};
  }
  std::string events() const { return readFile(scratch_.path() / "events"); }

  // The drive as set up: a store, the agent registered and running, the
  // volume "mounted".
  void install(bool running = true) {
    // A 20000-byte segment, so StatusOfAnInstalledDrive can expect store_bytes of at least 20000.
    fs::create_directories(c_.layout.store_dir / "segments");
    std::ofstream(c_.layout.store_dir / "segments/00000001.seg") << std::string(20000, 's');
    // The registered agent command is the fake supervisor; a full restart runs this command again.
    ASSERT_TRUE(autostart::writeEntry(c_.autostartDir / autostart::kAgentEntry, "Orvolan drive", fakeCommand()));
    ASSERT_TRUE(autostart::writeEntry(c_.autostartDir / autostart::kLoginItemEntry, "Orvolan", {"/bin/true"}));
    fs::create_directories(c_.layout.mount_point);
    // The /proc line comes first, so the mount point has to be found among several lines rather
    // than just being the only one.
    std::ofstream(c_.mountinfo) << mountLine("/proc") << mountLine(c_.layout.mount_point);
    if (running) {
      // The spawned script takes the lock asynchronously, so install waits until supervisorPid can
      // see it.
      ASSERT_TRUE(autostart::spawnDetached(fakeCommand()));
      ASSERT_TRUE(waitFor([&] { return autostart::supervisorPid(home_).has_value(); }));
    }
  }

  // Declared first so it is destroyed last, after the Context whose paths point into it.
  orvolan::testing::Scratch scratch_;
  fs::path home_, fake_;
  Context c_;
};

// Requires a zero exit and a trailing newline, then yields whatever DriveStatus::decode makes of
// stdout.
std::optional<DriveStatus> decodeStatus(const Output& o) {
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.back(), '\n');
  return DriveStatus::decode(QByteArray::fromStdString(o.out));
}

TEST_F(ToolTest, StatusBeforeSetup) {
  auto s = decodeStatus(tool({"status", "--json"}));
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->installed);
  EXPECT_FALSE(s->mounted);
  // With nothing set up, the paths still come from home_: the mount point is home_/Orvolan and the
  // log sits under Library/Logs/Orvolan.
  EXPECT_EQ(s->mountpoint.toStdString(), (home_ / "Orvolan").string());
  EXPECT_EQ(s->log.toStdString(), (home_ / "Library/Logs/Orvolan/orvod.log").string());
  EXPECT_FALSE(s->volume_used || s->store_bytes || s->saved || s->attach_error);
  EXPECT_EQ(s->update_pending, false);
  EXPECT_FALSE(fs::exists(c_.layout.support_dir));  // looking changes nothing
}

TEST_F(ToolTest, StatusOfAnInstalledDrive) {
  // The agent is not running, but the mount table lists the mount point, so mounted must come from
  // that table.
  install(false);
  // An empty attach_error file has to decode as a present but empty value rather than as absent.
  std::ofstream(c_.layout.attach_error) << "";
  auto s = decodeStatus(tool({"status", "--json"}));
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->installed);
  EXPECT_TRUE(s->mounted);
  ASSERT_TRUE(s->volume_used && s->store_bytes && s->saved);
  EXPECT_GE(*s->store_bytes, 20000u);
  // saved is volume_used minus store_bytes, floored at zero: 50000 used and 20480 stored gives
  // 29520, while 10000 used gives 0.
  EXPECT_EQ(*s->saved, *s->volume_used > *s->store_bytes ? *s->volume_used - *s->store_bytes : 0);
  ASSERT_TRUE(s->attach_error.has_value());  // empty, yet present
  EXPECT_TRUE(s->attach_error->isEmpty());

  // Without the agent's entry the drive is not installed, store or not.
  fs::remove(c_.autostartDir / autostart::kAgentEntry);
  EXPECT_FALSE(decodeStatus(tool({"status", "--json"}))->installed);
}

TEST_F(ToolTest, UpdatePendingWhenTheRunningDaemonIsNotTheInstalledOne) {
  fs::create_directories(c_.layout.support_dir);
  // A marker equal to the bundled binary's identity means no update; any other text, such as
  // "1:2:3", means one is pending.
  std::ofstream(c_.layout.running_marker) << *orvod::binary_identity(c_.bundle.orvod());
  EXPECT_EQ(decodeStatus(tool({"status", "--json"}))->update_pending, false);
  std::ofstream(c_.layout.running_marker) << "1:2:3";
  EXPECT_EQ(decodeStatus(tool({"status", "--json"}))->update_pending, true);
}

// Each line of stdout is one JSON CheckItem; a line that fails to decode fails the test, is
// printed, and is left out of the result.
std::vector<CheckItem> rows(const Output& o) {
  std::vector<CheckItem> all;
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);) {
    auto row = CheckItem::decode(QByteArray::fromStdString(line));
    EXPECT_TRUE(row.has_value()) << line;
    if (row) all.push_back(*row);
  }
  return all;
}

TEST_F(ToolTest, ChecksOfAMissingDriveFailWithFixes) {
  // No disk has UINT64_MAX bytes free, so the space row must fail with the storage-settings
  // action.
  c_.minimumFreeBytes = UINT64_MAX;
  fs::create_directories(c_.layout.support_dir);
  std::ofstream(c_.layout.attach_error) << "diskutil failed: no such image";
  auto all = rows(tool({"check", "--json"}));
  // The rows must come in the fixed order running, drive, login, space, each failing with both a
  // fix and a detail.
  ASSERT_EQ(all.size(), 4u);
  const std::vector<std::pair<const char*, FixAction>> expected = {{"running", FixAction::restart},
                                                                   {"drive", FixAction::restart},
                                                                   {"login", FixAction::restart},
                                                                   {"space", FixAction::storageSettings}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(all[i].id, expected[i].first);
    EXPECT_EQ(all[i].state, CheckItem::State::fail) << expected[i].first;
    EXPECT_EQ(all[i].action, expected[i].second) << expected[i].first;
    EXPECT_TRUE(all[i].fix.has_value() && all[i].detail.has_value()) << expected[i].first;
  }
  // The attach error's text has to reach the drive row's detail.
  EXPECT_TRUE(all[1].detail->contains("diskutil failed: no such image"));
}

TEST_F(ToolTest, ChecksOfAHealthyDrivePass) {
  install();
  // The listener's backlog accepts the check's connection even though nothing calls accept, which
  // is enough for the running check to pass.
  orvolan::testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  c_.agentPort = listener.port();

  auto all = rows(tool({"check", "--json"}));
  listener.close();
  ASSERT_EQ(all.size(), 4u);
  for (const auto& row : all) {
    EXPECT_EQ(row.state, CheckItem::State::pass) << row.id.toStdString() << ": " << row.detail->toStdString();
    EXPECT_FALSE(row.action.has_value());
  }
  EXPECT_TRUE(fs::is_empty(c_.layout.mount_point));  // the test file is gone
}

// With nothing installed there is nothing to take apart; a copy that was
// asked for cannot be made, and saying so keeps the caller from reporting
// files that were never copied.
TEST_F(ToolTest, UninstallWithNothingInstalledDoesNothing) {
  // This folder is never created; the loop below proves no case creates it.
  const std::string out = (scratch_.path() / "out").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string noCopy = "Orvolan is not set up on this Mac, so there are no files to copy.\n";
  const Case cases[] = {
      {{"uninstall"}, 0, ""},
      {{"uninstall", "--delete-store"}, 0, ""},
      {{"uninstall", "--export", out}, 1, noCopy},
      {{"uninstall", "--export", out, "--delete-store"}, 1, noCopy},
  };
  for (const Case& c : cases) {
    auto o = tool(c.args);
    // The argument counts 1 to 4 are distinct, so the size alone identifies the failing case.
    EXPECT_EQ(o.status, c.status) << c.args.size();
    EXPECT_EQ(o.err, c.err) << c.args.size();
  }
  EXPECT_FALSE(fs::exists(scratch_.path() / "out"));
  EXPECT_FALSE(fs::exists(c_.layout.support_dir));
}

TEST_F(ToolTest, ExportOntoTheDriveOrIntoItsDataIsRefused) {
  install();
  // The link points at mp/inside, which does not exist, so the refusal must come from where the
  // link leads and not from an existing target.
  fs::create_symlink(c_.layout.mount_point / "inside", scratch_.path() / "link");
  // "deep/.." is the drive's folder "a": the link first, then the "..".
  fs::create_directories(c_.layout.mount_point / "a/b");
  fs::create_symlink(c_.layout.mount_point / "a/b", scratch_.path() / "deep");
  for (const fs::path& dir : {c_.layout.mount_point, c_.layout.mount_point / "a/b", scratch_.path() / "link",
                              home_ / "./Orvolan/", c_.layout.store_dir / "copy", scratch_.path() / "deep/../out"}) {
    auto o = tool({"uninstall", "--export", dir.string(), "--delete-store"});
    EXPECT_EQ(o.status, 1) << dir;
    EXPECT_NE(o.err.find("choose"), std::string::npos) << dir << ": " << o.err;
  }
  // Refusal comes before anything else happens: the store stays, the supervisor is still alive,
  // and it never received a signal.
  EXPECT_TRUE(fs::exists(c_.layout.store_dir / "segments/00000001.seg"));
  EXPECT_TRUE(autostart::supervisorPid(home_).has_value());
  EXPECT_EQ(events(), "start\n");
}

TEST_F(ToolTest, FailedCopyLeavesEverythingInPlace) {
  install();
  fs::create_directories(c_.layout.mount_point / "docs");
  std::ofstream(c_.layout.mount_point / "docs/a.txt") << "a";
  const fs::path out = scratch_.path() / "Orvolan Files";
  fs::create_directories(out);
  // A regular file named "docs" at the destination clashes with the drive's folder "docs", so
  // copying fails partway.
  std::ofstream(out / "docs") << "a file where the drive has a folder";
  auto o = tool({"uninstall", "--export", out.string(), "--delete-store"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("Copying the drive's files to"), std::string::npos) << o.err;
  EXPECT_TRUE(fs::exists(c_.layout.store_dir / "segments/00000001.seg"));
  EXPECT_TRUE(autostart::entryPresent(c_.autostartDir / autostart::kAgentEntry));
  EXPECT_EQ(events(), "start\n");  // the agent was not stopped
}

TEST_F(ToolTest, UninstallExportsEveryFileThenTakesTheDriveApart) {
  install();
  const fs::path mp = c_.layout.mount_point;
  fs::create_directories(mp / "src/deep");
  // The explicit length 10 keeps the leading NUL from cutting the literal short (3 control bytes,
  // "binary", and 0xFF), followed by 100000 more bytes.
  std::ofstream(mp / "src/deep/data.bin", std::ios::binary) << std::string("\0\1\2binary\377", 10) << std::string(100000, 'x');
  std::ofstream(mp / "empty");
  std::ofstream(mp / "with space.txt") << "spaces";
  ::chmod((mp / "with space.txt").c_str(), 0640);
  fs::create_symlink("src/deep/data.bin", mp / "link");
  fs::create_hard_link(mp / "empty", mp / "hard");
  // Sets both access and modification time to 1000000000 seconds, so the check on the copy's mtime
  // can tell whether the time was preserved.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, (mp / "with space.txt").c_str(), times, 0);

  const fs::path out = scratch_.path() / "Orvolan Files";
  auto o = tool({"uninstall", "--export", out.string(), "--delete-store"});
  ASSERT_EQ(o.status, 0) << o.err;
  for (const char* name : {"src/deep/data.bin", "empty", "with space.txt"}) {
    EXPECT_EQ(readFile(out / name), readFile(mp / name)) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat((out / "with space.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  // The link is copied as a link with its relative target unchanged, not followed into a second
  // copy of the data.
  EXPECT_EQ(fs::read_symlink(out / "link"), "src/deep/data.bin");
  // The hard link is still one file in the copy, not two separate empty files.
  EXPECT_TRUE(fs::equivalent(out / "empty", out / "hard"));

  // The supervisor got SIGTERM only after the copy finished; its handler also emptied the mount
  // table.
  EXPECT_EQ(events(), "start\nterm\n");
  EXPECT_FALSE(autostart::supervisorPid(home_).has_value());
  EXPECT_FALSE(autostart::entryPresent(c_.autostartDir / autostart::kAgentEntry));
  EXPECT_FALSE(autostart::entryPresent(c_.autostartDir / autostart::kLoginItemEntry));
  EXPECT_FALSE(fs::exists(c_.layout.store_dir));
}

TEST_F(ToolTest, UninstallKeepsTheStoreUnlessAsked) {
  install();
  // Without --delete-store, uninstall stops the agent and removes its entry but leaves the
  // segments.
  auto o = tool({"uninstall"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::exists(c_.layout.store_dir / "segments/00000001.seg"));
  EXPECT_FALSE(autostart::entryPresent(c_.autostartDir / autostart::kAgentEntry));
  EXPECT_EQ(events(), "start\nterm\n");
}

TEST_F(ToolTest, Restart) {
  auto o = tool({"restart"});
  // With no agent entry there is nothing to restart, so the command fails with exit 1.
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("not registered"), std::string::npos);

  install();
  // --keep-mounted only sends SIGHUP, so the same process stays up and notes "hup". waitFor is
  // needed because the signal is handled asynchronously.
  ASSERT_EQ(tool({"restart", "--keep-mounted"}).status, 0);
  ASSERT_TRUE(waitFor([&] { return events() == "start\nhup\n"; }));
  // A full restart stops the agent and runs the registered command again.
  const pid_t before = *autostart::supervisorPid(home_);
  ASSERT_EQ(tool({"restart"}).status, 0);
  ASSERT_TRUE(waitFor([&] { return events() == "start\nhup\nterm\nstart\n"; }));
  ASSERT_TRUE(waitFor([&] { return autostart::supervisorPid(home_).has_value(); }));
  // A new process id shows that the registered command was really run again, rather than the old
  // process surviving.
  EXPECT_NE(*autostart::supervisorPid(home_), before);
}

TEST_F(ToolTest, UsageErrors) {
  // The cases are: no command, a missing --json, an extra argument, an unknown flag, --export
  // without a value or with an empty one, a repeated flag, and a command in the wrong case.
  for (auto args : std::vector<std::vector<std::string>>{{},
                                                         {"status"},
                                                         {"status", "--json", "x"},
                                                         {"check"},
                                                         {"restart", "--now"},
                                                         {"uninstall", "--export"},
                                                         {"uninstall", "--export", ""},
                                                         {"uninstall", "--delete-store", "--delete-store"},
                                                         {"Status", "--json"}}) {
    auto o = tool(args);
    // Usage errors exit with 2, which keeps them apart from command failures (exit 1), and they
    // write nothing to stdout.
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("usage: orvolan"), std::string::npos);
  }
}

TEST(MountsTest, MountInfoLinesWithEscapesAndOptionalFields) {
  orvolan::testing::Scratch dir;
  const fs::path table = dir.path() / "mountinfo";
  std::ofstream(table) << "22 1 8:1 / / rw - ext4 /dev/vda rw\n"
                       << "40 22 0:50 / /home/a\\040b/Orvolan rw shared:5 master:2 - btrfs /dev/loop0 rw\n"
                       << "41 22 0:51 / /home/a\\040b/Library/Application\\040Support/Orvolan/nfs rw - fuse.nfs "
                          "127.0.0.1:/ rw\n"
                       << "garbage\n";
  auto mounts = readMounts(table);
  // The garbage line is skipped; the optional fields "shared:5 master:2" are passed over up to
  // "-", and \040 decodes to a space.
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[1].mountPoint, "/home/a b/Orvolan");
  EXPECT_EQ(mounts[1].fsType, "btrfs");
  EXPECT_EQ(mounts[2].source, "127.0.0.1:/");
  // Matching ignores a trailing slash and a "." component, but a parent or child path does not
  // match, and a missing table means nothing is mounted.
  EXPECT_TRUE(isMountedAt(table, "/home/a b/Orvolan"));
  EXPECT_TRUE(isMountedAt(table, "/home/a b/Orvolan/"));
  EXPECT_TRUE(isMountedAt(table, "/home/a b/./Orvolan"));
  EXPECT_FALSE(isMountedAt(table, "/home/a b"));
  EXPECT_FALSE(isMountedAt(table, "/home/a b/Orvolan/x"));
  EXPECT_FALSE(isMountedAt(dir.path() / "missing", "/"));
}

}  // namespace
}  // namespace orvolan::tool
