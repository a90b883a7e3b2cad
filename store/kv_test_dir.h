// A fresh directory for one test of the metadata database, removed with
// everything in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "util/testing/temp_dir.h"

namespace orvostore {

class TempDirTest : public ::testing::Test {
 protected:
  // Starts over with an empty directory (for tables of cases).
  void reset_dir() { temp_.reset(); }

  orvolan::testing::TempDir temp_{"orvostore"};
  std::filesystem::path dir_ = temp_.path();
  std::filesystem::path path_ = dir_ / "meta.db";
};

}  // namespace orvostore
