// LOOKUP, READLINK, READDIR and READDIRPLUS, with byte-exact budgets.
#include "nfs/nfs_handlers.h"

#include <set>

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

// Procedure numbers for the harness's nfs call, taken from the NFSProgram enum.
constexpr uint32_t kLookup = static_cast<uint32_t>(NFSProgram::NFSPROC3_LOOKUP);
constexpr uint32_t kReadlink = static_cast<uint32_t>(NFSProgram::NFSPROC3_READLINK);
constexpr uint32_t kReaddir = static_cast<uint32_t>(NFSProgram::NFSPROC3_READDIR);
constexpr uint32_t kReaddirplus = static_cast<uint32_t>(NFSProgram::NFSPROC3_READDIRPLUS);

// A listing reply decoded field by field; READDIR entries are read into entryplus3 too, leaving
// name_attributes and name_handle at their defaults.
struct Listing {
  nfsstat3 status = nfsstat3::NFS3ERR_SERVERFAULT;
  post_op_attr dir_attributes;
  cookieverf3 verifier{};
  std::vector<entryplus3> entries;
  bool eof = false;
  size_t size = 0;  // the whole reply
};

// Decodes a READDIR or READDIRPLUS reply, with plus choosing whether each entry carries attributes
// and a handle. A status other than NFS3_OK must end the reply right after the directory
// attributes, as the TOOSMALL and file-system failure replies do. An OK reply is the verifier,
// then entries each led by a true value-follows word, then a false one, then eof, and nothing
// after.
Listing parse_listing(const Bytes& reply, bool plus) {
  Listing l;
  l.size = reply.size();
  ReplyReader r(reply);
  EXPECT_TRUE(r.success_header());
  l.status = r.status();
  l.dir_attributes = r.get<post_op_attr>();
  if (l.status != nfsstat3::NFS3_OK) {
    EXPECT_EQ(r.remaining(), 0u);
    return l;
  }
  l.verifier = r.get<cookieverf3>();
  // Stops once the reader has failed, so a truncated reply ends the loop and is reported by the
  // EXPECT_FALSE below.
  while (r.get<bool>() && !r.failed()) {
    entryplus3 e;
    e.fileid = r.u64();
    e.name = r.get<nfsstring>();
    e.cookie = r.u64();
    if (plus) {
      e.name_attributes = r.get<post_op_attr>();
      e.name_handle = r.get<post_op_fh3>();
    }
    l.entries.push_back(std::move(e));
  }
  l.eof = r.get<bool>();
  EXPECT_FALSE(r.failed());
  // No bytes may follow eof, so a listing written with stray trailing bytes fails here.
  EXPECT_EQ(r.remaining(), 0u);
  return l;
}

// Arguments go in READDIR3args order: handle, cookie, verifier, count; cookie 0 starts at the
// first entry.
Listing readdir(Harness& h, fileid3 dir, uint32_t count, uint64_t cookie = 0,
                cookieverf3 verf = {}) {
  auto reply = h.nfs(kReaddir, encode(h.fh(dir), cookie, verf, count));
  EXPECT_TRUE(reply);
  return parse_listing(*reply, false);
}

// READDIRPLUS3args puts dircount before maxcount; the verifier sent is always the empty one.
Listing readdirplus(Harness& h, fileid3 dir, uint32_t dircount, uint32_t maxcount,
                    uint64_t cookie = 0) {
  auto reply = h.nfs(kReaddirplus, encode(h.fh(dir), cookie, cookieverf3{}, dircount, maxcount));
  EXPECT_TRUE(reply);
  return parse_listing(*reply, true);
}

std::string str(const nfsstring& s) { return std::string(s.bytes.begin(), s.bytes.end()); }

TEST(Readdir, BudgetOf280LeavesNoRoomAnd281FitsTheFirstEntry) {
  Harness h;
  fileid3 d = h.fs->add_dir(MemFs::kRootId, "d");
  h.fs->add_file(d, "a");
  // Header 24 + status 4 + attributes 88 + verifier 8 = 124; the entry with
  // a one-byte name is 28 more; the budget is count - 128.
  // No room for one entry: too small, with the directory's attributes (an
  // empty page without eof would be asked for again for ever).
  Listing at280 = readdir(h, d, 280);
  EXPECT_EQ(at280.status, nfsstat3::NFS3ERR_TOOSMALL);
  EXPECT_EQ(at280.dir_attributes, post_op_attr(h.fs->attributes(d)));
  // The TOOSMALL reply stops after the attributes, with no verifier and no entries: 24 + 4 + 88 =
  // 116 bytes.
  EXPECT_EQ(at280.size, 24u + 4u + 88u);

  // Budget 281 - 128 = 153: the page with its entry is 152 bytes, below 153, so it goes in. The
  // entry is value-follows 4, file id 8, name length 4, name padded to 4, cookie 8. The closing
  // value-follows and eof words add the last 8, room the reserve keeps for them.
  Listing at281 = readdir(h, d, 281);
  ASSERT_EQ(at281.entries.size(), 1u);
  EXPECT_EQ(str(at281.entries[0].name), "a");
  EXPECT_TRUE(at281.eof);
  EXPECT_EQ(at281.size, 124u + 28u + 8u);
}

