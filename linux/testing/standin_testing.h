// Helpers for the stand-ins' own tests: a scratch folder swept of mounts and
// loop devices when it goes, and running one stand-in by its path.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "edge/command.h"
#include "linux/testing/drive_sandbox.h"

namespace orvolan::testing {

inline std::filesystem::path standin_dir() {
#ifdef ORVOLAN_BINARY_DIR
  return std::filesystem::path(ORVOLAN_BINARY_DIR) / "linux/bin";
#else
  return {};
#endif
}

// Runs the stand-in `tool` with `args`.
inline orvod::CommandOutcome run_standin(const std::string& tool, std::vector<std::string> args) {
  auto r = orvod::system_runner()->run({(standin_dir() / tool).string(), std::move(args)}, {});
  if (!r) return {orvod::CommandOutcome::End::Exited, 127, {}, r.error().message()};
  return *r;
}

inline orvod::CommandOutcome run_program(const std::string& path, std::vector<std::string> args) {
  auto r = orvod::system_runner()->run({path, std::move(args)}, {});
  if (!r) return {orvod::CommandOutcome::End::Exited, 127, {}, r.error().message()};
  return *r;
}

// A fresh folder (its real path) that takes every mount and loop device below
// it along when it goes.
class SweptDir {
 public:
  explicit SweptDir(const std::string& tag = "standin") {
    static std::atomic<int> n{0};
    path_ = std::filesystem::canonical(std::filesystem::temp_directory_path()) /
            ("orvolan-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~SweptDir() {
    sweep(path_);
    remove_if_unmounted(path_, path_);
  }
  SweptDir(const SweptDir&) = delete;
  SweptDir& operator=(const SweptDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace orvolan::testing
