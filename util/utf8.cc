/*
 * Decodes UTF-8 one sequence at a time with utf8_sequence, which both valid_utf8 and lossy_utf8
 * step through, and encodes code points with append_utf8. utf8_sequence reads the lead byte to
 * learn the sequence length and the bits it carries, narrows the allowed range of the second byte,
 * then folds in six bits from each continuation byte. valid_utf8 stops at the first 0, and
 * lossy_utf8 replaces the byte there and moves on.
 */
#include "util/utf8.h"

namespace orvolan {

namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

size_t utf8_sequence(std::span<const uint8_t> b, char32_t* cp) {
  if (b.empty()) return 0;
  const uint8_t c = b[0];
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  // The second byte's range excludes overlong forms (E0, F0), surrogates (ED)
  // and values past U+10FFFF (F4).
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t value;
  // C0 and C1 could only start overlong two-byte forms, and F5 to FF would pass U+10FFFF, so they
  // fall through to the final else along with stray continuation bytes 80 to BF. Example: C3 A9
  // gives value 0x03 here, then (0x03 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, value = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length is checked before b[1] is read; only the second byte gets the narrowed range, and
  // the others are checked just for the 10xxxxxx pattern.
  if (b.size() < n || b[1] < lo || b[1] > hi) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b[k] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b[k] & 0x3F);
  }
  if (cp) *cp = value;
  return n;
}

bool valid_utf8(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const size_t n = utf8_sequence(bytes);
    if (n == 0) return false;
    bytes = bytes.subspan(n);
  }
  return true;
}

bool valid_utf8(std::string_view text) { return valid_utf8(bytes_of(text)); }

std::string lossy_utf8(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t n = utf8_sequence(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advancing a single byte resynchronises on the next byte. For E2 82 'A', E2 fails because
      // 'A' is no continuation byte, 82 fails as a lead byte, so the output is two U+FFFD and then
      // 'A'.
      n = 1;
    } else {
      // A valid sequence is copied byte for byte, so valid input comes out unchanged.
      out.append(reinterpret_cast<const char*>(bytes.data()), n);
    }
    bytes = bytes.subspan(n);
  }
  return out;
}

std::string lossy_utf8(std::string_view text) { return lossy_utf8(bytes_of(text)); }

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // Reverses the two-byte decode: 0xE9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace orvolan
