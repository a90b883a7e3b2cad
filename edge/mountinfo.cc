/*
 * Parses the kernel's mountinfo text line by line into MountEntry values. Each line is split on
 * whitespace, and the fields are found relative to the lone "-" separator, because the optional
 * fields before it vary in number.
 */
#include "edge/mountinfo.h"

#include <algorithm>
#include <iterator>
#include <sstream>

#include "util/read_file.h"

namespace orvod {

namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded. For example, "\040" gives
    // 0*64+4*8+0 = 32, a space. Anything else is copied as it is.
    if (s[i] == '\\' && i + 3 < s.size() && std::all_of(s.begin() + i + 1, s.begin() + i + 4, [](char c) {
          return c >= '0' && c <= '7';
        })) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(f), std::istream_iterator<std::string>()};
    // id parent major:minor root target options [optional...] - fstype source super
    auto dash = std::find(w.begin(), w.end(), "-");
    // A line is skipped rather than failing the parse if it has fewer than ten words, no "-",
    // fewer than six fields before the "-", or fewer than two after it.
    if (w.size() < 10 || dash == w.end() || dash - w.begin() < 6 || w.end() - dash < 3) continue;
    out.push_back({w[2], unescape(*(dash + 2)), unescape(w[4]), unescape(*(dash + 1)), w[5]});
  }
  return out;
}

std::vector<MountEntry> read_mountinfo(const std::filesystem::path& mountinfo) {
  return parse_mountinfo(orvolan::read_file(mountinfo));
}

}  // namespace orvod
