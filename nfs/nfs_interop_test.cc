// The server driven by libnfs, an independent NFSv3 client: its tools
// (nfs-cat, nfs-ls, nfs-cp) and its library.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "nfs/testing/harness.h"
#include "nfs/testing/libnfs_client.h"
#include "nfs/testing/rpc_client.h"
#include "nfs/testing/server.h"
#include "util/testing/temp_dir.h"
#include "util/read_file.h"

namespace quillport {
namespace {

using testing::Bytes;
using testing::encode;
using testing::FsOp;
using testing::LibnfsMount;
using testing::MemFs;
using testing::RawRpcClient;
using testing::ReplyReader;
using testing::run_command;
using testing::TestServer;

// Each 64-bit draw supplies 8 bytes, low byte first. When size is not a multiple of 8, the last
// draw is cut short: a size of 5 uses only the low 5 bytes of one draw.
Bytes pattern(size_t size, uint32_t seed) {
  Bytes out(size);
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  return out;
}

// Wraps the argument in single quotes so the shell passes the URL or path as one word.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Each test gets a fresh MemFs and server. The ASSERT in SetUp ends the test if the server did not
// start.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_ = std::make_shared<MemFs>();
    server_ = std::make_unique<TestServer>(fs_);
    ASSERT_TRUE(server_->ok()) << server_->error();
  }
  std::shared_ptr<MemFs> fs_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(Interop, NfsCatReturnsA64MiBFileByteForByte) {
  // 64 << 20 is 67108864 bytes, all of which must come through nfs-cat.
  const Bytes content = pattern(64 << 20, 1);
  fs_->add_file(MemFs::kRootId, "big.bin", content);
  auto r = run_command("nfs-cat " + quoted(server_->url("/big.bin")));
  ASSERT_EQ(r.exit_status, 0);
  ASSERT_EQ(r.out.size(), content.size());
  EXPECT_TRUE(r.out == content);
}

TEST_F(Interop, NonOwnerCannotOpenARootFileForWriting) {
  // The file is owned by uid 0 and gid 0 with mode 0644, so a client with uid and gid 1000 falls
  // under the other bits, r--: it may read but not write.
  fileid3 f = fs_->add_file(MemFs::kRootId, "root.txt", Bytes{'h', 'i'}, 0644, 0, 0);
  LibnfsMount m(server_->url("/", "&uid=1000&gid=1000"));
  ASSERT_TRUE(m.ok()) << m.error();
  nfsfh* fh = nullptr;
  EXPECT_NE(nfs_open(m.get(), "/root.txt", O_WRONLY, &fh), 0);
  // Reading is allowed by the other bits.
  ASSERT_EQ(nfs_open(m.get(), "/root.txt", O_RDONLY, &fh), 0) << m.error();
  char buf[8];
  // The buffer holds 8 bytes but the file has only 2, so the read returns 2.
  EXPECT_EQ(nfs_pread(m.get(), fh, 0, sizeof buf, buf), 2);
  nfs_close(m.get(), fh);
  EXPECT_EQ(fs_->calls(FsOp::write), 0u);
  EXPECT_EQ(*fs_->contents(f), (Bytes{'h', 'i'}));
}

// A raw READ asks for 0xFFFFFFFF bytes of a 3 MiB file. The server answers with kMaxReadCount
// bytes and eof false, so the test expects that cap to be below 3 MiB.
TEST_F(Interop, ReadOfFourGiBGetsAShortReadAndServingGoesOn) {
  fileid3 f = fs_->add_file(MemFs::kRootId, "f", pattern(3 << 20, 2));
  RawRpcClient client(server_->port());
  ASSERT_TRUE(client.connected());
  const auto cred = testing::unix_auth(0, 0);
  auto reply = client.call(1, NFS_PROGRAM, 3, static_cast<uint32_t>(NFSProgram::NFSPROC3_READ),
                           encode(fs_->id_to_fh(f), uint64_t{0}, uint32_t{0xFFFFFFFF}), cred);
  ASSERT_TRUE(reply);
  ReplyReader r(*reply);
  ASSERT_TRUE(r.success_header(1));
  ASSERT_EQ(r.status(), nfsstat3::NFS3_OK);
  // The attributes are skipped to reach the count, eof and data.
  r.get<post_op_attr>();
  EXPECT_EQ(r.u32(), kMaxReadCount);
  EXPECT_FALSE(r.get<bool>());
  EXPECT_EQ(r.opaque().size(), kMaxReadCount);
  // The same connection, and a new one, go on being served.
  auto again = client.call(2, NFS_PROGRAM, 3, 0, {}, cred);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 24u);
  auto r2 = run_command("nfs-cat " + quoted(server_->url("/f")) + " | wc -c");
  EXPECT_EQ(r2.exit_status, 0);
  // wc -c prints the byte count, which must equal 3 << 20, that is 3145728.
  EXPECT_EQ(std::atoll(reinterpret_cast<const char*>(std::string(r2.out.begin(), r2.out.end()).c_str())),
            3 << 20);
}

