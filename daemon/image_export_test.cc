/*
 * Tests ImageExport as an NFS view of one device: a root directory with id 1 holding a single file
 * "disk.img" with id 2. The bool parameter runs each test over a store (with a WarmSet) or over a
 * plain image file (without one). SetUp builds a fresh export whose blocking work goes to pool_.
 * Each call is a coroutine driven to completion on io_ by run(). Where order matters, the trace
 * file is read back line by line to see which operations were recorded. Three plain TESTs cover
 * setattr on each backend and the fsinfo limits.
 */
#include "daemon/image_export.h"

#include <sstream>

#include <gtest/gtest.h>

#include "daemon/test_support.h"

namespace orvod {
namespace {

using quillport::fattr3;
using quillport::nfs_fh3;
using quillport::nfsstat3;
using quillport::nfsstring;
using testing::read_text;
using testing::run_sync;
using testing::ScratchDir;
using testing::write_file;

// Start time given to the export; Attributes expects it back unchanged as the file's mtime, atime
// and ctime.
constexpr quillport::nfstime3 kStart{1700000000, 0};

// GetParam() true builds a store backend and opens a WarmSet on the same directory; false writes a
// zero-filled image file and leaves warm_ null, which WriteCommitReadAreTraced checks before using
// it.
class ExportTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      // Both variants expose a 1 << 20 byte device, the size that Attributes and
      // HugeReadIsShortNotHuge expect.
      auto s = orvostore::Store::create(dir_ / "store", 1 << 20);
      ASSERT_TRUE(s) << s.error().message();
      backend_ = Backend::from_store(std::move(*s));
      warm_ = std::make_shared<WarmSet>(WarmSet::open(dir_ / "store"));
    } else {
      write_file(dir_ / "image", std::vector<uint8_t>(1 << 20));
      backend_ = *Backend::open_file(dir_ / "image");
    }
    // The trace goes to a file in the scratch directory so trace_lines can read it back; uid 501
    // and gid 20 are the owner that Attributes expects on the file.
    auto trace = Trace::to_file(dir_ / "trace");
    ASSERT_TRUE(trace);
    fs_ = std::make_shared<ImageExport>(std::move(*trace), backend_, warm_, kStart, 501, 20, pool_.get_executor());
  }

  template <typename T>
  T run(boost::asio::awaitable<T> a) {
    // Blocks until the coroutine finishes on io_, so each test reads results in sequence as if the
    // calls were synchronous.
    return run_sync(io_, std::move(a));
  }

  // Splits the trace file into its lines; an export that traced nothing gives an empty vector.
  std::vector<std::string> trace_lines() {
    std::vector<std::string> out;
    std::istringstream in(read_text(dir_ / "trace"));
    for (std::string s; std::getline(in, s);) out.push_back(s);
    return out;
  }

  // Declared first, so destroyed last, after the export, backend and pool that use files under it.
  ScratchDir dir_;
  boost::asio::io_context io_;
  BlockingPool pool_{2};
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<WarmSet> warm_;
  std::shared_ptr<ImageExport> fs_;
};

// Names match exactly, case included. "." and ".." from the root both give the root. A lookup
// inside the file (id 2) is NOTDIR, not NOENT.
TEST_P(ExportTest, LookupByExactName) {
  EXPECT_EQ(run(fs_->lookup(1, nfsstring::from("disk.img"))), 2u);
  EXPECT_EQ(run(fs_->lookup(1, nfsstring::from("."))), 1u);
  EXPECT_EQ(run(fs_->lookup(1, nfsstring::from(".."))), 1u);
  EXPECT_EQ(run(fs_->lookup(1, nfsstring::from("DISK.IMG"))).error(), nfsstat3::NFS3ERR_NOENT);
  EXPECT_EQ(run(fs_->lookup(2, nfsstring::from("disk.img"))).error(), nfsstat3::NFS3ERR_NOTDIR);
}

