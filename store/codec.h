// Content hashing (BLAKE3), record checksums (CRC-32C) and the LZ4 block
// format, as the store's formats use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "store/types.h"

namespace orvostore {

// BLAKE3, 32-byte output.
Hash blake3(std::span<const uint8_t> data);

// BLAKE3 of each of `blocks.size()` inputs of exactly 4096 bytes, into
// out[0] onwards: the digests blake3() gives, made several blocks at a time,
// so that the SIMD lanes of the hash hold chunks of different blocks (one
// block alone fills only four).
void blake3_blocks(std::span<const uint8_t* const> blocks, Hash* out);

// CRC-32C (Castagnoli; initial value all ones, final complement), so that
// crc32c("123456789") == 0xE3069283.
uint32_t crc32c(std::span<const uint8_t> data);

// The worst-case LZ4 output for `len` input bytes, as the store sizes it:
// len * 110 / 100 + 20 (4525 for a block).
inline constexpr size_t lz4_bound(size_t len) { return len * 110 / 100 + 20; }

// One LZ4 block (no length prefix). Empty when the output does not fit in
// lz4_bound(input.size()) bytes, which cannot happen for inputs the store
// passes.
std::vector<uint8_t> lz4_compress(std::span<const uint8_t> input);

// One LZ4 block into `out` (any size). Its length, or 0 when it would not fit
// in `out`.
size_t lz4_compress_into(std::span<const uint8_t> input, std::span<uint8_t> out);

// Decodes one LZ4 block into at most `max_out` bytes. nullopt when the block
// is malformed, refers before the start of the output, or would produce more
// than `max_out` bytes.
std::optional<std::vector<uint8_t>> lz4_decompress(std::span<const uint8_t> block, size_t max_out);
// The same into `out`, which bounds the output; the number of bytes produced.
std::optional<size_t> lz4_decompress_into(std::span<const uint8_t> block, std::span<uint8_t> out);

}  // namespace orvostore
