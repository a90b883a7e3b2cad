// Dispatcher, permission check, write gate and the attribute procedures.
#include "nfs/nfs_handlers.h"

#include <functional>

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
using testing::unix_auth;

// Converts an NFSProgram enumerator to the uint32_t procedure number that h.nfs expects.
constexpr auto P = [](NFSProgram p) { return static_cast<uint32_t>(p); };

// Returns NFS3ERR_SERVERFAULT when there is no reply, after the expectation has failed, so a
// comparison with any expected status also fails. Otherwise it checks the header and returns the
// status, leaving the body unread.
nfsstat3 status_of(const IoResult<Bytes>& reply) {
  EXPECT_TRUE(reply);
  if (!reply) return nfsstat3::NFS3ERR_SERVERFAULT;
  ReplyReader r(*reply);
  EXPECT_TRUE(r.success_header());
  return r.status();
}

// The third argument to h.nfs is the program version. Asking for version 2 gets accept_stat 2,
// followed by the lowest and highest supported versions, both 3, and nothing else.
TEST(NfsDispatch, WrongVersionIsProgMismatchThreeToThree) {
  Harness h;
  auto reply = h.nfs(P(NFSProgram::NFSPROC3_GETATTR), {}, 2);
  ASSERT_TRUE(reply);
  ReplyReader r(*reply);
  EXPECT_EQ(r.accept_stat(), 2u);
  EXPECT_EQ(r.u32(), 3u);
  EXPECT_EQ(r.u32(), 3u);
  EXPECT_EQ(r.remaining(), 0u);
}

// Procedures 11 and 15 have names in the enum, but they are answered with accept_stat 3 just like
// 22 and 4000, which to_string reports as "INVALID". Nothing follows the accept_stat.
TEST(NfsDispatch, UnservedProceduresAreProcUnavail) {
  EXPECT_EQ(to_string(to_nfs_program(11)), "NFSPROC3_MKNOD");
  EXPECT_EQ(to_string(to_nfs_program(15)), "NFSPROC3_LINK");
  EXPECT_EQ(to_string(to_nfs_program(22)), "INVALID");
  EXPECT_EQ(to_string(to_nfs_program(4000)), "INVALID");
  Harness h;
  for (uint32_t proc : {11u, 15u, 22u, 4000u}) {
    auto reply = h.nfs(proc, {});
    ASSERT_TRUE(reply);
    ReplyReader r(*reply);
    EXPECT_EQ(r.accept_stat(), 3u) << proc;
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(NfsDispatch, NullIgnoresItsArgumentsAndAnswersTheHeaderAlone) {
  Harness h;
  // Thirteen junk bytes are ignored. The 24-byte reply is the header with no body.
  auto reply = h.nfs(P(NFSProgram::NFSPROC3_NULL), Bytes(13, 0xAB));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 24u);
}

TEST(NfsDispatch, MalformedArgumentsAreAnErrorWithoutReply) {
  Harness h;
  // A lone u32 where a handle is expected, and a READ cut off after its handle, both give an error
  // result instead of a reply.
  EXPECT_FALSE(h.nfs(P(NFSProgram::NFSPROC3_GETATTR), encode(uint32_t{8})));
  EXPECT_FALSE(h.nfs(P(NFSProgram::NFSPROC3_READ), encode(h.fh(MemFs::kRootId))));
}

// The successful reply carries exactly the fattr3 the filesystem holds. Both failures below are 28
// bytes, which is the 24-byte header plus the 4-byte status with no attributes after it.
TEST(Getattr, AnswersAttributesOrTheStatusAlone) {
  Harness h;
  fileid3 f = h.fs->add_file(MemFs::kRootId, "f", Bytes(10, 1));
  {
    ReplyReader r(*h.nfs(P(NFSProgram::NFSPROC3_GETATTR), encode(h.fh(f))));
    ASSERT_TRUE(r.success_header());
    EXPECT_EQ(r.status(), nfsstat3::NFS3_OK);
    EXPECT_EQ(r.get<fattr3>(), *h.fs->attributes(f));
    EXPECT_EQ(r.remaining(), 0u);
  }
  {
    nfs_fh3 bad{Bytes(3, 0)};
    auto reply = h.nfs(P(NFSProgram::NFSPROC3_GETATTR), encode(bad));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 28u);
    ReplyReader r(*reply);
    ASSERT_TRUE(r.success_header());
    EXPECT_EQ(r.status(), nfsstat3::NFS3ERR_BADHANDLE);
  }
  // From here on, getattr fails with NFS3ERR_IO. GETATTR passes that status on with the same
  // 28-byte reply as a rejected handle.
  h.fs->fail(FsOp::getattr, nfsstat3::NFS3ERR_IO);
  auto reply = h.nfs(P(NFSProgram::NFSPROC3_GETATTR), encode(h.fh(f)));
  EXPECT_EQ(status_of(reply), nfsstat3::NFS3ERR_IO);
  EXPECT_EQ(reply->size(), 28u);
}