TEST_P(ExportTest, Attributes) {
  auto root = run(fs_->getattr(1));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->ftype, quillport::ftype3::NF3DIR);
  EXPECT_EQ(root->mode, 0755u);
  EXPECT_EQ(root->size, 0u);
  auto disk = run(fs_->getattr(2));
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->ftype, quillport::ftype3::NF3REG);
  EXPECT_EQ(disk->mode, 0644u);
  EXPECT_EQ(disk->nlink, 1u);
  EXPECT_EQ(disk->uid, 501u);
  EXPECT_EQ(disk->gid, 20u);
  EXPECT_EQ(disk->size, 1u << 20);
  EXPECT_EQ(disk->used, 1u << 20);
  EXPECT_EQ(disk->fsid, 0x6F72766Fu);
  EXPECT_EQ(disk->fileid, 2u);
  EXPECT_EQ(disk->mtime, kStart);
  EXPECT_EQ(disk->atime, kStart);
  EXPECT_EQ(disk->ctime, kStart);
  // Any id other than 1 or 2 is STALE.
  EXPECT_EQ(run(fs_->getattr(7)).error(), nfsstat3::NFS3ERR_STALE);
}

TEST_P(ExportTest, HandlesAreTaggedAndChecked) {
  // A handle is 16 bytes: the eight tag bytes, then the file id as 8 little-endian bytes, so id 2
  // ends in 2 followed by seven zeros.
  auto fh = fs_->id_to_fh(2);
  const std::vector<uint8_t> expect{'o', 'r', 'v', 'o', 'l', 'a', 'n', '1', 2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(fh.data, expect);
  EXPECT_EQ(fs_->fh_to_id(fh), 2u);
  EXPECT_EQ(fs_->fh_to_id(fs_->id_to_fh(1)), 1u);
  // Id 3 encodes to a handle of the right form, so decoding it fails with STALE, not BADHANDLE.
  EXPECT_EQ(fs_->fh_to_id(fs_->id_to_fh(3)).error(), nfsstat3::NFS3ERR_STALE);
  // One byte short or one byte long is BADHANDLE: the length must be exactly 16.
  nfs_fh3 short_fh{std::vector<uint8_t>(expect.begin(), expect.end() - 1)};
  EXPECT_EQ(fs_->fh_to_id(short_fh).error(), nfsstat3::NFS3ERR_BADHANDLE);
  nfs_fh3 long_fh = fh;
  long_fh.data.push_back(0);
  EXPECT_EQ(fs_->fh_to_id(long_fh).error(), nfsstat3::NFS3ERR_BADHANDLE);
  // Flipping bit 0x20 of any tag byte (a case change for the letters) must be rejected, so every
  // tag byte is compared exactly.
  for (size_t i = 0; i < 8; ++i) {
    nfs_fh3 bad = fh;
    bad.data[i] ^= 0x20;
    EXPECT_EQ(fs_->fh_to_id(bad).error(), nfsstat3::NFS3ERR_BADHANDLE) << i;
  }
}

TEST_P(ExportTest, ReaddirListsTheOneFile) {
  // Listing after 0 and after 1 both return disk.img with end set; after 2, past the only file,
  // the list is empty but still marked end.
  for (quillport::fileid3 after : {0, 1}) {
    auto r = run(fs_->readdir(1, after, 1));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->entries.size(), 1u);
    EXPECT_EQ(r->entries[0].fileid, 2u);
    EXPECT_EQ(r->entries[0].name, nfsstring::from("disk.img"));
    EXPECT_TRUE(r->end);
  }
  auto r = run(fs_->readdir(1, 2, 10));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->entries.empty());
  EXPECT_TRUE(r->end);
  EXPECT_EQ(run(fs_->readdir(2, 0, 10)).error(), nfsstat3::NFS3ERR_NOTDIR);
}

