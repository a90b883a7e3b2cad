#include "store/codec.h"

#include <blake3.h>
#include <isa-l/crc.h>
#include <lz4.h>

#include <climits>

namespace orvostore {

namespace {

void hash_once(std::span<const uint8_t> data, Hash& out) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  blake3_hasher_finalize(&hasher, out.data(), out.size());
}

}  // namespace

Hash blake3(std::span<const uint8_t> data) {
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
  Hash out;
  hash_once(data, out);
  return out;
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