// ---- permission check -----------------------------------------------------

enum class Caller { Root, Owner, Group, AuxGroup, Other, NoCredentials };
// Lists every Caller so that the permission loops cover each class.
constexpr Caller kCallers[] = {Caller::Root,     Caller::Owner, Caller::Group,
                               Caller::AuxGroup, Caller::Other, Caller::NoCredentials};
// These own the test tree. The other callers use uid 2000 and gids 5 and 7, which never match
// them.
constexpr uid3 kOwner = 1000;
constexpr gid3 kGroup = 100;

const char* name(Caller c) {
  switch (c) {
    case Caller::Root: return "uid 0";
    case Caller::Owner: return "owner";
    case Caller::Group: return "group";
    case Caller::AuxGroup: return "auxiliary gid";
    case Caller::Other: return "other";
    case Caller::NoCredentials: return "no credentials";
  }
  return "?";
}

// Group matches through its primary gid. AuxGroup matches kGroup only through its list of extra
// gids, {7, kGroup}. Other's list holds just 7, so it never matches. NoCredentials sends no
// auth_unix at all.
std::optional<auth_unix> credentials(Caller c) {
  switch (c) {
    case Caller::Root: return unix_auth(0, 0);
    case Caller::Owner: return unix_auth(kOwner, 5);
    case Caller::Group: return unix_auth(2000, kGroup);
    case Caller::AuxGroup: return unix_auth(2000, 5, {7, kGroup});
    case Caller::Other: return unix_auth(2000, 5, {7});
    case Caller::NoCredentials: return std::nullopt;
  }
  return std::nullopt;
}

// Where the caller's bits sit in a mode.
int shift(Caller c) {
  // Root, Other and NoCredentials all fall to 0. The test grants NoCredentials with mode 07, so a
  // caller without credentials is judged by the other bits. Root's shift is unused because Root is
  // tested only with mode 0.
  switch (c) {
    case Caller::Owner: return 6;
    case Caller::Group:
    case Caller::AuxGroup: return 3;
    default: return 0;
  }
}

// A directory "d" owned by kOwner:kGroup holding a file "victim" (also
// theirs) and an empty directory "victimdir".
struct Tree {
  fileid3 dir;
  fileid3 file;
  fileid3 subdir;
};

// Creates d and victimdir with mode 0777, and victim with mode 0666 and 64 bytes, all owned by
// kOwner:kGroup. The permission tests then overwrite the mode of the one object each case
// examines.
Tree make_tree(Harness& h) {
  Tree t;
  t.dir = h.fs->add_dir(MemFs::kRootId, "d", 0777, kOwner, kGroup);
  t.file = h.fs->add_file(t.dir, "victim", Bytes(64, 7), 0666, kOwner, kGroup);
  t.subdir = h.fs->add_dir(t.dir, "victimdir", 0777, kOwner, kGroup);
  return t;
}

filename3 fname(std::string_view s) { return nfsstring::from(s); }

struct ProcCase {
  const char* name;
  NFSProgram proc;
  bool on_dir;    // the mode under test is the directory's, else the file's
  uint32_t need;  // kPerm* bits
  FsOp op;        // the operation that must not run when refused
  // A builder rather than fixed bytes, because handles exist only after make_tree has filled the
  // harness.
  std::function<Bytes(Harness&, const Tree&)> args;
};

