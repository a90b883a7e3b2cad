// Helpers shared by the store's tests and benchmark: a temporary directory, a
// model of the device's bytes, and a deterministic random workload whose
// content can be regenerated from its seed (the crash tests rebuild in the
// parent exactly what a killed child wrote).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "util/testing/temp_dir.h"

namespace orvostore::testing {

using Bytes = std::vector<std::byte>;

using orvolan::testing::TempDir;

// splitmix64: small, fast and good enough for test data.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n); n > 0.
  uint64_t below(uint64_t n) { return next() % n; }
  void fill(std::span<std::byte> out) {
    size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
      uint64_t v = next();
      std::memcpy(out.data() + i, &v, 8);
    }
    if (i < out.size()) {
      uint64_t v = next();
      std::memcpy(out.data() + i, &v, out.size() - i);
    }
  }

 private:
  uint64_t state_;
};

inline Bytes random_bytes(uint64_t seed, size_t n) {
  Bytes b(n);
  Rng(seed).fill(b);
  return b;
}

inline Bytes filled(size_t n, uint8_t value) { return Bytes(n, std::byte{value}); }

inline uint64_t directory_bytes(const std::filesystem::path& dir, const std::string& suffix) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().string().ends_with(suffix)) total += e.file_size();
  }
  return total;
}

// Total length of the segment files of the store at `store_dir`.
inline uint64_t segment_bytes(const std::filesystem::path& store_dir) {
  return directory_bytes(store_dir / "segments", ".seg");
}

// One step of a random workload.
struct Op {
  enum class Kind { Write, Flush, Barrier };
  Kind kind = Kind::Write;
  uint64_t offset = 0;
  uint64_t len = 0;
  uint64_t seed = 0;   // content seed
  uint8_t style = 0;   // 0 zeros, 1 one repeated byte, 2 blocks from a small pool, 3 random
};

// The bytes a write op carries; a pure function of the op, so a checker can
// rebuild them.
inline Bytes op_content(const Op& op) {
  Bytes out(op.len);
  switch (op.style) {
    case 0:
      break;
    case 1:
      std::memset(out.data(), int(op.seed & 0xFF) | 1, out.size());
      break;
    case 2: {
      // Content depends on the device block, so whole blocks repeat across
      // writes and deduplicate.
      for (uint64_t i = 0; i < op.len;) {
        uint64_t at = op.offset + i;
        uint64_t block = at / 4096, in = at % 4096;
        uint64_t n = std::min<uint64_t>(4096 - in, op.len - i);
        Bytes pool_block = random_bytes(1000 + (op.seed + block) % 6, 4096);
        std::memcpy(out.data() + i, pool_block.data() + in, n);
        i += n;
      }
      break;
    }
    default:
      Rng(op.seed).fill(out);
  }
  return out;
}

// A deterministic stream of writes and flushes over a device of `size` bytes:
// aligned and unaligned ranges, tiny to multi-block, of all content styles.
class Workload {
 public:
  Workload(uint64_t seed, uint64_t size, uint64_t max_blocks = 16) : rng_(seed), size_(size), max_blocks_(max_blocks) {}

  Op next() {
    Op op;
    uint64_t roll = rng_.below(100);
    if (roll < 6) { op.kind = Op::Kind::Flush; return op; }
    if (roll < 9) { op.kind = Op::Kind::Barrier; return op; }
    uint64_t shape = rng_.below(4);
    if (shape == 0) {
      op.len = 1 + rng_.below(300);
    } else if (shape == 1) {
      op.len = 4096 * (1 + rng_.below(max_blocks_));
    } else {
      op.len = 1 + rng_.below(4096 * max_blocks_);
    }
    op.len = std::min(op.len, size_);
    bool aligned = rng_.below(2) == 0;
    uint64_t span = size_ - op.len;
    op.offset = rng_.below(span + 1);
    if (aligned) op.offset -= op.offset % 4096;
    op.seed = rng_.next();
    op.style = uint8_t(rng_.below(4));
    return op;
  }

 private:
  Rng rng_;
  uint64_t size_;
  uint64_t max_blocks_;
};

inline void apply(Bytes& image, const Op& op) {
  Bytes content = op_content(op);
  std::memcpy(image.data() + op.offset, content.data(), content.size());
}

}  // namespace orvostore::testing
