/*
 * Tests the POSIX file system in a fresh temporary directory: exclusive create and open-only open,
 * positioned writes with exact reads and resizing, scatter reads against one plain read, and the
 * directory calls. The tests also check the exact error kinds and messages that each failure
 * carries.
 */
#include "store/file.h"
#include "util/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <span>
#include <vector>

namespace orvostore {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class PosixFileTest : public ::testing::Test {
 protected:

  std::shared_ptr<FileSystem> fs_ = posix_file_system();
  orvolan::testing::TempDir temp_{"file_test"};
  fs::path dir_ = temp_.path();
};

TEST_F(PosixFileTest, CreateIsExclusiveAndOpenNeverCreates) {
  const auto p = dir_ / "a";
  auto missing = fs_->open(p);
  ASSERT_FALSE(missing);
  // The message is "i/o: " followed by the system's text for the error.
  EXPECT_EQ(missing.error().message(), "i/o: No such file or directory");
  EXPECT_EQ(missing.error().source(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(p));

  auto f = fs_->create(p);
  ASSERT_TRUE(f);
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and then restored. With mask 022, the
  // expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  auto again = fs_->create(p);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "i/o: File exists");
  // The failed exclusive create leaves the existing file in place and openable.
  EXPECT_TRUE(fs_->open(p));
}

TEST_F(PosixFileTest, PositionedWritesAndExactReads) {
  auto f = *fs_->create(dir_ / "a");
  const Bytes data = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(f->write_at(0, data));
  // Writing at 10 leaves a hole at 6..9, and the length becomes 10 + 6 = 16.
  ASSERT_TRUE(f->write_at(10, data));
  EXPECT_EQ(*f->length(), 16u);
  Bytes out(4);
  ASSERT_TRUE(f->read_at(2, out));
  EXPECT_EQ(out, (Bytes{3, 4, 5, 6}));
  ASSERT_TRUE(f->read_at(6, out));
  // Bytes 6..9 are the hole, which reads back as zeros.
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0}));
  // A read that runs past the end is an error, not a short read.
  Bytes past(7);
  // 10 + 7 = 17 runs one byte past the length of 16.
  auto r = f->read_at(10, past);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  EXPECT_EQ(r.error().message(), "i/o: failed to fill whole buffer");

  ASSERT_TRUE(f->set_length(3));
  EXPECT_EQ(*f->length(), 3u);
  // Shrinking to 3 drops bytes 3..15. Growing to 5 adds zeros, so the file is {1, 2, 3, 0, 0}.
  ASSERT_TRUE(f->set_length(5));
  EXPECT_EQ(*f->length(), 5u);
  ASSERT_TRUE(f->sync());
  ASSERT_TRUE(f->barrier());
  // Handles are shared: another open sees the same bytes.
  auto g = *fs_->open(dir_ / "a");
  Bytes all(5);
  ASSERT_TRUE(g->read_at(0, all));
  EXPECT_EQ(all, (Bytes{1, 2, 3, 0, 0}));
}

// One read into several buffers lands the same bytes as one read into one:
// empty buffers in between, more buffers than one system call takes, a
// short file.
TEST_F(PosixFileTest, ReadsIntoSeveralBuffersAtOnce) {
  auto f = *fs_->create(dir_ / "a");
  Bytes data(20000);
  // A pattern that varies across the file, so a byte from the wrong offset shows up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 251);
  ASSERT_TRUE(f->write_at(0, data));
  struct Case {
    uint64_t offset;
    std::vector<size_t> sizes;
  };
  // 1500 parts of 3 bytes (1497 from offset 1, one part emptied) need more than one preadv of at
  // most 1024 buffers.
  std::vector<size_t> many(1500, 3);  // past the 1024 buffers of one call
  many[700] = 0;
  // Cases: empty parts at both ends and between, parts larger than a page, and a read ending
  // exactly at byte 20000.
  const Case cases[] = {
      {0, {52, 4096}},
      {5, {0, 10, 0, 0, 5, 0}},
      {100, {4148, 4148, 4148}},
      {1, many},
      {19990, {10}},
  };
  for (const Case& c : cases) {
    size_t total = 0;
    for (size_t n : c.sizes) total += n;
    std::vector<Bytes> buffers;
    // Each buffer is prefilled, so a part that is never written mostly differs from the file's
    // bytes.
    for (size_t n : c.sizes) buffers.emplace_back(n, 0xEE);
    std::vector<std::span<uint8_t>> parts(buffers.begin(), buffers.end());
    ASSERT_TRUE(f->read_parts_at(c.offset, parts)) << c.offset;
    Bytes joined;
    for (const Bytes& b : buffers) joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(joined, Bytes(data.begin() + ptrdiff_t(c.offset), data.begin() + ptrdiff_t(c.offset + total)))
        << c.offset;
  }
  // Past the end: an error, as for one buffer.
  Bytes a(8), b(8);
  const std::span<uint8_t> past[] = {a, b};
  // 16 bytes are asked from offset 19990, but only 10 remain.
  auto r = f->read_parts_at(data.size() - 10, past);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "i/o: failed to fill whole buffer");
}

TEST_F(PosixFileTest, DirectoryCalls) {
  ASSERT_TRUE(fs_->create_dirs(dir_ / "x" / "y"));
  ASSERT_TRUE(fs_->create_dirs(dir_ / "x" / "y"));  // existing is fine
  ASSERT_TRUE(fs_->create(dir_ / "x" / "f"));
  auto names = *fs_->list(dir_ / "x");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f", "y"}));
  EXPECT_EQ(fs_->list(dir_ / "x" / "f").error().message(), "i/o: Not a directory");
  EXPECT_EQ(fs_->list(dir_ / "none").error().source(), std::errc::no_such_file_or_directory);

  ASSERT_TRUE(fs_->sync_dir(dir_ / "x"));
  EXPECT_FALSE(fs_->sync_dir(dir_ / "none"));
  // A regular file is not a directory, so syncing it as one fails.
  EXPECT_FALSE(fs_->sync_dir(dir_ / "x" / "f"));

  // The rename moves the directory with its contents, so z holds f and y.
  ASSERT_TRUE(fs_->rename(dir_ / "x", dir_ / "z"));
  EXPECT_TRUE(fs::exists(dir_ / "z" / "f"));
  ASSERT_TRUE(fs_->remove(dir_ / "z" / "f"));
  EXPECT_EQ(fs_->remove(dir_ / "z" / "f").error().source(), std::errc::no_such_file_or_directory);
  ASSERT_TRUE(fs_->create(dir_ / "z" / "file"));
  // A path under a regular file cannot be created as a directory.
  EXPECT_EQ(fs_->create_dirs(dir_ / "z" / "file" / "sub").error().kind(), Error::Kind::Io);

  // Placed inside the moved y, so remove_all has to delete nested directories.
  ASSERT_TRUE(fs_->create(dir_ / "z" / "y" / "deep"));
  ASSERT_TRUE(fs_->remove_all(dir_ / "z"));
  EXPECT_FALSE(fs::exists(dir_ / "z"));
  EXPECT_TRUE(fs_->remove_all(dir_ / "z"));  // missing is fine
}

}  // namespace
}  // namespace orvostore
