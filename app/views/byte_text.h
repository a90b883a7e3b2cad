#pragma once

#include <QString>

#include <cstdint>

namespace orvolan {

// Every byte count the app shows, as file sizes are shown: decimal multiples
// ("bytes", "KB", "MB", "GB", "TB", "PB", "EB"), none after the separator for
// bytes and KB, one for MB, two from GB on, trailing zeros dropped, zero
// written as a number with its unit ("0 bytes"), in the user's locale. The
// count is rounded first and the unit chosen after, so 999,999 bytes read
// "1 MB". A negative count reads as the minus sign and the text of its size.
QString byteText(std::int64_t count);
// The drive's counts are unsigned; those above 2^63 - 1 are shown as
// 2^63 - 1.
QString byteText(std::uint64_t count);
inline QString byteText(int count) { return byteText(std::int64_t(count)); }

}  // namespace orvolan
