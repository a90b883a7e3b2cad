/*
 * Tests the UTF-8 helpers from util/utf8.h: strict validation against a table of well-formed and
 * malformed byte strings, lossy repair that swaps bad bytes for a fixed replacement sequence, and
 * a round trip where append_utf8 encodes a code point and utf8_sequence decodes it and reports the
 * bytes consumed.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace orvolan {
namespace {

TEST(Utf8, StrictValidity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},                // é
      {"\xE2\x82\xAC", true},            // €
      {"\xF0\x9F\x98\x80", true},        // U+1F600
      {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF
      {"\xC0\xAF", false},               // overlong '/'
      {"\xE0\x80\xAF", false},           // overlong
      {"\xF0\x80\x80\xAF", false},       // overlong
      {"\xED\xA0\x80", false},           // surrogate U+D800
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},               // truncated
      {"\x80", false},                   // lone continuation
      {"a\xFF", false},
  };
  // Streaming the bytes into the failure message shows which table entry failed.
  for (const Case& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyReplacesEachByteThatStartsNoSequence) {
  EXPECT_EQ(lossy_utf8(std::string("caf\xC3\xA9")), "caf\xC3\xA9");
  EXPECT_EQ(lossy_utf8(std::string("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
  // A truncated sequence: its lead byte and its continuation each become one.
  EXPECT_EQ(lossy_utf8(std::string("\xE2\x82" "A")), "\xEF\xBF\xBD\xEF\xBF\xBD" "A");
  // A surrogate encoding is rejected byte by byte, so each of its three bytes gets its own
  // replacement rather than one for the whole sequence.
  EXPECT_EQ(lossy_utf8(std::string("\xED\xA0\x80")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, SequenceDecodesAndAppendRoundTrips) {
  for (char32_t cp : {U'\0', U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, cp);
    char32_t back = 0;
    // The returned length must equal the whole encoded string, so each code point, the zero one
    // included, must decode from exactly one sequence.
    ASSERT_EQ(utf8_sequence({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, &back), s.size());
    EXPECT_EQ(back, cp);
  }
}

}  // namespace
}  // namespace orvolan
