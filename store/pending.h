// Reads of records fetched after the main lock is released, batched where
// records follow each other in one file.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "store/file.h"
#include "store/types.h"

namespace orvostore {

// Where one record's bytes can be fetched: made under the store lock, fetched
// after it is released.
struct Pending {
  struct Buffered {
    std::vector<uint8_t> bytes;  // a copy taken from the segment buffer
  };
  struct File {
    FileRef file;
    uint64_t offset = 0;
    uint64_t len = 0;
  };
  std::variant<Buffered, File> source;

  Result<std::vector<uint8_t>> fetch() const;
  // The record's length, header included.
  uint64_t size() const;

  // Where fetch_into puts one record: its first bytes fill `first`, the
  // rest `second`; together they are exactly the record's size.
  struct Target {
    const Pending* pending = nullptr;
    std::span<uint8_t> first;
    std::span<uint8_t> second;
  };
  // Fetches every target, with no allocation: runs of targets whose records
  // follow each other on one handle are read with one read.
  static Result<void> fetch_into(std::span<const Target> targets);
  // The bytes of each entry, in order. Runs of File entries on one handle
  // whose ranges follow each other without a gap are read with one read.
  static Result<std::vector<std::vector<uint8_t>>> fetch_all(std::span<const Pending> list);
};

}  // namespace orvostore
