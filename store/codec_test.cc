#include "store/codec.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <functional>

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

// Every block that LZ4 makes strictly shorter is compressed, whatever the
// thread compressed before, and decodes to itself alone.
TEST(Lz4Test, EachBlockCompressesAloneOnTheThreadsState) {
  auto random = [](std::span<uint8_t> bytes, uint32_t seed) {
    for (auto& b : bytes) {
      seed = seed * 1103515245 + 12345;
      b = uint8_t(seed >> 24);
    }
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> fill;
    bool compresses;  // strictly shorter than the block
  };
  const std::vector<Case> cases = {
      {"one byte repeated", [](auto& b) { std::fill(b.begin(), b.end(), 0x41); }, true},
      {"random", [&](auto& b) { random(b, 5); }, false},
      // A file's last block: data, then zeros.
      {"random then zeros", [&](auto& b) { random(std::span(b).first(3000), 6); }, true},
      {"zeros then random", [&](auto& b) { random(std::span(b).last(3000), 7); }, true},
      // Random sectors of 512 bytes, each starting with the same 16 bytes:
      // LZ4 saves a few bytes of the block, and they count.
      {"random sectors with one stamp",
       [&](auto& b) {
         random(b, 10);
         for (size_t at = 0; at < b.size(); at += 512) std::fill_n(b.begin() + long(at), 16, uint8_t(0x5A));
       },
       true},
      {"text",
       [](auto& b) {
         const std::string_view words = "the store keeps every block once, ";
         for (size_t at = 0; at < b.size(); ++at) b[at] = uint8_t(words[(at * 7 / 5) % words.size()]);
       },
       true},
      // Shrinks only between its ends.
      {"random ends, zeros between",
       [&](auto& b) {
         random(std::span(b).first(512), 8);
         random(std::span(b).last(512), 9);
       },
       true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> block(4096, 0);
    c.fill(block);
    std::vector<uint8_t> out(4095);
    const size_t n = lz4_compress_into(block, out);
    EXPECT_EQ(n > 0, c.compresses) << c.name;
    // Decodes alone, although the thread's state compressed other blocks before.
    if (n > 0) {
      EXPECT_EQ(lz4_decompress(std::span(out).first(n), 4096), block) << c.name;
    }
  }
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
