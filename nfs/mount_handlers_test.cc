/*
 * Drives the MOUNT handlers through the test harness. Path rules are checked directly on
 * mount_path_below_export, while each procedure is sent through h.mount with an encoded argument
 * body and read back with ReplyReader. The mnt helper does all MNT reply decoding and checks that
 * no bytes are left over. The tests cover handle answers, hidden file-system errors, version
 * handling, malformed arguments, reply sizes, the export list, unserved procedures and the
 * optional mount event channel.
 */
#include "nfs/mount_handlers.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "nfs/testing/harness.h"

namespace quillport {
namespace {

using testing::Bytes;
using testing::encode;
using testing::FsOp;
using testing::Harness;
using testing::MemFs;
using testing::ReplyReader;

// Copies the characters of p into a byte sequence and XDR-encodes it, giving the path argument
// body that MNT and UMNT decode.
Bytes path_arg(std::string_view p) { return encode(Bytes(p.begin(), p.end())); }

TEST(MountPath, RulesBelowTheExport) {
  struct Case {
    std::string_view client;
    std::optional<std::string> given;
  };
  // With export "/", a path must start with a slash. Repeated and trailing slashes collapse, so
  // "//a/b//" becomes "/a/b", while relative and empty paths get no result.
  const Case cases[] = {
      {"/", "/"},
      {"//a/b//", "/a/b"},
      {"/ a ", "/a"},
      {"/ a/ ", "/a/"},  // white space is trimmed after the slashes
      {"a/b", std::nullopt},
      {"", std::nullopt},
      {"/disk.img", "/disk.img"},
  };
  for (const Case& c : cases) {
    auto got = mount_path_below_export(
        "/", std::span(reinterpret_cast<const uint8_t*>(c.client.data()), c.client.size()));
    // Quoting the client path in the failure message shows which case failed, including the ones
    // that differ only in spaces.
    EXPECT_EQ(got, c.given) << '"' << c.client << '"';
  }
  // This case is checked apart from the table because it needs a raw byte array rather than a
  // string_view literal.
  const uint8_t invalid[] = {'/', 0xff, 'a'};
  EXPECT_EQ(mount_path_below_export("/", invalid), std::nullopt);
}

struct MntResult {
  // Starts at 0xFFFFFFFF so that a missing reply never reads as status 0, which is success.
  uint32_t status = 0xFFFFFFFF;
  Bytes fhandle;
  std::vector<uint32_t> flavors;
};

// Sends MNT with the given version and decodes the status, then, on status 0 only, the handle and
// the flavor list. remaining() == 0 checks that nothing trails the body.
MntResult mnt(Harness& h, const Bytes& args, uint32_t vers = 3) {
  auto reply = h.mount(MOUNTPROC3_MNT, args, vers);
  EXPECT_TRUE(reply);
  MntResult out;
  if (!reply) return out;
  ReplyReader r(*reply);
  EXPECT_TRUE(r.success_header());
  out.status = r.u32();
  if (out.status == 0) {
    out.fhandle = r.opaque();
    out.flavors = r.get<std::vector<uint32_t>>();
  }
  EXPECT_EQ(r.remaining(), 0u);
  return out;
}

TEST(Mount, MntAnswersHandlesAndNoent) {
  Harness h;
  fileid3 dir = h.fs->add_dir(MemFs::kRootId, "a");
  fileid3 b = h.fs->add_dir(dir, "b");
  fileid3 img = h.fs->add_file(MemFs::kRootId, "disk.img");
  struct Case {
    std::string_view path;
    uint32_t status;
    fileid3 id;
  };
  // Status 2 marks every path that cannot be resolved, whether absent, empty or relative. A
  // successful handle must equal the harness's own handle for the expected id.
  const Case cases[] = {
      {"/", 0, MemFs::kRootId}, {"/disk.img", 0, img}, {"//a/b//", 0, b},
      {"/nothing", 2, 0},       {"", 2, 0},           {"disk.img", 2, 0},
  };
  for (const Case& c : cases) {
    MntResult m = mnt(h, path_arg(c.path));
    EXPECT_EQ(m.status, c.status) << c.path;
    if (c.status == 0) {
      EXPECT_EQ(m.fhandle, h.fh(c.id).data) << c.path;
      EXPECT_EQ(m.flavors, (std::vector<uint32_t>{0, 1}));
    }
  }
  // MNT itself turns the undecodable path into status 2 rather than failing the call.
  const Bytes invalid_utf8 = {'/', 0xC3, 0x28};
  EXPECT_EQ(mnt(h, encode(invalid_utf8)).status, 2u);
}

TEST(Mount, MntHidesTheFileSystemStatus) {
  Harness h;
  // Every lookup fails with NFS3ERR_IO, yet MNT answers 2, so the file system's own status is not
  // forwarded.
  h.fs->fail(FsOp::lookup, nfsstat3::NFS3ERR_IO);
  h.fs->add_file(MemFs::kRootId, "f");
  EXPECT_EQ(mnt(h, path_arg("/f")).status, 2u);
}

TEST(Mount, EveryVersionIsServedAsThree) {
  Harness h;
  // Versions 1, 2 and 4 are answered exactly like 3, never with a version mismatch.
  for (uint32_t vers : {1u, 2u, 3u, 4u}) {
    MntResult m = mnt(h, path_arg("/"), vers);
    EXPECT_EQ(m.status, 0u) << vers;
  }
}

TEST(Mount, MalformedPathIsAnError) {
  Harness h;
  // A length word of 40 followed by only four bytes cannot be decoded, so no reply is produced.
  // UMNT with an empty body fails the same way.
  EXPECT_FALSE(h.mount(MOUNTPROC3_MNT, encode(uint32_t{40}, uint32_t{0})));
  EXPECT_FALSE(h.mount(MOUNTPROC3_UMNT, {}));
}

TEST(Mount, UmntAndUmntallAnswerOkInTwentyEightBytes) {
  Harness h;
  for (uint32_t proc : {MOUNTPROC3_UMNT, MOUNTPROC3_UMNTALL}) {
    auto reply = h.mount(proc, path_arg("/"));
    ASSERT_TRUE(reply);
    // The NULL reply below is 24 bytes, so 28 leaves room for exactly one status word after the
    // header.
    EXPECT_EQ(reply->size(), 28u);
    ReplyReader r(*reply);
    EXPECT_TRUE(r.success_header());
    EXPECT_EQ(r.u32(), 0u);
  }
}

TEST(Mount, ExportListsTheSlash) {
  Harness h;
  auto reply = h.mount(MOUNTPROC3_EXPORT, {});
  ASSERT_TRUE(reply);
  // The 20 bytes after the first 24 are compared whole, so any change to the export entry layout
  // shows up here.
  ASSERT_EQ(reply->size(), 44u);
  const Bytes tail(reply->begin() + 24, reply->end());
  EXPECT_EQ(tail, (Bytes{0, 0, 0, 1, 0, 0, 0, 1, '/', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Mount, NullAndUnservedProcedures) {
  Harness h;
  auto null_reply = h.mount(MOUNTPROC3_NULL, {});
  ASSERT_TRUE(null_reply);
  EXPECT_EQ(null_reply->size(), 24u);
  // DUMP has a constant but is not served; it and unknown numbers all get PROC_UNAVAIL.
  for (uint32_t proc : {MOUNTPROC3_DUMP, 6u, 100u}) {
    auto reply = h.mount(proc, {});
    ASSERT_TRUE(reply);
    ReplyReader r(*reply);
    EXPECT_EQ(r.accept_stat(), 3u) << proc;  // PROC_UNAVAIL
  }
}

TEST(Mount, EventsWhenAChannelIsInstalled) {
  boost::asio::io_context io;  // outlives the channel the harness holds
  Harness h;
  // A capacity of 8 holds all three events without any receiver waiting.
  h.mount_events = std::make_shared<MountEventChannel>(io, 8);
  ASSERT_EQ(mnt(h, path_arg("/")).status, 0u);
  ASSERT_TRUE(h.mount(MOUNTPROC3_UMNT, path_arg("/")));
  ASSERT_TRUE(h.mount(MOUNTPROC3_UMNTALL, {}));
  std::vector<bool> seen;
  for (int i = 0; i < 3; ++i) {
    // try_receive takes only what is already queued, so the loop reads the events in send order:
    // MNT sends true, UMNT and UMNTALL send false.
    h.mount_events->try_receive([&](boost::system::error_code, bool v) { seen.push_back(v); });
  }
  EXPECT_EQ(seen, (std::vector<bool>{true, false, false}));
  // A closed channel does not fail the call.
  h.mount_events->close();
  EXPECT_EQ(mnt(h, path_arg("/")).status, 0u);
}

}  // namespace
}  // namespace quillport