TEST(Readdir, EofOnlyWhenEveryReturnedEntryFitsAndTheListingEnded) {
  Harness h;
  fileid3 d = h.fs->add_dir(MemFs::kRootId, "d");
  h.fs->add_file(d, "a");
  h.fs->add_file(d, "b");
  // All returned, all fitting: 124 + 2 * 28 = 180 < 309 - 128.
  Listing all = readdir(h, d, 309);
  EXPECT_EQ(all.entries.size(), 2u);
  EXPECT_TRUE(all.eof);
  // The last one does not fit: 180 is not below 308 - 128.
  Listing cut = readdir(h, d, 308);
  EXPECT_EQ(cut.entries.size(), 1u);
  // The listing did end, but eof needs every returned entry written, and "b" was dropped.
  EXPECT_FALSE(cut.eof);
}

TEST(Readdir, CountBelowTheReserveIsTooSmall) {
  Harness h;
  fileid3 d = h.fs->add_dir(MemFs::kRootId, "d");
  fileid3 a = h.fs->add_file(d, "a");
  fileid3 empty = h.fs->add_dir(MemFs::kRootId, "empty");
  // listing_budget gives 0 for each count, 128 included since the budget needs count above the
  // reserve, so no entry fits anywhere.
  for (uint32_t count : {0u, 100u, 128u}) {
    Listing l = readdir(h, d, count);
    EXPECT_EQ(l.status, nfsstat3::NFS3ERR_TOOSMALL) << count;
    EXPECT_TRUE(l.dir_attributes) << count;
    // Nothing left to list needs no room: the end of the listing.
    Listing none = readdir(h, empty, count);
    EXPECT_EQ(none.status, nfsstat3::NFS3_OK) << count;
    EXPECT_TRUE(none.entries.empty());
    EXPECT_TRUE(none.eof) << count;
    // Resuming after "a", the only entry, leaves nothing to list, so READDIRPLUS with dircount and
    // maxcount both at count also ends with eof.
    Listing after = readdirplus(h, d, count, count, a);
    EXPECT_EQ(after.status, nfsstat3::NFS3_OK) << count;
    EXPECT_TRUE(after.eof) << count;
  }
}

TEST(Readdir, CookiesAreFileIdsAndPagesResumeAfterThem) {
  Harness h;
  fileid3 d = h.fs->add_dir(MemFs::kRootId, "d");
  std::set<std::string> expected;
  // 300 files are far more than one page at these counts, so reaching eof needs pages to resume
  // from cookies.
  for (int i = 0; i < 300; ++i) {
    std::string name = fmt::format("entry-{:04}", i);
    h.fs->add_file(d, name);
    expected.insert(name);
  }
  for (bool plus : {false, true}) {
    std::multiset<std::string> seen;
    uint64_t cookie = 0;
    int pages = 0;
    // The 1000-page cap ends a listing that never reports eof, so the test fails rather than
    // hangs.
    for (bool eof = false; !eof && pages < 1000; ++pages) {
      Listing l = plus ? readdirplus(h, d, 512, 2048, cookie) : readdir(h, d, 1024, cookie);
      ASSERT_EQ(l.status, nfsstat3::NFS3_OK);
      // Every page must carry an entry: an empty page would leave the cookie where it was and ask
      // for the same page again.
      ASSERT_FALSE(l.entries.empty());
      for (const entryplus3& e : l.entries) {
        EXPECT_EQ(e.cookie, e.fileid);
        seen.insert(str(e.name));
      }
      // The next page asks for the entries after the last one received.
      cookie = l.entries.back().cookie;
      eof = l.eof;
    }
    EXPECT_GT(pages, 1);
    // Equal sets show no name was skipped; the multiset's size matching shows none came twice
    // across pages.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected) << plus;
    EXPECT_EQ(seen.size(), expected.size()) << plus;
  }
}

