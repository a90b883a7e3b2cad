#include "store/file.h"
#include "util/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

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
  EXPECT_EQ(missing.error().message(), "i/o: No such file or directory");
  EXPECT_EQ(missing.error().source(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(p));

  auto f = fs_->create(p);
  ASSERT_TRUE(f);
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  auto again = fs_->create(p);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "i/o: File exists");
  EXPECT_TRUE(fs_->open(p));
}

TEST_F(PosixFileTest, PositionedWritesAndExactReads) {
  auto f = *fs_->create(dir_ / "a");
  const Bytes data = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(f->write_at(0, data));
  ASSERT_TRUE(f->write_at(10, data));
  EXPECT_EQ(*f->length(), 16u);
  Bytes out(4);
  ASSERT_TRUE(f->read_at(2, out));
  EXPECT_EQ(out, (Bytes{3, 4, 5, 6}));
  ASSERT_TRUE(f->read_at(6, out));
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0}));
  // A read that runs past the end is an error, not a short read.
  Bytes past(7);
  auto r = f->read_at(10, past);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  EXPECT_EQ(r.error().message(), "i/o: failed to fill whole buffer");

  ASSERT_TRUE(f->set_length(3));
  EXPECT_EQ(*f->length(), 3u);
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
  EXPECT_FALSE(fs_->sync_dir(dir_ / "x" / "f"));

  ASSERT_TRUE(fs_->rename(dir_ / "x", dir_ / "z"));
  EXPECT_TRUE(fs::exists(dir_ / "z" / "f"));
  ASSERT_TRUE(fs_->remove(dir_ / "z" / "f"));
  EXPECT_EQ(fs_->remove(dir_ / "z" / "f").error().source(), std::errc::no_such_file_or_directory);
  ASSERT_TRUE(fs_->create(dir_ / "z" / "file"));
  EXPECT_EQ(fs_->create_dirs(dir_ / "z" / "file" / "sub").error().kind(), Error::Kind::Io);

  ASSERT_TRUE(fs_->create(dir_ / "z" / "y" / "deep"));
  ASSERT_TRUE(fs_->remove_all(dir_ / "z"));
  EXPECT_FALSE(fs::exists(dir_ / "z"));
  EXPECT_TRUE(fs_->remove_all(dir_ / "z"));  // missing is fine
}

}  // namespace
}  // namespace orvostore
