#include "edge/platform.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "util/testing/temp_dir.h"

namespace orvod::platform {
namespace {

namespace fs = std::filesystem;

// A home reached through a symbolic link: d/home -> d/real, with
// d/real/Library.
class Platform : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(d / "real/Library");
    fs::create_symlink(d / "real", d / "home");
  }
  const orvolan::testing::TempDir temp{"orvod-platform"};
  const fs::path d = fs::canonical(temp.path());
};

TEST_F(Platform, ListedPathsHaveTheirFoldersResolved) {
  struct Case {
    fs::path given, listed;
  };
  for (const Case& c : std::vector<Case>{
           {d / "home/Library/nfs", d / "real/Library/nfs"},  // the last part is not looked at
           {d / "home/Orvolan", d / "real/Orvolan"},
           {d / "real/Orvolan", d / "real/Orvolan"},
           {d / "missing/x", d / "missing/x"},  // cannot be resolved: as it is
       }) {
    EXPECT_EQ(listed_form_linux(c.given), c.listed) << c.given;
  }
}

// The stand-ins and the tool compare a path they are given with the mount
// table's through this one form: every spelling of a place gives the same.
TEST_F(Platform, NormalListedFormIsOneSpellingPerPlace) {
  struct Case {
    fs::path given, form;
  };
  for (const Case& c : std::vector<Case>{
           {d / "real/Orvolan", d / "real/Orvolan"},
           {d / "real/Orvolan/", d / "real/Orvolan"},
           {d / "real/Orvolan//", d / "real/Orvolan"},
           {d / "real/./Library/../Orvolan", d / "real/Orvolan"},
           {d / "home/Orvolan", d / "real/Orvolan"},  // the folder through a link, resolved
           {d / "home", d / "home"},                  // the last part is not looked at
           {d / "missing/x", d / "missing/x"},        // cannot be resolved: as it is
           {"/", "/"},
           {"", ""},  // nothing to make absolute: as given, not a throw
       }) {
    EXPECT_EQ(normal_listed_form(c.given), c.form) << c.given;
  }
  // Relative to the working folder.
  const fs::path before = fs::current_path();
  fs::current_path(d / "home");
  EXPECT_EQ(normal_listed_form("Library/"), d / "real/Library");
  fs::current_path(before);
}

}  // namespace
}  // namespace orvod::platform
