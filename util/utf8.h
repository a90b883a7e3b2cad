// UTF-8 as every component checks and shows it. Strict: no overlong forms, no
// surrogates (U+D800 to U+DFFF), nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvolan {

// The length (1 to 4) of the valid sequence that `bytes` starts with, its
// code point in `*cp` when given; 0 when `bytes` is empty or starts with none.
size_t utf8_sequence(std::span<const uint8_t> bytes, char32_t* cp = nullptr);

bool valid_utf8(std::span<const uint8_t> bytes);
bool valid_utf8(std::string_view text);

// `bytes` with every byte that starts no valid sequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const uint8_t> bytes);
std::string lossy_utf8(std::string_view text);

// Appends the UTF-8 form of `cp` (a Unicode scalar value) to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace orvolan