const std::vector<ProcCase>& proc_cases() {
  // A function-local static, built once on first use. RMDIR is listed against FsOp::remove, the
  // same operation REMOVE uses.
  static const std::vector<ProcCase> cases = {
      {"READ", NFSProgram::NFSPROC3_READ, false, kPermRead, FsOp::read,
       [](Harness& h, const Tree& t) { return encode(h.fh(t.file), uint64_t{0}, uint32_t{16}); }},
      {"WRITE", NFSProgram::NFSPROC3_WRITE, false, kPermWrite, FsOp::write,
       [](Harness& h, const Tree& t) {
         return encode(h.fh(t.file), uint64_t{0}, uint32_t{4}, uint32_t{0}, Bytes{1, 2, 3, 4});
       }},
      {"COMMIT", NFSProgram::NFSPROC3_COMMIT, false, kPermWrite, FsOp::commit,
       [](Harness& h, const Tree& t) { return encode(h.fh(t.file), uint64_t{0}, uint32_t{0}); }},
      {"LOOKUP", NFSProgram::NFSPROC3_LOOKUP, true, kPermExec, FsOp::lookup,
       [](Harness& h, const Tree& t) { return encode(diropargs3{h.fh(t.dir), fname("victim")}); }},
      {"READDIR", NFSProgram::NFSPROC3_READDIR, true, kPermRead, FsOp::readdir,
       [](Harness& h, const Tree& t) {
         return encode(h.fh(t.dir), uint64_t{0}, cookieverf3{}, uint32_t{4096});
       }},
      {"READDIRPLUS", NFSProgram::NFSPROC3_READDIRPLUS, true, kPermRead, FsOp::readdir,
       [](Harness& h, const Tree& t) {
         return encode(h.fh(t.dir), uint64_t{0}, cookieverf3{}, uint32_t{4096}, uint32_t{8192});
       }},
      {"CREATE", NFSProgram::NFSPROC3_CREATE, true, kPermWrite | kPermExec, FsOp::create,
       [](Harness& h, const Tree& t) {
         return encode(diropargs3{h.fh(t.dir), fname("new")}, uint32_t{0}, sattr3{});
       }},
      {"MKDIR", NFSProgram::NFSPROC3_MKDIR, true, kPermWrite | kPermExec, FsOp::mkdir,
       [](Harness& h, const Tree& t) { return encode(diropargs3{h.fh(t.dir), fname("new")}, sattr3{}); }},
      {"SYMLINK", NFSProgram::NFSPROC3_SYMLINK, true, kPermWrite | kPermExec, FsOp::symlink,
       [](Harness& h, const Tree& t) {
         return encode(diropargs3{h.fh(t.dir), fname("new")}, sattr3{}, fname("victim"));
       }},
      {"REMOVE", NFSProgram::NFSPROC3_REMOVE, true, kPermWrite | kPermExec, FsOp::remove,
       [](Harness& h, const Tree& t) { return encode(diropargs3{h.fh(t.dir), fname("victim")}); }},
      {"RMDIR", NFSProgram::NFSPROC3_RMDIR, true, kPermWrite | kPermExec, FsOp::remove,
       [](Harness& h, const Tree& t) { return encode(diropargs3{h.fh(t.dir), fname("victimdir")}); }},
      {"RENAME", NFSProgram::NFSPROC3_RENAME, true, kPermWrite | kPermExec, FsOp::rename,
       [](Harness& h, const Tree& t) {
         return encode(diropargs3{h.fh(t.dir), fname("victim")},
                       diropargs3{h.fh(t.dir), fname("renamed")});
       }},
  };
  return cases;
}

void set_mode(Harness& h, fileid3 id, mode3 mode) {
  // Reads all attributes and writes them back with only the mode changed, so owner, group and size
  // stay as make_tree set them.
  fattr3 a = *h.fs->attributes(id);
  a.mode = mode;
  h.fs->set_attributes(id, a);
}

