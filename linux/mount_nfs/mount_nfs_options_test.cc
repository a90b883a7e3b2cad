/*
 * Checks parse_command_line in three ways: a full option list, including options it ignores; a
 * glued "-o" plus a repeated list, with mountport left unset; and a table of refused command
 * lines, each checked against its exact error text.
 */
#include "linux/mount_nfs/mount_nfs_options.h"

#include <vector>

#include <gtest/gtest.h>

namespace mount_nfs {
namespace {

// Taking a vector lets each test pass a braced list, which then binds to the span parameter.
std::expected<MountRequest, std::string> parse(std::vector<std::string_view> args) {
  return parse_command_line(args);
}

TEST(MountNfsOptions, TheAgentsCommandLine) {
  auto r = parse({"-o", "vers=3,tcp,port=11120,mountport=11121,nolocks,noresvport,nobrowse", "127.0.0.1:/",
                  "/home/u/Library/Application Support/Orvolan/nfs"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->host, "127.0.0.1");
  EXPECT_EQ(r->export_path, "/");
  EXPECT_EQ(r->mount_dir, "/home/u/Library/Application Support/Orvolan/nfs");
  EXPECT_EQ(r->nfs_port, 11120);
  EXPECT_EQ(r->mount_port, 11121);
}

TEST(MountNfsOptions, PortsAreOptionalAndOptionsMayRepeat) {
  auto r = parse({"-overs=3", "-o", "port=2049", "server:/export/a", "dir"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->host, "server");
  EXPECT_EQ(r->export_path, "/export/a");
  EXPECT_EQ(r->nfs_port, 2049);
  EXPECT_FALSE(r->mount_port);  // asked of the portmapper
}

TEST(MountNfsOptions, BadCommandLinesAreRefusedWithTheReason) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;
  };
  // Usage errors come first (no arguments, one plain argument, a trailing -o, three plain
  // arguments), then option, remote and flag errors; the unknown-flag text has the usage line
  // after a newline.
  const std::vector<Case> cases = {
      {{}, std::string(kUsage)},
      {{"127.0.0.1:/"}, std::string(kUsage)},
      {{"-o"}, std::string(kUsage)},
      {{"127.0.0.1:/", "a", "b"}, std::string(kUsage)},
      {{"-o", "vers=4", "127.0.0.1:/", "d"}, "NFS version 4 is not supported (vers=3 is)"},
      {{"-o", "udp", "127.0.0.1:/", "d"}, "only TCP is supported"},
      {{"-o", "proto=udp", "127.0.0.1:/", "d"}, "only TCP is supported"},
      {{"-o", "port=0", "127.0.0.1:/", "d"}, "bad value for port: \"0\""},
      {{"-o", "port=65536", "127.0.0.1:/", "d"}, "bad value for port: \"65536\""},
      {{"-o", "mountport=1x", "127.0.0.1:/", "d"}, "bad value for mountport: \"1x\""},
      {{"-o", "port=", "127.0.0.1:/", "d"}, "bad value for port: \"\""},
      {{"127.0.0.1", "d"}, "bad remote \"127.0.0.1\": expected host:/path"},
      {{":/", "d"}, "bad remote \":/\": expected host:/path"},
      {{"host:relative", "d"}, "bad remote \"host:relative\": expected host:/path"},
      {{"-x", "127.0.0.1:/", "d"}, "unknown flag -x\n" + std::string(kUsage)},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    // ASSERT stops at the first case that parses, so r.error() below is only read on a failed
    // result.
    ASSERT_FALSE(r) << testing::PrintToString(c.args);
    EXPECT_EQ(r.error(), c.error) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace mount_nfs