// A client whose connection broke reconnects from the same port and sends a
// call again whose reply it lost. A call that changes something is answered
// with the reply it got, not run again (a second CREATE would find the name
// taken, a second REMOVE would find it gone); one that changes nothing runs
// again.
TEST_F(Interop, ACallSentAgainAfterAReconnectFromTheSamePortIsAnsweredAgain) {
  const fileid3 file = fs_->add_file(MemFs::kRootId, "file", pattern(5000, 3));
  fs_->add_file(MemFs::kRootId, "doomed", {});
  const nfs_fh3 root = fs_->id_to_fh(MemFs::kRootId);
  const nfs_fh3 fh = fs_->id_to_fh(file);
  // Each case sends the same xid twice. runs is 1 for calls that change something, because the
  // second send gets the saved reply, and 2 for calls that change nothing, because they run again.
  const auto P = [](NFSProgram p) { return static_cast<uint32_t>(p); };
  struct Case {
    const char* name;
    uint32_t proc;
    Bytes args;
    FsOp op;
    uint64_t runs;  // how often `op` runs for the two sends
  } cases[] = {
      {"CREATE", P(NFSProgram::NFSPROC3_CREATE),
       encode(diropargs3{root, nfsstring::from("new")}, uint32_t{1}, sattr3{}), FsOp::create, 1},
      {"REMOVE", P(NFSProgram::NFSPROC3_REMOVE), encode(diropargs3{root, nfsstring::from("doomed")}),
       FsOp::remove, 1},
      {"WRITE", P(NFSProgram::NFSPROC3_WRITE),
       encode(fh, uint64_t{100}, uint32_t{3}, uint32_t{0}, Bytes{1, 2, 3}), FsOp::write, 1},
      {"GETATTR", P(NFSProgram::NFSPROC3_GETATTR), encode(fh), FsOp::getattr, 2},
      {"READ", P(NFSProgram::NFSPROC3_READ), encode(fh, uint64_t{0}, uint32_t{64}), FsOp::read, 2},
  };
  const auto cred = testing::unix_auth(0, 0);
  // xid is increased before each case, so the five cases use xids 501 to 505 and none collides
  // with another.
  uint32_t xid = 500;
  for (const Case& c : cases) {
    ++xid;
    std::optional<Bytes> first;
    uint16_t port = 0;
    const uint64_t before = fs_->calls(c.op);
    {
      // FromPort{} lets the system pick a local port. That port is recorded so that the second
      // client can bind to it and resend from the same address and port.
      RawRpcClient client(server_->port(), RawRpcClient::FromPort{});
      ASSERT_TRUE(client.connected()) << c.name;
      port = client.local_port();
      first = client.call(xid, NFS_PROGRAM, 3, c.proc, c.args, cred);
      ASSERT_TRUE(first) << c.name;
      ReplyReader r(*first);
      ASSERT_TRUE(r.success_header(xid)) << c.name;
      ASSERT_EQ(r.status(), nfsstat3::NFS3_OK) << c.name;
    }  // the connection breaks
    RawRpcClient again(server_->port(), RawRpcClient::FromPort{port});
    ASSERT_TRUE(again.connected()) << c.name;
    ASSERT_EQ(again.local_port(), port);
    auto second = again.call(xid, NFS_PROGRAM, 3, c.proc, c.args, cred);
    ASSERT_TRUE(second) << c.name << ": no answer";
    // The answer to the resent call must be byte for byte the same as the first reply.
    EXPECT_EQ(*second, *first) << c.name;
    EXPECT_EQ(fs_->calls(c.op) - before, c.runs) << c.name;
  }
}

// Calls that change nothing are forgotten once answered: a flood of them
// leaves nothing behind in the duplicate filter.
TEST_F(Interop, AFloodOfSmallCallsLeavesNothingInTheDuplicateFilter) {
  const nfs_fh3 fh = fs_->id_to_fh(fs_->add_file(MemFs::kRootId, "file", {}));
  const Bytes args = encode(fh);
  const auto cred = testing::unix_auth(0, 0);
  RawRpcClient client(server_->port());
  ASSERT_TRUE(client.connected());
  // 10000 GETATTRs with xids 1 to 10000 on one connection. Each is answered before the next is
  // sent, so by the end nothing should remain tracked.
  constexpr uint32_t kCalls = 10000;
  for (uint32_t xid = 1; xid <= kCalls; ++xid) {
    auto reply = client.call(xid, NFS_PROGRAM, 3, static_cast<uint32_t>(NFSProgram::NFSPROC3_GETATTR),
                             args, cred);
    ASSERT_TRUE(reply) << xid;
  }
  EXPECT_EQ(server_->listener().tracker()->size(), 0u);
}

