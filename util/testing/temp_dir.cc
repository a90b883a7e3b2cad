/*
 * Makes a fresh test folder at construction, empties it on reset, and removes it with its contents
 * on destruction, ignoring any removal errors.
 */
#include "util/testing/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace orvolan::testing {

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. With prefix "orvolan" this gives "/tmp/orvolan-XXXXXX", and
  // mkdtemp replaces the six X characters inside the buffer, which is why it gets data().
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror(("mkdtemp " + templ).c_str());
    std::abort();  // a test without its folder cannot run
  }
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // best effort; a leftover is harmless
}

void TempDir::reset() const {
  std::error_code ec;
  // If the folder cannot be opened, the error_code form yields an empty range, so reset does
  // nothing instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
}

}  // namespace orvolan::testing