// SETATTR is judged by ownership, not by mode: see SetattrOwnershipRules.
TEST(Permission, EachCallerClassAgainstEachProcedure) {
  for (const ProcCase& pc : proc_cases()) {
    for (Caller caller : kCallers) {
      // Granted: the caller's class holds every bit, the other classes none
      // (uid 0 passes with mode 0).
      // Refused: the caller's class lacks the needed bits while the other
      // classes hold everything, so the wrong class's bits would let it in.
      for (bool grant : {true, false}) {
        // uid 0 passes regardless of mode, so Root has no refused case.
        if (caller == Caller::Root && !grant) continue;
        Harness h;
        h.auth = credentials(caller);
        Tree t = make_tree(h);
        // For example, Group granted gets 7<<3 = 070, which holds nothing for owner or other.
        // Refused clears only the needed bits in the caller's class and leaves every other bit
        // set.
        mode3 mode = caller == Caller::Root ? 0
                     : grant               ? (7u << shift(caller))
                                           : (0777u & ~(pc.need << shift(caller)));
        set_mode(h, pc.on_dir ? t.dir : t.file, mode);
        // reset_calls clears the counts from make_tree and set_mode, so the zero-call check counts
        // only what the handler did.
        h.fs->reset_calls();
        auto reply = h.nfs(P(pc.proc), pc.args(h, t));
        nfsstat3 s = status_of(reply);
        // The trace is in effect for the expectations that follow it, which are the ones below
        // that judge this call.
        SCOPED_TRACE(fmt::format("{} by {} with mode {:o}", pc.name, name(caller), mode));
        if (grant) {
          EXPECT_EQ(s, nfsstat3::NFS3_OK);
          EXPECT_GE(h.fs->calls(pc.op), 1u);
        } else {
          EXPECT_EQ(s, nfsstat3::NFS3ERR_ACCES);
          EXPECT_EQ(h.fs->calls(pc.op), 0u);
        }
      }
    }
  }
}

// The caller is Other and both directories start at 0777. Dropping one directory to 0775 removes
// other's write bit. Either way the rename is refused, both wccs are empty, and rename never runs.
TEST(Permission, RenameNeedsWriteAndSearchOnBothDirectories) {
  for (bool refuse_target : {false, true}) {
    Harness h;
    h.auth = credentials(Caller::Other);
    fileid3 from = h.fs->add_dir(MemFs::kRootId, "from", 0777);
    fileid3 to = h.fs->add_dir(MemFs::kRootId, "to", 0777);
    h.fs->add_file(from, "x");
    set_mode(h, refuse_target ? to : from, 0775);
    auto reply = h.nfs(P(NFSProgram::NFSPROC3_RENAME),
                       encode(diropargs3{h.fh(from), fname("x")}, diropargs3{h.fh(to), fname("y")}));
    ASSERT_TRUE(reply);
    ReplyReader r(*reply);
    ASSERT_TRUE(r.success_header());
    EXPECT_EQ(r.status(), nfsstat3::NFS3ERR_ACCES);
    EXPECT_EQ(r.get<wcc_data>(), wcc_data{});
    EXPECT_EQ(r.get<wcc_data>(), wcc_data{});
    EXPECT_EQ(h.fs->calls(FsOp::rename), 0u);
  }
}

// No credentials, and both the file and the link have mode 0, yet these procedures all answer
// NFS3_OK. ACCESS asks for the full mask 0x3F here.
TEST(Permission, ProceduresThatNeedNothing) {
  Harness h;
  h.auth = std::nullopt;
  fileid3 f = h.fs->add_file(MemFs::kRootId, "f", {}, 0);
  fileid3 l = h.fs->add_symlink(MemFs::kRootId, "l", "f");
  set_mode(h, l, 0);
  for (NFSProgram p : {NFSProgram::NFSPROC3_GETATTR, NFSProgram::NFSPROC3_FSSTAT,
                       NFSProgram::NFSPROC3_FSINFO, NFSProgram::NFSPROC3_PATHCONF}) {
    EXPECT_EQ(status_of(h.nfs(P(p), encode(h.fh(f)))), nfsstat3::NFS3_OK) << to_string(p);
  }
  EXPECT_EQ(status_of(h.nfs(P(NFSProgram::NFSPROC3_ACCESS), encode(h.fh(f), uint32_t{0x3F}))),
            nfsstat3::NFS3_OK);
  EXPECT_EQ(status_of(h.nfs(P(NFSProgram::NFSPROC3_READLINK), encode(h.fh(l)))),
            nfsstat3::NFS3_OK);
}