TEST(Readdir, VerifierIsTheDirectoryMtime) {
  Harness h;
  fileid3 d = h.fs->add_dir(MemFs::kRootId, "d");
  h.fs->add_file(d, "a");
  fattr3 a = *h.fs->attributes(d);
  // Seconds 1 land in the verifier's first four bytes and nanoseconds 2 in the last four, both
  // big-endian, as cookie_verifier packs them.
  a.mtime = {1, 2};
  h.fs->set_attributes(d, a);
  const cookieverf3 expected = {0, 0, 0, 1, 0, 0, 0, 2};
  EXPECT_EQ(readdir(h, d, 4096).verifier, expected);
  // A verifier that differs is served all the same.
  Listing stale = readdir(h, d, 4096, 0, cookieverf3{9, 9, 9, 9, 9, 9, 9, 9});
  EXPECT_EQ(stale.status, nfsstat3::NFS3_OK);
  EXPECT_EQ(stale.entries.size(), 1u);
  EXPECT_EQ(readdirplus(h, d, 4096, 8192).verifier, expected);
}

TEST(Readdir, FailuresAnswerTheStatus) {
  Harness h;
  fileid3 d = h.fs->add_dir(MemFs::kRootId, "d");
  // With getattr failing, the directory cannot be opened: the reply is IO with no attributes, and
  // the file system's readdir is never reached.
  h.fs->fail(FsOp::getattr, nfsstat3::NFS3ERR_IO, 1);
  Listing no_attr = readdir(h, d, 4096);
  EXPECT_EQ(no_attr.status, nfsstat3::NFS3ERR_IO);
  EXPECT_EQ(no_attr.dir_attributes, std::nullopt);
  EXPECT_EQ(h.fs->calls(FsOp::readdir), 0u);

  // Here the directory opens and readdir itself fails, so READDIR and READDIRPLUS both answer
  // NOTDIR with the directory's attributes, which list_directory already holds.
  h.fs->fail(FsOp::readdir, nfsstat3::NFS3ERR_NOTDIR, 2);
  Listing failed = readdir(h, d, 4096);
  EXPECT_EQ(failed.status, nfsstat3::NFS3ERR_NOTDIR);
  EXPECT_TRUE(failed.dir_attributes.has_value());
  Listing failed_plus = readdirplus(h, d, 4096, 8192);
  EXPECT_EQ(failed_plus.status, nfsstat3::NFS3ERR_NOTDIR);
  EXPECT_TRUE(failed_plus.dir_attributes.has_value());

  // A two-byte handle is expected to fail as BADHANDLE before any attributes are known.
  nfs_fh3 bad{Bytes(2, 0)};
  auto reply = h.nfs(kReaddir, encode(bad, uint64_t{0}, cookieverf3{}, uint32_t{4096}));
  Listing rejected = parse_listing(*reply, false);
  EXPECT_EQ(rejected.status, nfsstat3::NFS3ERR_BADHANDLE);
  EXPECT_EQ(rejected.dir_attributes, std::nullopt);
}

TEST(Readdirplus, DircountLimitsTheNameBytes) {
  Harness h;
  fileid3 d = h.fs->add_dir(MemFs::kRootId, "d");
  fileid3 first = h.fs->add_file(d, "eightchr");
  h.fs->add_file(d, "b");
  // 8 + 20 = 28 directory bytes fit below 30; the second entry does not.
  Listing l = readdirplus(h, d, 30, 1 << 20);
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(str(l.entries[0].name), "eightchr");
  // READDIRPLUS entries carry the object's attributes and the handle id_to_fh makes for its file
  // id.
  EXPECT_EQ(l.entries[0].name_attributes, h.fs->attributes(first));
  EXPECT_EQ(l.entries[0].name_handle, h.fh(first));
  // The second entry, at 28 + 1 + 20 = 49 directory bytes, reaches 30 and is dropped, so there is
  // no eof.
  EXPECT_FALSE(l.eof);
  // 28 is not below 28: not even the first entry fits.
  EXPECT_EQ(readdirplus(h, d, 28, 1 << 20).status, nfsstat3::NFS3ERR_TOOSMALL);
  // Both fit in 50 (28 + 21 = 49), and then the listing is complete.
  Listing both = readdirplus(h, d, 50, 1 << 20);
  EXPECT_EQ(both.entries.size(), 2u);
  EXPECT_TRUE(both.eof);
}

TEST(Readdirplus, MaxcountLimitsTheReplyBytes) {
  Harness h;
  fileid3 d = h.fs->add_dir(MemFs::kRootId, "d");
  h.fs->add_file(d, "a");
  // 124 + entry (4 + 8 + 8 + 8 + 88 attributes + 4 + 12 handle) = 124 + 132 = 256.
  Listing none = readdirplus(h, d, 1000, 128 + 256);
  EXPECT_EQ(none.status, nfsstat3::NFS3ERR_TOOSMALL);
  EXPECT_EQ(none.dir_attributes, post_op_attr(h.fs->attributes(d)));
  Listing one = readdirplus(h, d, 1000, 128 + 257);
  EXPECT_EQ(one.entries.size(), 1u);
  EXPECT_TRUE(one.eof);
  // 256 bytes of page plus the closing value-follows and eof words.
  EXPECT_EQ(one.size, 256u + 8u);
}

