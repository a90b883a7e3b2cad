// Helpers for the tests of the supervisor, the tool and the app: scratch folders,
// environment variables set for a scope, scripts, waiting for a condition.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "util/read_file.h"

namespace orvolan::testing {

// A fresh folder, removed with its contents when the value goes.
class Scratch {
 public:
  Scratch() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("orvolan-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullptr, unsets) a variable until the scope ends.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline void writeScript(const std::filesystem::path& path, const std::string& body) {
  {
    std::ofstream out(path, std::ios::trunc);
    out << body;
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

inline std::string readFile(const std::filesystem::path& path) { return orvolan::read_file(path.string()); }

// Polls `done` until it holds or `limit` passes; whether it held.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace orvolan::testing