// SETATTR is judged by ownership. The owner may change the mode even on a mode-0 file, while
// group, other and no credentials are refused even at 0777. A size change also needs the owner's
// write bit: 0577 lacks it and 0200 has it. The owner may set the uid only to its own, and the gid
// only to 5, its credential gid. uid 0 passes every case.
TEST(Permission, SetattrOwnershipRules) {
  struct Case {
    const char* what;
    Caller caller;
    mode3 mode;
    std::function<void(sattr3&)> change;
    nfsstat3 expected;
  };
  const Case cases[] = {
      {"owner sets mode on a mode-0 file", Caller::Owner, 0, [](sattr3& s) { s.mode = 0600; },
       nfsstat3::NFS3_OK},
      {"group member with all bits", Caller::Group, 0777, [](sattr3& s) { s.mode = 0600; },
       nfsstat3::NFS3ERR_ACCES},
      {"other with all bits", Caller::Other, 0777,
       [](sattr3& s) { s.mtime.how = time_how::SET_TO_SERVER_TIME; }, nfsstat3::NFS3ERR_ACCES},
      {"no credentials", Caller::NoCredentials, 0777, [](sattr3& s) { s.mode = 0600; },
       nfsstat3::NFS3ERR_ACCES},
      {"uid 0 on a mode-0 file", Caller::Root, 0, [](sattr3& s) { s.size = 0; },
       nfsstat3::NFS3_OK},
      {"owner truncates without w", Caller::Owner, 0577, [](sattr3& s) { s.size = 0; },
       nfsstat3::NFS3ERR_ACCES},
      {"owner truncates with w", Caller::Owner, 0200, [](sattr3& s) { s.size = 0; },
       nfsstat3::NFS3_OK},
      {"owner gives the file away", Caller::Owner, 0777, [](sattr3& s) { s.uid = 2000; },
       nfsstat3::NFS3ERR_ACCES},
      {"owner keeps its uid", Caller::Owner, 0777, [](sattr3& s) { s.uid = kOwner; },
       nfsstat3::NFS3_OK},
      {"owner moves to one of its groups", Caller::Owner, 0777, [](sattr3& s) { s.gid = 5; },
       nfsstat3::NFS3_OK},
      {"owner moves to a foreign group", Caller::Owner, 0777, [](sattr3& s) { s.gid = 999; },
       nfsstat3::NFS3ERR_ACCES},
      {"uid 0 chowns", Caller::Root, 0, [](sattr3& s) { s.uid = 2000; }, nfsstat3::NFS3_OK},
  };
  for (const Case& c : cases) {
    Harness h;
    h.auth = credentials(c.caller);
    Tree t = make_tree(h);
    set_mode(h, t.file, c.mode);
    sattr3 s;
    c.change(s);
    h.fs->reset_calls();
    // The trailing false sends no guard. Setattr.GuardComparesCtime sends true followed by a time.
    auto reply = h.nfs(P(NFSProgram::NFSPROC3_SETATTR), encode(h.fh(t.file), s, false));
    EXPECT_EQ(status_of(reply), c.expected) << c.what;
    // Each allowed case calls setattr exactly once, and each refusal calls it never.
    EXPECT_EQ(h.fs->calls(FsOp::setattr), c.expected == nfsstat3::NFS3_OK ? 1u : 0u) << c.what;
  }
}

// When the permission check cannot read the attributes, READ answers that status with an absent
// post_op_attr and nothing after it, and the filesystem read never runs.
TEST(Permission, FailedGetattrIsAnsweredWithItsStatus) {
  Harness h;
  Tree t = make_tree(h);
  h.fs->fail(FsOp::getattr, nfsstat3::NFS3ERR_IO);
  auto reply = h.nfs(P(NFSProgram::NFSPROC3_READ), encode(h.fh(t.file), uint64_t{0}, uint32_t{16}));
  ReplyReader r(*reply);
  ASSERT_TRUE(r.success_header());
  EXPECT_EQ(r.status(), nfsstat3::NFS3ERR_IO);
  EXPECT_EQ(r.get<post_op_attr>(), std::nullopt);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(h.fs->calls(FsOp::read), 0u);
}

// ---- write gate -----------------------------------------------------------

