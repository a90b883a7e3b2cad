#include "app/views/byte_text.h"

#include <QLocale>

#include <array>
#include <limits>

namespace orvolan {

namespace {

// The text of a size, rounded half up at the unit's precision.
QString sizeText(std::uint64_t bytes, const QLocale& locale) {
  if (bytes == 1) return QStringLiteral("1 byte");
  if (bytes < 1000) return locale.toString(qulonglong(bytes)) + QStringLiteral(" bytes");
  static constexpr std::array<const char*, 7> units{"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
  std::size_t power = 1;
  std::uint64_t scale = 1000;  // 1000^power
  while (power + 1 < units.size() && bytes / scale >= 1000) {
    ++power;
    scale *= 1000;
  }
  for (;;) {
    const int digits = power == 1 ? 0 : power == 2 ? 1 : 2;
    const std::uint64_t tenths = digits == 0 ? 1 : digits == 1 ? 10 : 100;
    const std::uint64_t step = scale / tenths;  // one unit of the last digit shown
    // Cannot overflow: bytes < 2^64 - 1 and step / 2 < 2^63.
    const std::uint64_t rounded = bytes / step + (bytes % step >= step - step / 2 ? 1 : 0);
    if (rounded >= 1000 * tenths && power + 1 < units.size()) {
      // Rounding reached the next unit: 999.5 KB is 1 MB.
      ++power;
      scale *= 1000;
      continue;
    }
    std::uint64_t whole = rounded / tenths, fraction = rounded % tenths;
    int shown = digits;
    while (shown > 0 && fraction % 10 == 0) {
      fraction /= 10;
      --shown;
    }
    QString text = locale.toString(qulonglong(whole));
    if (shown > 0) {
      text += locale.decimalPoint() +
              locale.toString(qulonglong(fraction)).rightJustified(shown, locale.zeroDigit().at(0));
    }
    return text + QLatin1Char(' ') + QLatin1String(units[power]);
  }
}

}  // namespace

QString byteText(std::int64_t count) {
  const QLocale locale;
  if (count >= 0) return sizeText(std::uint64_t(count), locale);
  // The magnitude of INT64_MIN does not fit the signed type.
  return locale.negativeSign() + sizeText(std::uint64_t(0) - std::uint64_t(count), locale);
}

QString byteText(std::uint64_t count) {
  constexpr auto max = std::uint64_t(std::numeric_limits<std::int64_t>::max());
  return byteText(std::int64_t(count > max ? max : count));
}

}  // namespace orvolan
