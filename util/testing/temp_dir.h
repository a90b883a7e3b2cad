// The one temporary folder of tests and benchmarks: a fresh folder under
// $TMPDIR (or /tmp), made by mkdtemp so parallel runs never share one, and
// removed with everything in it when the value goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvolan::testing {

class TempDir {
 public:
  // The folder's name starts with `prefix` and a dash.
  explicit TempDir(std::string_view prefix = "orvolan");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Empties the folder (for tables of cases that each need a fresh one).
  void reset() const;

 private:
  std::filesystem::path path_;
};

}  // namespace orvolan::testing