TEST(WriteGate, ReadOnlyExportRefusesChangesUnread) {
  // Each gated procedure gets NFS3ERR_ROFS with an empty wcc, and RENAME gets two. fh_to_id is
  // never called, so the gate acts before the handle is resolved and before the truncated
  // arguments could cause a decode error.
  const NFSProgram gated[] = {NFSProgram::NFSPROC3_WRITE,   NFSProgram::NFSPROC3_SETATTR,
                              NFSProgram::NFSPROC3_CREATE,  NFSProgram::NFSPROC3_MKDIR,
                              NFSProgram::NFSPROC3_SYMLINK, NFSProgram::NFSPROC3_REMOVE,
                              NFSProgram::NFSPROC3_RMDIR,   NFSProgram::NFSPROC3_RENAME};
  for (NFSProgram p : gated) {
    Harness h;
    h.fs->set_capability(FsCapability::ReadOnly);
    // Truncated arguments: never read.
    auto reply = h.nfs(P(p), encode(uint32_t{100}));
    ASSERT_TRUE(reply) << to_string(p);
    ReplyReader r(*reply);
    ASSERT_TRUE(r.success_header());
    EXPECT_EQ(r.status(), nfsstat3::NFS3ERR_ROFS) << to_string(p);
    EXPECT_EQ(r.get<wcc_data>(), wcc_data{});
    if (p == NFSProgram::NFSPROC3_RENAME) {
      EXPECT_EQ(r.get<wcc_data>(), wcc_data{});
    }
    EXPECT_EQ(r.remaining(), 0u) << to_string(p);
    EXPECT_EQ(h.fs->calls(FsOp::fh_to_id), 0u);
  }
}

// READ and COMMIT are outside the write gate, so both still answer NFS3_OK on a read-only export.
TEST(WriteGate, ReadAndCommitAreServedOnAReadOnlyExport) {
  Harness h;
  h.fs->set_capability(FsCapability::ReadOnly);
  fileid3 f = h.fs->add_file(MemFs::kRootId, "f", Bytes{1, 2, 3});
  EXPECT_EQ(status_of(h.nfs(P(NFSProgram::NFSPROC3_READ), encode(h.fh(f), uint64_t{0}, uint32_t{3}))),
            nfsstat3::NFS3_OK);
  EXPECT_EQ(status_of(h.nfs(P(NFSProgram::NFSPROC3_COMMIT), encode(h.fh(f), uint64_t{0}, uint32_t{0}))),
            nfsstat3::NFS3_OK);
}

// ---- SETATTR guard --------------------------------------------------------

TEST(Setattr, GuardComparesCtime) {
  Harness h;
  fileid3 f = h.fs->add_file(MemFs::kRootId, "f", Bytes(10, 1));
  fattr3 a = *h.fs->attributes(f);
  a.ctime = {50, 7};
  a.mtime = {40, 0};
  h.fs->set_attributes(f, a);
  sattr3 s;
  s.mode = 0600;
  struct Case {
    std::optional<nfstime3> guard;
    nfsstat3 expected;
  };
  // The guard must equal the ctime exactly. {50, 8} differs only in nanoseconds, and {40, 0}
  // equals the mtime, so both fail. The failing cases come first, so the mode check at 0644 still
  // sees the file as add_file left it.
  const Case cases[] = {{nfstime3{50, 8}, nfsstat3::NFS3ERR_NOT_SYNC},
                        {nfstime3{40, 0}, nfsstat3::NFS3ERR_NOT_SYNC},  // the mtime
                        {std::nullopt, nfsstat3::NFS3_OK}};
  for (const Case& c : cases) {
    Bytes args = c.guard ? encode(h.fh(f), s, true, *c.guard) : encode(h.fh(f), s, false);
    auto reply = h.nfs(P(NFSProgram::NFSPROC3_SETATTR), args);
    ReplyReader r(*reply);
    ASSERT_TRUE(r.success_header());
    EXPECT_EQ(r.status(), c.expected);
    wcc_data wcc = r.get<wcc_data>();
    if (c.expected == nfsstat3::NFS3_OK) {
      // The pre-op attributes are the size of 10, the mtime {40, 0} and the ctime {50, 7} set
      // above.
      EXPECT_EQ(wcc.before, (wcc_attr{10, {40, 0}, {50, 7}}));
      ASSERT_TRUE(wcc.after);
      EXPECT_EQ(wcc.after->mode, 0600u);
    } else {
      // A guard mismatch leaves the file unchanged and reports no attributes at all, not even the
      // ones from before.
      EXPECT_EQ(wcc, wcc_data{});
      EXPECT_EQ(h.fs->attributes(f)->mode, 0644u);
    }
  }
}

