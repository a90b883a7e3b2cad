#include "app/views/byte_text.h"

#include <QLocale>

#include <limits>

namespace orvolan {

QString byteText(std::uint64_t bytes) {
  constexpr auto max = std::uint64_t(std::numeric_limits<qint64>::max());
  const qint64 count = qint64(bytes > max ? max : bytes);
  if (count == 1) return QStringLiteral("1 byte");

  // Digits after the separator by unit, as file sizes are usually written:
  // none for bytes and kB, one for MB, two from GB on; trailing zeros go.
  int power = 0;
  for (qint64 rest = count; rest >= 1000 && power < 6; rest /= 1000) ++power;
  const int precision = power <= 1 ? 0 : power == 2 ? 1 : 2;

  const QLocale locale;
  QString text = locale.formattedDataSize(count, precision, QLocale::DataSizeSIFormat);
  const QString point = locale.decimalPoint();
  const qsizetype space = text.indexOf(QLatin1Char(' '));
  const qsizetype dot = text.indexOf(point);
  if (precision > 0 && dot >= 0 && space > dot) {
    qsizetype end = space;
    while (end > dot + 1 && text[end - 1] == QLatin1Char('0')) --end;
    if (end == dot + 1) end = dot;
    text.remove(end, space - end);
  }
  return text;
}

}  // namespace orvolan
