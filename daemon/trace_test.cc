/*
 * Tests the Trace recorder. Nested begin/end pairs each write one text line, holding the depth at
 * begin, in the order the operations end. An abandoned operation writes nothing. A Trace without a
 * file only counts operations in flight. from_env opens, truncates or refuses the file named by
 * ORVOD_TRACE.
 */
#include "daemon/trace.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/test_support.h"

namespace orvod {
namespace {

using testing::read_text;
using testing::ScratchDir;

struct Line {
  uint64_t start, end;
  uint32_t depth;
  char op;
  uint64_t offset;
  uint32_t length;
};

// Parses each text line as the six fields of Line. The check needs every field read and the stream
// at its end, so a missing field, a trailing space or an extra column fails it.
std::vector<Line> lines_of(const std::string& text) {
  std::vector<Line> out;
  std::istringstream in(text);
  std::string s;
  while (std::getline(in, s)) {
    Line l{};
    std::istringstream f(s);
    f >> l.start >> l.end >> l.depth >> l.op >> l.offset >> l.length;
    EXPECT_TRUE(f && f.eof()) << s;
    out.push_back(l);
  }
  return out;
}

TEST(Trace, OneLinePerFinishedOperationWithDepths) {
  ScratchDir d;
  auto t = Trace::to_file(d / "trace");
  ASSERT_TRUE(t);
  // b begins while a is still open, so b gets depth 2. b ends first, so its line comes first.
  auto a = (*t)->begin();
  auto b = (*t)->begin();
  (*t)->end(b, 'W', 4096, 512);
  (*t)->end(a, 'R', 0, 131072);
  // By now a and b have ended, so c begins at depth 1. abandon then closes it without a line,
  // which leaves nothing in flight.
  auto c = (*t)->begin();
  (*t)->abandon();  // a failed write: no line
  auto e = (*t)->begin();
  (*t)->end(e, 'C', 0, 0);
  EXPECT_EQ(c.depth, 1u);
  EXPECT_EQ((*t)->inflight(), 0u);

  const std::string text = read_text(d / "trace");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto lines = lines_of(text);
  // Three lines, W, R and C; the abandoned operation has none.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].op, 'W');
  EXPECT_EQ(lines[0].depth, 2u);
  EXPECT_EQ(lines[0].offset, 4096u);
  EXPECT_EQ(lines[0].length, 512u);
  EXPECT_EQ(lines[1].op, 'R');
  EXPECT_EQ(lines[1].depth, 1u);
  EXPECT_EQ(lines[1].length, 131072u);
  EXPECT_EQ(lines[2].op, 'C');
  EXPECT_EQ(lines[2].depth, 1u);
  for (const auto& l : lines) EXPECT_LE(l.start, l.end);
  EXPECT_LE(lines[0].end, lines[1].end);  // lines come in the order operations end
}

// A default Trace has no file, yet begin still counts depth and end brings the count back to 0.
TEST(Trace, WithoutFileCountsOnly) {
  Trace t;
  EXPECT_FALSE(t.enabled());
  auto s = t.begin();
  EXPECT_EQ(s.depth, 1u);
  t.end(s, 'R', 0, 1);
  EXPECT_EQ(t.inflight(), 0u);
}

TEST(Trace, FromEnvironment) {
  ScratchDir d;
  ::unsetenv("ORVOD_TRACE");
  // With the variable unset, from_env succeeds with a disabled Trace.
  auto off = Trace::from_env();
  ASSERT_TRUE(off);
  EXPECT_FALSE((*off)->enabled());

  ::setenv("ORVOD_TRACE", (d / "no-such-dir/trace").c_str(), 1);
  auto missing = Trace::from_env();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");

  ::setenv("ORVOD_TRACE", "", 1);
  // An empty value is refused rather than read as "off".
  EXPECT_FALSE(Trace::from_env());

  // An existing file is truncated.
  testing::write_file(d / "t", {'o', 'l', 'd', '\n'});
  ::setenv("ORVOD_TRACE", (d / "t").c_str(), 1);
  auto on = Trace::from_env();
  ASSERT_TRUE(on);
  EXPECT_TRUE((*on)->enabled());
  EXPECT_EQ(read_text(d / "t"), "");
  ::unsetenv("ORVOD_TRACE");
}

}  // namespace
}  // namespace orvod