TEST_F(Interop, NfsLsRecursiveListsEveryNameOnce) {
  fileid3 big = fs_->add_dir(MemFs::kRootId, "big");
  std::map<std::string, int> expected;
  // expected maps each of the 5000 names to the number of times it appears in the output, and
  // every name starts at 0.
  for (int i = 0; i < 5000; ++i) {
    std::string name = "file-" + std::to_string(i) + "-with-a-longer-name";
    fs_->add_file(big, name);
    expected[name] = 0;
  }
  fileid3 sub = fs_->add_dir(big, "sub");
  fs_->add_file(sub, "deep.txt");
  auto r = run_command("nfs-ls -R " + quoted(server_->url("/big")));
  ASSERT_EQ(r.exit_status, 0);
  std::istringstream lines(std::string(r.out.begin(), r.out.end()));
  std::string line;
  int deep = 0;
  while (std::getline(lines, line)) {
    // The last component is taken after the last space or slash. If the line has neither,
    // find_last_of gives npos, and npos + 1 wraps to 0, so the whole line is used.
    std::string last = line.substr(line.find_last_of(" /") + 1);
    if (auto it = expected.find(last); it != expected.end()) it->second++;
    if (last == "deep.txt") deep++;
  }
  // Every name must appear exactly once, so a missing name and a name listed twice both fail.
  for (const auto& [name, seen] : expected) ASSERT_EQ(seen, 1) << name;
  EXPECT_EQ(deep, 1);
}

TEST_F(Interop, NfsCpCopiesInAndOutByteForByte) {
  namespace fsys = std::filesystem;
  const orvolan::testing::TempDir temp("qp-nfs-cp");
  const fsys::path& dir = temp.path();
  // (5 << 20) + 123 is 5243003 bytes, so the copy does not end on a power-of-two boundary.
  const Bytes content = pattern((5 << 20) + 123, 3);
  {
    // The inner scope closes the ofstream so the file is complete before nfs-cp reads it.
    std::ofstream out(dir / "in.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  auto in = run_command("nfs-cp " + quoted((dir / "in.bin").string()) + " " +
                        quoted(server_->url("/copied.bin")));
  ASSERT_EQ(in.exit_status, 0);
  auto id = fs_->find(MemFs::kRootId, "copied.bin");
  ASSERT_TRUE(id);
  EXPECT_TRUE(*fs_->contents(*id) == content);

  auto out = run_command("nfs-cp " + quoted(server_->url("/copied.bin")) + " " +
                         quoted((dir / "out.bin").string()));
  ASSERT_EQ(out.exit_status, 0);
  const std::string back = orvolan::read_file((dir / "out.bin").string());
  const Bytes got(back.begin(), back.end());
  EXPECT_TRUE(got == content);
}

TEST_F(Interop, GuardedCreateOfAnExistingNameIsExist) {
  fs_->add_file(MemFs::kRootId, "taken");
  LibnfsMount m(server_->url("/"));
  ASSERT_TRUE(m.ok()) << m.error();
  const Bytes root = fs_->id_to_fh(MemFs::kRootId).data;
  // libnfs_guarded_create returns the server's nfsstat3 as an int, so an existing name gives
  // NFS3ERR_EXIST and a fresh name gives NFS3_OK.
  EXPECT_EQ(testing::libnfs_guarded_create(m, root, "taken"),
            static_cast<int>(nfsstat3::NFS3ERR_EXIST));
  EXPECT_EQ(testing::libnfs_guarded_create(m, root, "fresh"), static_cast<int>(nfsstat3::NFS3_OK));
  EXPECT_TRUE(fs_->find(MemFs::kRootId, "fresh"));
}

// Portmap discovery needs the server on port 111, so this runs in a network
// namespace of its own: the test starts itself again under `unshare -n`.
TEST(InteropPortmap, DiscoveryWithoutPortOptionsOnPort111) {
  // Only the child run sets QP_IN_NETNS. The parent first checks that unshare -n works and skips
  // otherwise, then reruns this binary filtered to this one test inside a new network namespace
  // with loopback up. The child's exit status decides the result, and its output is shown on
  // failure.
  if (std::getenv("QP_IN_NETNS") == nullptr) {
    if (run_command("unshare -n true 2>/dev/null").exit_status != 0) {
      GTEST_SKIP() << "unshare -n is not possible here; portmap discovery on port 111 not tested";
    }
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    auto r = run_command(
        "unshare -n sh -c 'ip link set lo up && QP_IN_NETNS=1 exec " + self +
        " --gtest_filter=InteropPortmap.DiscoveryWithoutPortOptionsOnPort111' 2>&1");
    EXPECT_EQ(r.exit_status, 0) << std::string(r.out.begin(), r.out.end());
    return;
  }
  auto fs = std::make_shared<MemFs>();
  const Bytes content = pattern(300000, 4);
  fs->add_file(MemFs::kRootId, "found.bin", content);
  // Inside the private namespace, binding port 111 does not collide with a portmapper on the host.
  TestServer server(fs, "127.0.0.1:111");
  ASSERT_TRUE(server.ok()) << server.error();
  // The URL names no port, so libnfs must ask portmap on 111. The path_to_id count shows the
  // server then resolved the path.
  auto r = run_command("nfs-cat nfs://127.0.0.1//found.bin");
  ASSERT_EQ(r.exit_status, 0);
  EXPECT_TRUE(r.out == content);
  EXPECT_GE(fs->calls(FsOp::path_to_id), 1u);
}

}  // namespace
}  // namespace quillport
