// The command line of the real daemon binary: exit statuses and texts.
#include <sys/socket.h>

#include <regex>

#include <gtest/gtest.h>

#include "daemon/command_line.h"
#include "edge/layout.h"
#include "daemon/test_support.h"

namespace orvod {
namespace {

using testing::Daemon;
using testing::free_port;
using testing::ScratchDir;
using testing::write_file;

// The daemon's exit code and everything it wrote to stderr; a death by signal shows as the negated
// signal number, as the signal test expects.
struct Run {
  std::optional<int> code;
  std::string err;
};

// Starts the real daemon with stderr sent to d / "stderr" and waits for its exit. An env entry set
// to nullopt removes that variable, which the HOME tests rely on.
Run run(const ScratchDir& d, std::vector<std::string> args,
        std::map<std::string, std::optional<std::string>> env = {}) {
  Daemon p(std::move(args), d / "stderr", std::move(env));
  auto code = p.exit_code();
  return {code, p.err()};
}

// Usage errors print "Error: " and the usage text on one line.
const std::string kUsageError = "Error: " + std::string(kUsage) + "\n";

TEST(OrvodCli, TooFewArgumentsPrintUsageAndExit1) {
  ScratchDir d;
  // No arguments, --store alone, and --warm or --create-store with only a path each print the
  // usage and exit 1.
  for (auto args : std::vector<std::vector<std::string>>{
           {}, {"--store"}, {"--warm", (d / "x").string()}, {"--create-store", (d / "x").string()}}) {
    auto r = run(d, args);
    EXPECT_EQ(r.code, 1) << args.size();
    EXPECT_EQ(r.err, kUsageError);
  }
}

// A bad size is refused with the integer parser's message before anything is created.
// "18446744073709551616" is 2^64, one past the largest uint64_t, so it overflows.
TEST(OrvodCli, CreateStoreParsesBytesFirst) {
  ScratchDir d;
  auto bad = run(d, {"--create-store", (d / "bad").string(), "40g"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "Error: invalid digit found in string\n");
  EXPECT_FALSE(std::filesystem::exists(d / "bad"));

  auto empty = run(d, {"--create-store", (d / "bad").string(), ""});
  EXPECT_EQ(empty.err, "Error: cannot parse integer from empty string\n");
  auto big = run(d, {"--create-store", (d / "bad").string(), "18446744073709551616"});
  EXPECT_EQ(big.err, "Error: number too large to fit in target type\n");
  EXPECT_FALSE(std::filesystem::exists(d / "bad"));
}

// A leading plus sign is accepted. A second create on the same path fails, and 4097 is not a
// multiple of the block size.
TEST(OrvodCli, CreateStoreWithPlusSign) {
  ScratchDir d;
  const auto dir = (d / "store").string();
  auto r = run(d, {"--create-store", dir, "+4096"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "created " + dir + " (4096 bytes)\n");
  EXPECT_TRUE(std::filesystem::is_directory(d / "store"));

  auto again = run(d, {"--create-store", dir, "4096"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "Error: a store already exists here\n");

  auto geometry = run(d, {"--create-store", (d / "odd").string(), "4097"});
  EXPECT_EQ(geometry.code, 1);
  EXPECT_EQ(geometry.err, "Error: device size must be a nonzero multiple of the block size\n");
}

// With HOME unset, agent mode fails the same way whether or not further arguments follow, so they
// are not read.
TEST(OrvodCli, AgentIgnoresFurtherArguments) {
  ScratchDir d;
  auto unset = run(d, {"agent"}, {{"HOME", std::nullopt}});
  EXPECT_EQ(unset.code, 1);
  EXPECT_EQ(unset.err, "Error: HOME is not set\n");
  auto extra = run(d, {"agent", "--store", "x"}, {{"HOME", std::nullopt}});
  EXPECT_EQ(extra.code, 1);
  EXPECT_EQ(extra.err, unset.err);
}

// Once agent mode has opened its log, errors go to the log and stderr stays empty. The plain file
// at the store path is left as it was, and no serving line is written.
TEST(OrvodCli, AgentWithAPlainFileAtTheStorePathLogsTheErrorAndExits1) {
  ScratchDir d;
  const auto layout = Layout::for_home(d / "home");
  std::filesystem::create_directories(layout.support_dir);
  write_file(layout.store_dir, {'x'});
  auto r = run(d, {"agent"}, {{"HOME", layout.home.string()}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "") << "after the log is open, everything goes there";
  const std::string log = testing::read_text(layout.log_file);
  EXPECT_TRUE(log.starts_with("Error: ")) << log;
  EXPECT_EQ(testing::read_file(layout.store_dir), std::vector<uint8_t>{'x'});
  EXPECT_EQ(log.find("orvod serving"), std::string::npos);
}

TEST(OrvodCli, MissingImageIsNeverCreated) {
  ScratchDir d;
  // Image mode opens an existing file only; a missing path is reported and not created.
  auto r = run(d, {(d / "missing.img").string(), "127.0.0.1:0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(d / "missing.img"));
}

TEST(OrvodCli, AddressRule) {
  ScratchDir d;
  write_file(d / "disk.img", std::vector<uint8_t>(4096));
  const auto img = (d / "disk.img").string();
  struct Case {
    std::string addr;
    std::string err;
  };
  const Case cases[] = {
      {"localhost:11111", "Error: listen address localhost:11111\n\nCaused by:\n    invalid socket address syntax\n"},
      {"xpc", "Error: listen address xpc\n\nCaused by:\n    invalid socket address syntax\n"},
      {"0.0.0.0:11111", "Error: orvod serves only on 127.0.0.1, not 0.0.0.0:11111\n"},
      {"[::1]:11111", "Error: orvod serves only on 127.0.0.1, not [::1]:11111\n"},
  };
  for (const auto& c : cases) {
    auto r = run(d, {img, c.addr});
    EXPECT_EQ(r.code, 1) << c.addr;
    EXPECT_EQ(r.err, c.err);
  }
}

// Port 0 is echoed as typed, not as the port the kernel assigned.
TEST(OrvodCli, PortZeroIsRepeatedAsTypedAndSigtermKillsImageMode) {
  ScratchDir d;
  write_file(d / "disk.img", std::vector<uint8_t>(4096));
  Daemon p({(d / "disk.img").string(), "127.0.0.1:0"}, d / "stderr");
  ASSERT_TRUE(p.wait_for_output("\n")) << p.err();
  EXPECT_EQ(p.err(), "orvod serving " + (d / "disk.img").string() + " on 127.0.0.1:0\n");
  // Image mode handles no signals: the default action ends it.
  p.signal(SIGTERM);
  EXPECT_EQ(p.exit_code(), -SIGTERM);
  EXPECT_EQ(p.err(), "orvod serving " + (d / "disk.img").string() + " on 127.0.0.1:0\n");
}

TEST(OrvodCli, PortWithLeadingZerosServes) {
  // The address rule and the listener read the port with one rule.
  ScratchDir d;
  write_file(d / "disk.img", std::vector<uint8_t>(4096));
  // Eleven zeros still read as port 0, and the serving line repeats them as typed.
  Daemon p({(d / "disk.img").string(), "127.0.0.1:00000000000"}, d / "stderr");
  ASSERT_TRUE(p.wait_for_output("\n")) << p.err();
  EXPECT_EQ(p.err(), "orvod serving " + (d / "disk.img").string() + " on 127.0.0.1:00000000000\n");
}

TEST(OrvodCli, AddressInUse) {
  ScratchDir d;
  write_file(d / "disk.img", std::vector<uint8_t>(4096));
  const uint16_t port = free_port();
  Daemon first({(d / "disk.img").string(), "127.0.0.1:" + std::to_string(port)}, d / "first");
  ASSERT_TRUE(first.wait_for_output("orvod serving")) << first.err();
  // A second daemon on a port the first already holds fails at bind with the system's message.
  auto r = run(d, {(d / "disk.img").string(), "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: Address already in use\n");
}

TEST(OrvodCli, TraceFileMustOpen) {
  ScratchDir d;
  write_file(d / "disk.img", std::vector<uint8_t>(4096));
  const auto img = (d / "disk.img").string();
  auto missing = run(d, {img, "127.0.0.1:0"}, {{"ORVOD_TRACE", (d / "no/dir/trace").string()}});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "Error: No such file or directory\n");
  // An empty ORVOD_TRACE is opened as a path like any other and fails with the same error.
  auto empty = run(d, {img, "127.0.0.1:0"}, {{"ORVOD_TRACE", ""}});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "Error: No such file or directory\n");
}

TEST(OrvodCli, WarmMode) {
  ScratchDir d;
  write_file(d / "device", std::vector<uint8_t>(1 << 21, 3));
  const auto dev = (d / "device").string();
  // Without a warm list in the directory, zero MiB are warmed and the exit code is 0.
  auto none = run(d, {"--warm", d.path().string(), dev});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_TRUE(std::regex_match(none.err, std::regex("warmed 0 MiB from " + dev + " in [0-9]+\\.[0-9]{2}s\n")))
      << none.err;

  // 40 chunks = 1.25 MiB: whole MiB, fraction dropped.
  std::vector<uint64_t> chunks;
  for (uint64_t i = 0; i < 40; ++i) chunks.push_back(i);
  // The warm list holds its entries as little-endian 64-bit numbers.
  write_file(d / "warm.list", testing::le64s(chunks));
  auto some = run(d, {"--warm", d.path().string(), dev});
  EXPECT_EQ(some.code, 0);
  EXPECT_TRUE(std::regex_match(some.err, std::regex("warmed 1 MiB from " + dev + " in [0-9]+\\.[0-9]{2}s\n")))
      << some.err;

  auto missing = run(d, {"--warm", d.path().string(), (d / "nodev").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "Error: No such file or directory\n");
}

TEST(OrvodCli, StoreModeNeedsAStore) {
  ScratchDir d;
  // A missing store directory is reported with the metadata error and is not created.
  auto r = run(d, {"--store", (d / "none").string(), "127.0.0.1:0"});
  EXPECT_EQ(r.code, 1);
  // The database's error, although the directory lock is taken first.
  EXPECT_EQ(r.err, "Error: metadata: No such file or directory\n\nCaused by:\n    No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(d / "none"));
}

}  // namespace
}  // namespace orvod
