// How Store::read and Store::write cut an access: into runs of at most
// kRunBytes, each under one hold of the main lock, and each run into the
// pieces of its blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "store/types.h"

namespace orvostore {

// Reads and writes are cut into runs of at most this many bytes, each under
// one hold of the main lock and (for writes) with its own commit. This bounds
// what a huge call encodes or copies ahead, and keeps every light commit
// record far below the 32-bit record length.
inline constexpr uint64_t kRunBytes = uint64_t{8} << 20;

// The length of the next run starting at `at`, ending at a multiple of
// kRunBytes so whole blocks stay whole.
inline uint64_t run_len(uint64_t at, uint64_t remaining) {
  return std::min(remaining, kRunBytes - at % kRunBytes);
}

inline bool all_zero(std::span<const uint8_t> bytes) {
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if (word != 0) return false;
  }
  for (; i < bytes.size(); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// One block's share of an access.
struct Piece {
  uint64_t block = 0;
  uint32_t in = 0;   // offset inside the block
  uint32_t len = 0;
  size_t at = 0;     // offset inside the caller's buffer
};

inline std::vector<Piece> split(uint64_t offset, uint64_t len) {
  std::vector<Piece> pieces;
  pieces.reserve(len / kBlockSize + 2);
  for (uint64_t done = 0; done < len;) {
    uint64_t here = offset + done;
    uint32_t in = uint32_t(offset_in_block(here));
    uint32_t n = uint32_t(std::min<uint64_t>(kBlockSize - in, len - done));
    pieces.push_back(Piece{block_of(here), in, n, size_t(done)});
    done += n;
  }
  return pieces;
}

}  // namespace orvostore