TEST_P(ExportTest, ReadAndWriteOnlyOnTheFile) {
  // The root and an unknown id (7) both answer ISDIR to read and write, and a refused call writes
  // no trace line.
  for (quillport::fileid3 id : {1, 7}) {
    EXPECT_EQ(run(fs_->read(id, 0, 10)).error(), nfsstat3::NFS3ERR_ISDIR);
    EXPECT_EQ(run(fs_->write(id, 0, {1})).error(), nfsstat3::NFS3ERR_ISDIR);
  }
  EXPECT_TRUE(trace_lines().empty());
}

TEST_P(ExportTest, WriteCommitReadAreTraced) {
  const std::vector<uint8_t> data(5000, 0x5A);
  // 5000 bytes at 4096 stay inside the 1 MiB device, so the reported size is unchanged.
  auto w = run(fs_->write(2, 4096, data));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size, 1u << 20);
  EXPECT_TRUE(fs_->unstable_writes());
  ASSERT_TRUE(run(fs_->commit_stable_write(2, 4096, 5000)));
  ASSERT_TRUE(run(fs_->commit(2)));
  ASSERT_TRUE(run(fs_->commit(1)));  // the directory: nothing done, no line
  auto r = run(fs_->read(2, 4096, 5000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, data);
  // 4096 + 5000 ends well before 1 << 20, so the end-of-file flag is false.
  EXPECT_FALSE(r->second);

  auto lines = trace_lines();
  // Four lines: W, S, C and R. commit(1) on the directory adds none.
  ASSERT_EQ(lines.size(), 4u);
  // Skips the two leading fields of a line and keeps depth, op, offset and length; depth 1 on
  // every line means each call was the only one in flight.
  auto fields = [](const std::string& l) {
    std::istringstream in(l);
    std::string a, b, depth, op, off, len;
    in >> a >> b >> depth >> op >> off >> len;
    return depth + " " + op + " " + off + " " + len;
  };
  EXPECT_EQ(fields(lines[0]), "1 W 4096 5000");
  EXPECT_EQ(fields(lines[1]), "1 S 4096 5000");
  // A commit of the whole file is traced with offset 0 and length 0.
  EXPECT_EQ(fields(lines[2]), "1 C 0 0");
  EXPECT_EQ(fields(lines[3]), "1 R 4096 5000");
  // Every traced call has finished, so the in-flight count is back to 0.
  EXPECT_EQ(fs_->trace().inflight(), 0u);
  if (warm_) {
    // In the store variant, the write and read at 4096..9095 leave exactly one warm entry, 0.
    EXPECT_EQ(warm_->current(), (std::vector<uint64_t>{0}));
  }
}

TEST_P(ExportTest, HugeReadIsShortNotHuge) {
  // A count of UINT32_MAX is clipped to what remains of the device: 1 << 20 bytes, not 4 GiB.
  auto r = run(fs_->read(2, 0, UINT32_MAX));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.size(), 1u << 20);
  EXPECT_TRUE(r->second);  // the clipped read reaches the end of the device
}

// serverid must not change between calls on one export.
TEST_P(ExportTest, ServerIdIsStable) { EXPECT_EQ(fs_->serverid(), fs_->serverid()); }