TEST(Readdirplus, PassesTheCookieOn) {
  Harness h;
  fileid3 d = h.fs->add_dir(MemFs::kRootId, "d");
  fileid3 a = h.fs->add_file(d, "a");
  h.fs->add_file(d, "b");
  // The cookie is a's file id, so the listing resumes after a and holds only b, which ends it.
  Listing l = readdirplus(h, d, 4096, 8192, a);
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(str(l.entries[0].name), "b");
  EXPECT_TRUE(l.eof);
}

TEST(Lookup, ShapesOfTheAnswers) {
  Harness h;
  fileid3 d = h.fs->add_dir(MemFs::kRootId, "d");
  fileid3 f = h.fs->add_file(d, "f");
  {
    // A found name answers its handle, its attributes, then the directory's attributes, in that
    // order.
    ReplyReader r(*h.nfs(kLookup, encode(diropargs3{h.fh(d), nfsstring::from(std::string_view("f"))})));
    ASSERT_TRUE(r.success_header());
    EXPECT_EQ(r.status(), nfsstat3::NFS3_OK);
    EXPECT_EQ(r.get<nfs_fh3>(), h.fh(f));
    EXPECT_EQ(r.get<post_op_attr>(), h.fs->attributes(f));
    EXPECT_EQ(r.get<post_op_attr>(), h.fs->attributes(d));
    EXPECT_EQ(r.remaining(), 0u);
  }
  {
    // A missing name answers NOENT with the directory's attributes alone.
    ReplyReader r(*h.nfs(kLookup, encode(diropargs3{h.fh(d), nfsstring::from(std::string_view("nope"))})));
    ASSERT_TRUE(r.success_header());
    EXPECT_EQ(r.status(), nfsstat3::NFS3ERR_NOENT);
    EXPECT_EQ(r.get<post_op_attr>(), h.fs->attributes(d));
    EXPECT_EQ(r.remaining(), 0u);
  }
  {
    // "." is resolved by the file system's lookup like any name, and here it yields the
    // directory's own handle.
    ReplyReader r(*h.nfs(kLookup, encode(diropargs3{h.fh(d), nfsstring::from(std::string_view("."))})));
    ASSERT_TRUE(r.success_header());
    EXPECT_EQ(r.status(), nfsstat3::NFS3_OK);
    EXPECT_EQ(r.get<nfs_fh3>(), h.fh(d));
  }
}

TEST(Readlink, ShapesOfTheAnswers) {
  Harness h;
  fileid3 l = h.fs->add_symlink(MemFs::kRootId, "l", "target/path");
  {
    // OK carries the symlink's attributes, then the target string.
    ReplyReader r(*h.nfs(kReadlink, encode(h.fh(l))));
    ASSERT_TRUE(r.success_header());
    EXPECT_EQ(r.status(), nfsstat3::NFS3_OK);
    EXPECT_EQ(r.get<post_op_attr>(), h.fs->attributes(l));
    EXPECT_EQ(str(r.get<nfsstring>()), "target/path");
    EXPECT_EQ(r.remaining(), 0u);
  }
  // With getattr failing, the link is not opened: the reply is IO with no attributes, and readlink
  // stays at the one call from the block above.
  h.fs->fail(FsOp::getattr, nfsstat3::NFS3ERR_IO, 1);
  {
    ReplyReader r(*h.nfs(kReadlink, encode(h.fh(l))));
    ASSERT_TRUE(r.success_header());
    EXPECT_EQ(r.status(), nfsstat3::NFS3ERR_IO);
    EXPECT_EQ(r.get<post_op_attr>(), std::nullopt);
    EXPECT_EQ(h.fs->calls(FsOp::readlink), 1u);  // only the first call
  }
  // Opening succeeds and readlink fails, so INVAL comes with the link's attributes.
  h.fs->fail(FsOp::readlink, nfsstat3::NFS3ERR_INVAL, 1);
  {
    ReplyReader r(*h.nfs(kReadlink, encode(h.fh(l))));
    ASSERT_TRUE(r.success_header());
    EXPECT_EQ(r.status(), nfsstat3::NFS3ERR_INVAL);
    EXPECT_EQ(r.get<post_op_attr>(), h.fs->attributes(l));
  }
  {
    // A three-byte handle answers BADHANDLE with no attributes.
    ReplyReader r(*h.nfs(kReadlink, encode(nfs_fh3{Bytes(3, 0)})));
    ASSERT_TRUE(r.success_header());
    EXPECT_EQ(r.status(), nfsstat3::NFS3ERR_BADHANDLE);
    EXPECT_EQ(r.get<post_op_attr>(), std::nullopt);
  }
}

}  // namespace
}  // namespace quillport