// A setattr refused by the filesystem also answers with both wcc members absent.
TEST(Setattr, FailureOfSetattrCarriesAnEmptyWcc) {
  Harness h;
  fileid3 f = h.fs->add_file(MemFs::kRootId, "f");
  h.fs->fail(FsOp::setattr, nfsstat3::NFS3ERR_PERM);
  ReplyReader r(*h.nfs(P(NFSProgram::NFSPROC3_SETATTR), encode(h.fh(f), sattr3{}, false)));
  ASSERT_TRUE(r.success_header());
  EXPECT_EQ(r.status(), nfsstat3::NFS3ERR_PERM);
  EXPECT_EQ(r.get<wcc_data>(), wcc_data{});
  EXPECT_EQ(r.remaining(), 0u);
}

// ---- ACCESS ---------------------------------------------------------------

TEST(Access, GrantedBits) {
  struct Case {
    const char* what;
    bool dir;
    mode3 mode;
    Caller caller;
    FsCapability cap;
    uint32_t requested;
    uint32_t granted;
  };
  // The requested mask 0x3F sets six bits. A 755 directory gives other 0x23 = 0x20|0x02|0x01. A
  // 644 file gives its owner 0x1D, which is 0x3F without 0x02 and 0x20. A read-only export leaves
  // the owner only 0x3. Bit 0x40 is never granted.
  const Case cases[] = {
      {"dir 755, owner", true, 0755, Caller::Owner, FsCapability::ReadWrite, 0x3F, 0x3F},
      {"dir 755, other", true, 0755, Caller::Other, FsCapability::ReadWrite, 0x3F, 0x23},
      {"dir 755, no credentials", true, 0755, Caller::NoCredentials, FsCapability::ReadWrite,
       0x3F, 0x23},
      {"dir 755, owner, read-only", true, 0755, Caller::Owner, FsCapability::ReadOnly, 0x3F, 0x3},
      {"file 644, owner", false, 0644, Caller::Owner, FsCapability::ReadWrite, 0x3F, 0x1D},
      {"file 644, group", false, 0644, Caller::Group, FsCapability::ReadWrite, 0x3F, 0x1},
      {"file 640, auxiliary gid", false, 0640, Caller::AuxGroup, FsCapability::ReadWrite, 0x3F,
       0x1},
      {"file 644, other asks write", false, 0644, Caller::Other, FsCapability::ReadWrite, 0x0C, 0},
      {"file 000, uid 0", false, 0, Caller::Root, FsCapability::ReadWrite, 0x3F, 0x3F},
      {"unknown bit", false, 0777, Caller::Owner, FsCapability::ReadWrite, 0x40, 0},
  };
  for (const Case& c : cases) {
    Harness h;
    h.auth = credentials(c.caller);
    h.fs->set_capability(c.cap);
    Tree t = make_tree(h);
    fileid3 obj = c.dir ? t.dir : t.file;
    set_mode(h, obj, c.mode);
    ReplyReader r(*h.nfs(P(NFSProgram::NFSPROC3_ACCESS), encode(h.fh(obj), c.requested)));
    ASSERT_TRUE(r.success_header());
    EXPECT_EQ(r.status(), nfsstat3::NFS3_OK);
    EXPECT_TRUE(r.get<post_op_attr>().has_value());
    EXPECT_EQ(r.u32(), c.granted) << c.what;
  }
}

