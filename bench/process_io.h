// What this process has written, for the benchmarks that weigh the bytes a
// store puts on disk against the data it was given.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace orvolan::bench {

// Bytes this process has handed to write calls so far: the segments' and
// the database's (both write with pwrite, so every page a commit writes
// counts).
inline uint64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "wchar:") return value;
  }
  return 0;
}

}  // namespace orvolan::bench
