// A fresh directory under /tmp for one test, removed with everything in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace orvostore {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvostore.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "meta.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Starts over with an empty directory (for tables of cases).
  void reset_dir() {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;  // dir_/"meta.db"
};

}  // namespace orvostore
