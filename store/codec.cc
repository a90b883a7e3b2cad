#include "store/codec.h"

#include <blake3.h>
#include <isa-l/crc.h>
#include <lz4.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

// The library's many-inputs compression, which its own hasher uses for the
// chunks of one input; declared here as the library defines it.
extern "C" void blake3_hash_many(const uint8_t* const* inputs, size_t num_inputs, size_t blocks,
                                 const uint32_t key[8], uint64_t counter, bool increment_counter,
                                 uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out);

namespace orvostore {

namespace {

// BLAKE3's initial value and domain flags.
constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kChunkStart = 1 << 0;
constexpr uint8_t kChunkEnd = 1 << 1;
constexpr uint8_t kParent = 1 << 2;
constexpr uint8_t kRoot = 1 << 3;
constexpr size_t kChunkLen = 1024;
constexpr size_t kBlocksPerChunk = kChunkLen / 64;
constexpr size_t kHashBatch = 16;  // the widest SIMD degree of the library

void hash_once(std::span<const uint8_t> data, Hash& out) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  blake3_hasher_finalize(&hasher, out.data(), out.size());
}

void know_features() {
  // The library detects the CPU's features on first use into an
  // unsynchronised global; one hash under a static initialiser makes that
  // happen on one thread, before any other can hash.
  static const bool features_known = [] {
    const std::vector<uint8_t> block(4096, 0);
    Hash ignored;
    hash_once(block, ignored);
    return true;
  }();
  (void)features_known;
}

}  // namespace

Hash blake3(std::span<const uint8_t> data) {
  know_features();
  Hash out;
  hash_once(data, out);
  return out;
}

void blake3_blocks(std::span<const uint8_t* const> blocks, Hash* out) {
  // A 4096-byte input is four chunks under a tree of three parents: chunk i
  // hashed with counter i, the parents of chunks 0+1 and 2+3, and the root
  // over those two. Each level runs for up to kHashBatch blocks at once.
  static_assert(kBlockSize == 4 * kChunkLen);
  know_features();
  for (size_t base = 0; base < blocks.size(); base += kHashBatch) {
    const size_t n = std::min(kHashBatch, blocks.size() - base);
    const uint8_t* inputs[2 * kHashBatch];
    alignas(64) uint8_t chunk_cv[kHashBatch * 32];
    alignas(64) uint8_t chunks[kHashBatch][4 * 32];  // the four chunk values of each block, in order
    for (size_t c = 0; c < 4; ++c) {
      for (size_t j = 0; j < n; ++j) inputs[j] = blocks[base + j] + c * kChunkLen;
      blake3_hash_many(inputs, n, kBlocksPerChunk, kIv, c, false, 0, kChunkStart, kChunkEnd, chunk_cv);
      for (size_t j = 0; j < n; ++j) std::memcpy(&chunks[j][c * 32], &chunk_cv[j * 32], 32);
    }
    alignas(64) uint8_t parents[kHashBatch][2 * 32];  // both parents of each block, in order
    for (size_t j = 0; j < n; ++j) {
      inputs[2 * j] = &chunks[j][0];
      inputs[2 * j + 1] = &chunks[j][64];
    }
    blake3_hash_many(inputs, 2 * n, 1, kIv, 0, false, kParent, 0, 0, &parents[0][0]);
    for (size_t j = 0; j < n; ++j) inputs[j] = &parents[j][0];
    alignas(64) uint8_t roots[kHashBatch * 32];
    blake3_hash_many(inputs, n, 1, kIv, 0, false, kParent | kRoot, 0, 0, roots);
    for (size_t j = 0; j < n; ++j) std::memcpy(out[base + j].data(), &roots[j * 32], 32);
  }
}

uint32_t crc32c(std::span<const uint8_t> data) {
  // crc32_iscsi takes an int length and a non-const pointer; it does not
  // write through it. Feed large inputs in pieces.
  uint32_t crc = 0xFFFFFFFF;
  auto* p = const_cast<uint8_t*>(data.data());
  size_t left = data.size();
  while (left > 0) {
    const size_t n = left < size_t(1) << 30 ? left : size_t(1) << 30;
    crc = crc32_iscsi(p, int(n), crc);
    p += n;
    left -= n;
  }
  return crc ^ 0xFFFFFFFF;
}

size_t lz4_compress_into(std::span<const uint8_t> input, std::span<uint8_t> out) {
  if (input.size() > size_t(LZ4_MAX_INPUT_SIZE)) return 0;
  // One state per thread, reset the fast way: a state made for each call is
  // cleared whole (16 KiB), which costs about as much as compressing a block
  // of random bytes. After the reset the block is independent of whatever
  // the state compressed before: a plain LZ4 block, no dictionary.
  struct State {
    LZ4_stream_t* stream = LZ4_createStream();
    ~State() { LZ4_freeStream(stream); }
  };
  thread_local State state;
  LZ4_stream_t* stream = state.stream;
  if (stream == nullptr) {
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(input.data()),
                                       reinterpret_cast<char*>(out.data()), int(input.size()),
                                       int(std::min<size_t>(out.size(), INT_MAX)));
    return n <= 0 ? 0 : size_t(n);
  }
  LZ4_resetStream_fast(stream);
  const int n = LZ4_compress_fast_continue(stream, reinterpret_cast<const char*>(input.data()),
                                           reinterpret_cast<char*>(out.data()), int(input.size()),
                                           int(std::min<size_t>(out.size(), INT_MAX)), 1);
  return n <= 0 ? 0 : size_t(n);
}

std::vector<uint8_t> lz4_compress(std::span<const uint8_t> input) {
  if (input.size() > size_t(LZ4_MAX_INPUT_SIZE)) return {};
  std::vector<uint8_t> out(lz4_bound(input.size()));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(input.data()),
                                     reinterpret_cast<char*>(out.data()), int(input.size()),
                                     int(out.size()));
  if (n <= 0) return {};
  out.resize(size_t(n));
  return out;
}

std::optional<size_t> lz4_decompress_into(std::span<const uint8_t> block, std::span<uint8_t> out) {
  if (block.size() > size_t(INT_MAX) || out.size() > size_t(INT_MAX)) return std::nullopt;
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                                    int(block.size()), int(out.size()));
  if (n < 0) return std::nullopt;
  return size_t(n);
}

std::optional<std::vector<uint8_t>> lz4_decompress(std::span<const uint8_t> block, size_t max_out) {
  if (block.size() > size_t(INT_MAX) || max_out > size_t(INT_MAX)) return std::nullopt;
  std::vector<uint8_t> out(max_out);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                    reinterpret_cast<char*>(out.data()), int(block.size()),
                                    int(max_out));
  if (n < 0) return std::nullopt;
  out.resize(size_t(n));
  return out;
}

}  // namespace orvostore
