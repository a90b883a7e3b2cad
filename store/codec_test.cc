#include "store/codec.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace orvostore {
namespace {

std::string hex(const Hash& h) {
  std::string out;
  for (const uint8_t b : h) out += fmt::format("{:02x}", b);
  return out;
}

// The digest of `data` as the b3sum tool computes it.
std::string b3sum(const std::vector<uint8_t>& data) {
  const auto path = std::filesystem::temp_directory_path() /
                    fmt::format("codec_test_{}_{}.bin", ::getpid(), data.size());
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  }
  const std::string cmd = fmt::format("/usr/bin/b3sum --no-names '{}'", path.string());
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char line[128] = {};
  const bool got = p != nullptr && std::fgets(line, sizeof line, p) != nullptr;
  if (p != nullptr) {
    EXPECT_EQ(::pclose(p), 0);
  }
  std::filesystem::remove(path);
  EXPECT_TRUE(got);
  std::string s = line;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i % 251);
  return v;
}

TEST(Blake3Test, AgreesWithB3sum) {
  // Empty, one byte, exactly one chunk, just over one chunk, a block, many chunks.
  for (const size_t n : {0, 1, 1024, 1025, 4096, 100000}) {
    const auto data = pattern(n);
    EXPECT_EQ(hex(blake3(data)), b3sum(data)) << n << " bytes";
  }
  EXPECT_EQ(hex(blake3({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3Test, BlocksHashedTogetherMatchOneAtATime) {
  // Batches below, at and across the SIMD width; zero, patterned and
  // pseudo-random blocks, each block different.
  for (const size_t count : {1, 3, 15, 16, 17, 40}) {
    std::vector<std::vector<uint8_t>> blocks;
    uint32_t x = uint32_t(count);
    for (size_t i = 0; i < count; ++i) {
      std::vector<uint8_t> b(4096, 0);
      if (i % 3 == 1) b = pattern(4096);
      if (i % 3 == 2) {
        for (auto& v : b) {
          x = x * 1103515245 + 12345;
          v = uint8_t(x >> 24);
        }
      }
      b[i % 4096] ^= uint8_t(i + 1);
      blocks.push_back(std::move(b));
    }
    std::vector<const uint8_t*> ptrs;
    for (const auto& b : blocks) ptrs.push_back(b.data());
    std::vector<Hash> got(count);
    blake3_blocks(ptrs, got.data());
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(got[i], blake3(blocks[i])) << "block " << i << " of " << count;
    EXPECT_EQ(hex(got.back()), b3sum(blocks.back())) << count;
  }
}

TEST(Crc32cTest, CheckValue) {
  const std::string s = "123456789";
  EXPECT_EQ(crc32c(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())), 0xE3069283u);
  EXPECT_EQ(crc32c({}), 0u);
}

TEST(Lz4Test, RoundTripsABlock) {
  std::vector<uint8_t> block(4096, 7);
  for (size_t i = 0; i < block.size(); i += 97) block[i] = uint8_t(i);
  const auto packed = lz4_compress(block);
  ASSERT_FALSE(packed.empty());
  EXPECT_LT(packed.size(), block.size());
  EXPECT_EQ(lz4_decompress(packed, 4096), block);
}

TEST(Lz4Test, CompressIntoKeepsOnlyWhatFits) {
  std::vector<uint8_t> block(4096, 7);
  std::vector<uint8_t> out(4095);
  const size_t n = lz4_compress_into(block, out);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(lz4_decompress(std::span(out).first(n), 4096), block);
  uint32_t x = 99;
  for (auto& b : block) {
    x = x * 1103515245 + 12345;
    b = uint8_t(x >> 24);
  }
  EXPECT_EQ(lz4_compress_into(block, out), 0u);  // random bytes do not shrink
}

TEST(Lz4Test, IncompressibleBlockFitsTheBound) {
  std::vector<uint8_t> block(4096);
  uint32_t x = 12345;
  for (auto& b : block) {
    x = x * 1103515245 + 12345;
    b = uint8_t(x >> 24);
  }
  EXPECT_EQ(lz4_bound(4096), 4525u);
  const auto packed = lz4_compress(block);
  ASSERT_FALSE(packed.empty());
  EXPECT_LE(packed.size(), 4525u);
  EXPECT_EQ(lz4_decompress(packed, 4096), block);
}

TEST(Lz4Test, RejectsBadBlocks) {
  const std::vector<uint8_t> block(4097, 0);
  const auto packed = lz4_compress(block);
  // Decodes to more than the limit.
  EXPECT_FALSE(lz4_decompress(packed, 4096).has_value());
  EXPECT_TRUE(lz4_decompress(packed, 4097).has_value());
  // A match that refers before the start of the output: one literal, then
  // offset 0x100.
  const std::vector<uint8_t> back = {0x10, 'a', 0x00, 0x01, 0x00};
  EXPECT_FALSE(lz4_decompress(back, 4096).has_value());
  // Truncated input.
  EXPECT_FALSE(lz4_decompress(std::span(packed).first(packed.size() - 3), 4097).has_value());
}

}  // namespace
}  // namespace orvostore
