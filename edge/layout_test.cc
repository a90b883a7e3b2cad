/*
 * Checks that Layout derives its paths from HOME, that current() needs HOME, and that
 * binary_identity follows links, tells files apart and reports the system's error.
 */
#include "edge/layout.h"
#include "util/testing/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace orvod {
namespace {

TEST(Layout, PathsDeriveFromHome) {
  // With and without a trailing separator, the derived paths must be the same.
  for (const char* home : {"/Users/a", "/Users/a/"}) {
    auto l = Layout::for_home(home);
    EXPECT_EQ(l.store_dir, "/Users/a/Library/Application Support/Orvolan/store") << home;
    EXPECT_EQ(l.nfs_dir, "/Users/a/Library/Application Support/Orvolan/nfs");
    EXPECT_EQ(l.attach_error, "/Users/a/Library/Application Support/Orvolan/attach.error");
    EXPECT_EQ(l.running_marker, "/Users/a/Library/Application Support/Orvolan/orvod.running");
    EXPECT_EQ(l.mount_point, "/Users/a/Orvolan");
    EXPECT_EQ(l.log_file, "/Users/a/Library/Logs/Orvolan/orvod.log");
  }
  // An empty home yields relative paths rather than an error.
  EXPECT_EQ(Layout::for_home("").store_dir, "Library/Application Support/Orvolan/store");
}

TEST(Layout, CurrentNeedsHome) {
  const char* saved = std::getenv("HOME");
  // HOME is copied before it is unset, since the string that getenv returned may change once the
  // environment does.
  std::string keep = saved ? saved : "";
  ::unsetenv("HOME");
  auto l = Layout::current();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "HOME is not set");
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(Layout::current()->mount_point, "/h/Orvolan");
  // The earlier HOME is put back when there was one, so later tests see it.
  if (saved) ::setenv("HOME", keep.c_str(), 1);
}

TEST(Layout, BinaryIdentityFollowsLinksAndChangesWithTheFile) {
  const orvolan::testing::TempDir temp("orvod-layout");
  const std::filesystem::path& dir = temp.path();
  std::ofstream(dir / "a") << "x";
  std::ofstream(dir / "b") << "y";
  std::filesystem::create_symlink(dir / "a", dir / "link");
  auto a = binary_identity(dir / "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(binary_identity(dir / "link").value(), *a);
  EXPECT_NE(binary_identity(dir / "b").value(), *a);
  // Two colons mean exactly three fields: device, inode and mtime.
  EXPECT_EQ(std::count(a->begin(), a->end(), ':'), 2);
  EXPECT_EQ(a->find('\n'), std::string::npos);
  auto missing = binary_identity(dir / "missing");
  ASSERT_FALSE(missing);
  // This is strerror's text for ENOENT.
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST(Layout, CurrentExecutableExists) {
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(binary_identity(*exe));
}

}  // namespace
}  // namespace orvod