// Names the instances by backend: false is "File", true is "Store".
INSTANTIATE_TEST_SUITE_P(Variants, ExportTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Store" : "File"; });

// A store's size is fixed at creation. setattr with the same size succeeds; a different size is
// NOTSUPP; a size change on ids 1 or 9 is ISDIR. Id 9 with an empty sattr3 is STALE, so the size
// request is checked before the id.
TEST(ExportStore, SetattrSizeMustStay) {
  ScratchDir d;
  boost::asio::io_context io;
  BlockingPool pool(1);
  auto s = orvostore::Store::create(d / "store", 8192);
  ASSERT_TRUE(s) << s.error().message();
  // Built with no trace and no warm set.
  auto fs = std::make_shared<ImageExport>(nullptr, Backend::from_store(std::move(*s)), nullptr, kStart, 0, 0,
                                          pool.get_executor());
  quillport::sattr3 same;
  same.size = 8192;
  EXPECT_EQ(run_sync(io, fs->setattr(2, same))->size, 8192u);
  quillport::sattr3 other;
  other.size = 4096;
  EXPECT_EQ(run_sync(io, fs->setattr(2, other)).error(), nfsstat3::NFS3ERR_NOTSUPP);
  EXPECT_EQ(run_sync(io, fs->setattr(1, other)).error(), nfsstat3::NFS3ERR_ISDIR);
  EXPECT_EQ(run_sync(io, fs->setattr(9, other)).error(), nfsstat3::NFS3ERR_ISDIR);
  EXPECT_EQ(run_sync(io, fs->setattr(9, quillport::sattr3{})).error(), nfsstat3::NFS3ERR_STALE);
  // A write outside the device: no space, no trace line, depth back to 0.
  EXPECT_EQ(run_sync(io, fs->write(2, 8192, {1})).error(), nfsstat3::NFS3ERR_NOSPC);
  EXPECT_EQ(fs->trace().inflight(), 0u);
}

// On an image file, setattr truncates or extends the file itself: 100 bytes shrink to 40, then
// grow to 10000, and the file on disk follows each time.
TEST(ExportFile, SetattrResizesTheImage) {
  ScratchDir d;
  boost::asio::io_context io;
  BlockingPool pool(1);
  write_file(d / "image", std::vector<uint8_t>(100, 1));
  auto fs = std::make_shared<ImageExport>(nullptr, *Backend::open_file(d / "image"), nullptr, kStart, 0, 0,
                                          pool.get_executor());
  for (uint64_t size : {40, 10000}) {
    quillport::sattr3 a;
    a.size = size;
    auto r = run_sync(io, fs->setattr(2, a));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size, size);
    EXPECT_EQ(std::filesystem::file_size(d / "image"), size);
  }
}

TEST(ExportLimits, MaxFileSizeCoversTheDevice) {
  // A client that honours maxfilesize refuses writes past it, so it must
  // reach the device's end: 8 TiB for the drive's store.
  ScratchDir d;
  boost::asio::io_context io;
  BlockingPool pool(1);
  // 1 << 43 bytes is 8 TiB.
  const uint64_t kDrive = uint64_t{1} << 43;
  auto s = orvostore::Store::create(d / "store", kDrive);
  ASSERT_TRUE(s) << s.error().message();
  auto store = std::make_shared<ImageExport>(nullptr, Backend::from_store(std::move(*s)), nullptr, kStart, 0,
                                             0, pool.get_executor());
  auto info = run_sync(io, store->fsinfo(1));
  ASSERT_TRUE(info);
  EXPECT_GE(info->maxfilesize, kDrive);
  ASSERT_TRUE(info->obj_attributes);
  EXPECT_EQ(info->obj_attributes->fileid, 1u);
  // The other limits are the interface's own.
  EXPECT_EQ(info->rtmax, 1u << 20);
  // 124 * 1024 = 126976 bytes preferred per read, with 1 MiB as the maximum for both reads and
  // writes.
  EXPECT_EQ(info->rtpref, 124u * 1024);
  EXPECT_EQ(info->wtmax, 1u << 20);
  EXPECT_EQ(info->properties, 0x1Au);

  // A small image keeps at least the usual limit; a grown one is covered.
  write_file(d / "image", std::vector<uint8_t>(4096));
  auto file = std::make_shared<ImageExport>(nullptr, *Backend::open_file(d / "image"), nullptr, kStart, 0, 0,
                                            pool.get_executor());
  // A 4096-byte image still reports 128 GiB (128ull << 30). After a sparse resize to 200 GiB the
  // same export reports 200 GiB, so fsinfo takes the larger of 128 GiB and the current size on
  // every call.
  EXPECT_EQ(run_sync(io, file->fsinfo(1))->maxfilesize, 128ull << 30);
  std::filesystem::resize_file(d / "image", 200ull << 30);  // sparse
  EXPECT_EQ(run_sync(io, file->fsinfo(1))->maxfilesize, 200ull << 30);
}

}  // namespace
}  // namespace orvod