// Without attributes, ACCESS still answers NFS3_OK but grants 0.
TEST(Access, NoAttributesGrantsNothing) {
  Harness h;
  fileid3 f = h.fs->add_file(MemFs::kRootId, "f");
  h.fs->fail(FsOp::getattr, nfsstat3::NFS3ERR_IO);
  ReplyReader r(*h.nfs(P(NFSProgram::NFSPROC3_ACCESS), encode(h.fh(f), uint32_t{0x3F})));
  ASSERT_TRUE(r.success_header());
  EXPECT_EQ(r.status(), nfsstat3::NFS3_OK);
  EXPECT_EQ(r.get<post_op_attr>(), std::nullopt);
  EXPECT_EQ(r.u32(), 0u);
}

// ---- FSSTAT, FSINFO, PATHCONF ----------------------------------------------

TEST(Describe, FsstatAnswersConstants) {
  // The 100-byte file does not change the answer. FSSTAT returns three u64 values of 1<<40, three
  // of 1<<30, and then 0xFFFFFFFF, all fixed.
  Harness h;
  h.fs->add_file(MemFs::kRootId, "f", Bytes(100, 0));
  ReplyReader r(*h.nfs(P(NFSProgram::NFSPROC3_FSSTAT), encode(h.fh(MemFs::kRootId))));
  ASSERT_TRUE(r.success_header());
  EXPECT_EQ(r.status(), nfsstat3::NFS3_OK);
  EXPECT_TRUE(r.get<post_op_attr>().has_value());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.u64(), uint64_t{1} << 40);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.u64(), uint64_t{1} << 30);
  EXPECT_EQ(r.u32(), 0xFFFFFFFFu);
  EXPECT_EQ(r.remaining(), 0u);
}

// FSINFO still answers NFS3_OK and the full limits when the attributes cannot be read. rtmax and
// wtmax are 1<<20, rtpref is 124*1024, maxfilesize is 1<<37, and properties 0x1A is
// 0x10|0x08|0x02.
TEST(Describe, FsinfoWithoutAttributesStillAnswersTheLimits) {
  Harness h;
  h.fs->fail(FsOp::getattr, nfsstat3::NFS3ERR_IO);
  ReplyReader r(*h.nfs(P(NFSProgram::NFSPROC3_FSINFO), encode(h.fh(MemFs::kRootId))));
  ASSERT_TRUE(r.success_header());
  EXPECT_EQ(r.status(), nfsstat3::NFS3_OK);
  fsinfo3 info = r.get<fsinfo3>();
  EXPECT_EQ(info.obj_attributes, std::nullopt);
  EXPECT_EQ(info.rtmax, 1048576u);
  EXPECT_EQ(info.rtpref, 126976u);
  EXPECT_EQ(info.wtmax, 1048576u);
  EXPECT_EQ(info.maxfilesize, 137438953472u);
  EXPECT_EQ(info.properties, 0x1Au);
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Describe, PathconfAnswersConstants) {
  Harness h;
  // After the attributes come exactly six u32 values, which the reads below compare one by one in
  // order.
  ReplyReader r(*h.nfs(P(NFSProgram::NFSPROC3_PATHCONF), encode(h.fh(MemFs::kRootId))));
  ASSERT_TRUE(r.success_header());
  EXPECT_EQ(r.status(), nfsstat3::NFS3_OK);
  EXPECT_TRUE(r.get<post_op_attr>().has_value());
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.u32(), 32768u);
  EXPECT_EQ(r.u32(), 1u);
  EXPECT_EQ(r.u32(), 1u);
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.u32(), 1u);
  EXPECT_EQ(r.remaining(), 0u);
}

// The 32-byte failure reply is the 24-byte header, the 4-byte status and the 4-byte flag of an
// absent post_op_attr. GETATTR's failure reply is 4 bytes shorter because it has no attribute
// flag.
TEST(Describe, RejectedHandleAnswersStatusAndNoAttributes) {
  Harness h;
  nfs_fh3 bad{Bytes(100, 1)};
  for (NFSProgram p : {NFSProgram::NFSPROC3_FSSTAT, NFSProgram::NFSPROC3_FSINFO,
                       NFSProgram::NFSPROC3_PATHCONF}) {
    auto reply = h.nfs(P(p), encode(bad));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 32u) << to_string(p);
    ReplyReader r(*reply);
    ASSERT_TRUE(r.success_header());
    EXPECT_EQ(r.status(), nfsstat3::NFS3ERR_BADHANDLE);
  }
}

}  // namespace
}  // namespace quillport
