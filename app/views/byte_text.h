#pragma once

#include <QString>

#include <cstdint>

namespace orvolan {

// Every byte count the app shows: decimal (SI) multiples as file sizes are
// shown, zero written as a number with its unit ("0 bytes"), in the user's
// locale. The count is taken as a signed 64-bit value; counts above
// 2^63 - 1 are shown as 2^63 - 1.
QString byteText(std::uint64_t bytes);

}  // namespace orvolan
