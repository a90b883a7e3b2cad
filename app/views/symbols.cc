/*
 * Draws every named symbol with QPainter from a table of drawing functions laid out in a 24-unit
 * square, and turns the drawings into pixmaps, labels and icons. symbolPixmap makes a transparent
 * pixmap at the requested pixel ratio and scales the painter so the 24-unit box fills it. It then
 * runs the table entry for the name, or draws a circle outline when the name is absent.
 * symbolLabel and trayIcon build on symbolPixmap, while appIcon uses its own 100-unit drawing. The
 * table is built once, on first use, and shared by every later call. Filled symbols punch their
 * marks out with a clearing composition mode, which relies on each pixmap starting transparent.
 */
#include "app/views/symbols.h"

#include "app/views/style.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <functional>
#include <map>

namespace orvolan {

namespace {

// Every drawing works in a 24 by 24 box.
using Draw = std::function<void(QPainter&, const QColor&)>;

QPen pen(const QColor& color, qreal width = 2.0) {
  return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// The circle is inset 2 units from every edge of the 24-unit box, which leaves room for
// antialiasing at its border.
void filledCircle(QPainter& p, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QRectF(2, 2, 20, 20));
}

// Marks drawn inside a filled circle are cut out of it, so they show what
// lies beneath, as system symbols do.
void cut(QPainter& p, const std::function<void(QPainter&)>& mark) {
  // Save and restore keep the clearing mode, and any pen or brush the mark sets, from leaking into
  // what the caller draws afterwards.
  p.save();
  // Clear mode makes every covered pixel fully transparent whatever the mark's colour, so marks
  // use black only to have some pen or brush to draw with.
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  mark(p);
  p.restore();
}

// `filled` chooses between a solid body with its dot and bar cut out, and an outlined body with
// the same dot and bar painted in the colour.
void drive(QPainter& p, const QColor& c, bool filled) {
  QPainterPath body;
  body.addRoundedRect(QRectF(2.5, 6.5, 19, 11), 2.5, 2.5);
  if (filled) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPath(body);
    cut(p, [](QPainter& q) {
      q.setPen(Qt::NoPen);
      q.setBrush(Qt::black);
      q.drawEllipse(QRectF(16.2, 12.2, 2.6, 2.6));
      q.drawRoundedRect(QRectF(5.5, 12.8, 6, 1.6), 0.8, 0.8);
    });
  } else {
    p.setPen(pen(c, 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawPath(body);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QRectF(16.2, 12.2, 2.6, 2.6));
    p.drawRoundedRect(QRectF(5.5, 12.8, 6, 1.6), 0.8, 0.8);
  }
}

// A function-local static is initialised once, on the first call; std::map keeps the names sorted,
// and that sorted order is the order symbolNames returns.
const std::map<QString, Draw>& table() {
  static const std::map<QString, Draw> symbols = {
      {QStringLiteral("externaldrive"), [](QPainter& p, const QColor& c) { drive(p, c, false); }},
      {QStringLiteral("externaldrive.fill"), [](QPainter& p, const QColor& c) { drive(p, c, true); }},
      {QStringLiteral("circle.dotted"),
       [](QPainter& p, const QColor& c) {
         p.setPen(Qt::NoPen);
         p.setBrush(c);
         // Twelve dots, 30 degrees apart (12 × 30 = 360); each is drawn at the top and rotated
         // about the centre (12, 12), and restore undoes the translate and rotate before the next
         // dot.
         for (int i = 0; i < 12; ++i) {
           p.save();
           p.translate(12, 12);
           p.rotate(i * 30);
           // The dot's centre sits 9 units above the middle (−10.2 + 1.2), so its outer edge stops
           // 1 unit from the top of the box.
           p.drawEllipse(QRectF(-1.2, -10.2, 2.4, 2.4));
           p.restore();
         }
       }},
      {QStringLiteral("checkmark.circle.fill"),
       [](QPainter& p, const QColor& c) {
         filledCircle(p, c);
         cut(p, [](QPainter& q) {
           q.setPen(pen(Qt::black, 2.4));
           q.drawPolyline(QPolygonF({QPointF(7.5, 12.5), QPointF(10.8, 15.8), QPointF(16.8, 8.6)}));
         });
       }},
      {QStringLiteral("xmark.circle.fill"),
       [](QPainter& p, const QColor& c) {
         filledCircle(p, c);
         cut(p, [](QPainter& q) {
           q.setPen(pen(Qt::black, 2.4));
           q.drawLine(QPointF(8.5, 8.5), QPointF(15.5, 15.5));
           q.drawLine(QPointF(15.5, 8.5), QPointF(8.5, 15.5));
         });
       }},
      {QStringLiteral("minus.circle"),
       [](QPainter& p, const QColor& c) {
         p.setPen(pen(c, 1.8));
         p.setBrush(Qt::NoBrush);
         p.drawEllipse(QRectF(3, 3, 18, 18));
         p.drawLine(QPointF(8, 12), QPointF(16, 12));
       }},
      {QStringLiteral("minus.circle.fill"),
       [](QPainter& p, const QColor& c) {
         filledCircle(p, c);
         cut(p, [](QPainter& q) {
           q.setPen(pen(Qt::black, 2.4));
           q.drawLine(QPointF(7.5, 12), QPointF(16.5, 12));
         });
       }},
      {QStringLiteral("hand.raised.circle.fill"),
       [](QPainter& p, const QColor& c) {
         filledCircle(p, c);
         cut(p, [](QPainter& q) {
           q.setPen(Qt::NoPen);
           q.setBrush(Qt::black);
           // Four finger bars 2.3 units apart; the outer two (i of 0 and 3) start 1.2 units lower,
           // so the middle fingers stand taller.
           for (int i = 0; i < 4; ++i) q.drawRoundedRect(QRectF(7.6 + i * 2.3, 6.2 + (i == 0 || i == 3) * 1.2, 1.7, 7), 0.85, 0.85);
           q.drawRoundedRect(QRectF(7.6, 11.5, 8.6, 6.5), 2.5, 2.5);
         });
       }},
      {QStringLiteral("exclamationmark.triangle.fill"),
       [](QPainter& p, const QColor& c) {
         QPainterPath tri;
         tri.moveTo(12, 2.5);
         tri.lineTo(22.5, 20.5);
         tri.lineTo(1.5, 20.5);
         tri.closeSubpath();
         // The pen strokes the outline as well as the brush filling it, so the round joins soften
         // the triangle's corners.
         p.setPen(QPen(c, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
         p.setBrush(c);
         p.drawPath(tri);
         cut(p, [](QPainter& q) {
           q.setPen(pen(Qt::black, 2.2));
           q.drawLine(QPointF(12, 8.5), QPointF(12, 13.8));
           q.setPen(Qt::NoPen);
           q.setBrush(Qt::black);
           q.drawEllipse(QRectF(10.8, 16, 2.4, 2.4));
         });
       }},
      {QStringLiteral("clock.fill"),
       [](QPainter& p, const QColor& c) {
         filledCircle(p, c);
         cut(p, [](QPainter& q) {
           q.setPen(pen(Qt::black, 2.0));
           q.drawPolyline(QPolygonF({QPointF(12, 6.5), QPointF(12, 12), QPointF(15.5, 14.5)}));
         });
       }},
      {QStringLiteral("folder"),
       [](QPainter& p, const QColor& c) {
         QPainterPath path;
         path.moveTo(2.5, 7);
         path.lineTo(2.5, 18.5);
         path.quadTo(2.5, 19.5, 3.5, 19.5);
         path.lineTo(20.5, 19.5);
         path.quadTo(21.5, 19.5, 21.5, 18.5);
         path.lineTo(21.5, 8.5);
         path.quadTo(21.5, 7.5, 20.5, 7.5);
         path.lineTo(11, 7.5);
         path.lineTo(9, 5);
         path.lineTo(3.5, 5);
         path.quadTo(2.5, 5, 2.5, 6);
         path.closeSubpath();
         p.setPen(pen(c, 1.6));
         p.setBrush(Qt::NoBrush);
         p.drawPath(path);
         p.drawLine(QPointF(2.5, 10), QPointF(21.5, 10));
       }},
      {QStringLiteral("bell.badge"),
       [](QPainter& p, const QColor& c) {
         QPainterPath bell;
         bell.moveTo(4, 17.5);
         bell.lineTo(20, 17.5);
         bell.cubicTo(18, 15.5, 18, 14, 18, 11);
         bell.cubicTo(18, 7, 15.5, 4.5, 12, 4.5);
         bell.cubicTo(8.5, 4.5, 6, 7, 6, 11);
         bell.cubicTo(6, 14, 6, 15.5, 4, 17.5);
         bell.closeSubpath();
         p.setPen(pen(c, 1.6));
         p.setBrush(Qt::NoBrush);
         p.drawPath(bell);
         // Qt arc angles are in sixteenths of a degree: starting at 180 degrees and sweeping 180
         // draws the lower half of the ellipse, the clapper below the bell's rim.
         p.drawArc(QRectF(9.5, 17.5, 5, 4), 180 * 16, 180 * 16);
         p.setPen(Qt::NoPen);
         p.setBrush(c);
         // The badge is a filled dot rather than a cut, so it lies over the bell's outline at the
         // top right.
         p.drawEllipse(QRectF(15.5, 1.5, 7, 7));
       }},
      {QStringLiteral("network"),
       [](QPainter& p, const QColor& c) {
         p.setPen(pen(c, 1.5));
         p.setBrush(Qt::NoBrush);
         p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
         // The narrow ellipse is the meridian, and the lines that follow are the vertical axis,
         // the equator and two latitude lines.
         p.drawEllipse(QRectF(7.5, 2.5, 9, 19));
         p.drawLine(QPointF(12, 2.5), QPointF(12, 21.5));
         p.drawLine(QPointF(2.5, 12), QPointF(21.5, 12));
         p.drawLine(QPointF(4.5, 7), QPointF(19.5, 7));
         p.drawLine(QPointF(4.5, 17), QPointF(19.5, 17));
       }},
      {QStringLiteral("key"),
       [](QPainter& p, const QColor& c) {
         p.setPen(pen(c, 1.8));
         p.setBrush(Qt::NoBrush);
         p.drawEllipse(QRectF(2.5, 7.5, 9, 9));
         p.drawLine(QPointF(11.5, 12), QPointF(21.5, 12));
         p.drawLine(QPointF(18.5, 12), QPointF(18.5, 15.5));
         p.drawLine(QPointF(15.5, 12), QPointF(15.5, 14.5));
       }},
  };
  return symbols;
}

}  // namespace

bool hasSymbol(const QString& name) { return table().contains(name); }

QStringList symbolNames() {
  QStringList names;
  // Names come out in the map's sorted order.
  for (const auto& [name, draw] : table()) names << name;
  return names;
}

QPixmap symbolPixmap(const QString& name, int size, const QColor& color, qreal pixelRatio) {
  // The backing store has size × pixelRatio device pixels: 16 at a ratio of 2 gives 32 × 32, while
  // setDevicePixelRatio keeps painting coordinates at the logical 16 × 16.
  QPixmap pixmap(QSize(size, size) * pixelRatio);
  pixmap.setDevicePixelRatio(pixelRatio);
  // Starting transparent is what lets the clearing marks show through, and it keeps the area
  // outside each shape empty.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Maps the 24-unit box onto `size` logical pixels: for 16 the factor is 0.667, so the circle at
  // (2, 2, 20, 20) lands at about (1.33, 1.33, 13.33, 13.33).
  painter.scale(size / 24.0, size / 24.0);
  const auto it = table().find(name);
  if (it != table().end()) {
    it->second(painter, color);
  } else {
    // An unknown name still gives a pixmap of the right size, drawn as an outlined circle, instead
    // of an empty one.
    painter.setPen(pen(color, 1.6));
    painter.drawEllipse(QRectF(3, 3, 18, 18));
  }
  return pixmap;
}

QLabel* symbolLabel(const QString& name, int size, Tone tone) {
  auto* label = new QLabel;
  // qGuiApp is null before the application object exists, so the ratio falls back to 1.
  const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
  label->setPixmap(symbolPixmap(name, size, toneColor(tone), ratio));
  // Fixed at the logical size, so a high-ratio pixmap shows sharp instead of enlarging the label.
  label->setFixedSize(size, size);
  // The properties record the symbol and tone by name, so code can inspect a label without reading
  // its pixels.
  label->setProperty("symbol", name);
  label->setProperty("tone", toneName(tone));
  return label;
}

QIcon trayIcon(bool mounted) {
  // Dark grey reads on the light panels of most desktops.
  const QString name = mounted ? QStringLiteral("externaldrive.fill") : QStringLiteral("externaldrive");
  QIcon icon;
  // Each size is drawn separately at a ratio of 1, so QIcon can pick an exact size instead of
  // scaling a single pixmap.
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(symbolPixmap(name, size, QColor(0x20, 0x20, 0x20)));
  return icon;
}

QPixmap appIconPixmap(int size, qreal pixelRatio) {
  QPixmap pixmap(QSize(size, size) * pixelRatio);
  pixmap.setDevicePixelRatio(pixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // The app icon works in a 100-unit box, not the symbols' 24-unit one.
  p.scale(size / 100.0, size / 100.0);
  // A rounded square in two blues, a drive in white, and two stacked
  // blocks that stand for data stored once.
  QLinearGradient sky(0, 0, 0, 100);
  sky.setColorAt(0, QColor(0x3d, 0x9c, 0xff));
  sky.setColorAt(1, QColor(0x10, 0x5c, 0xd6));
  p.setPen(Qt::NoPen);
  p.setBrush(sky);
  p.drawRoundedRect(QRectF(6, 6, 88, 88), 20, 20);
  p.setBrush(QColor(255, 255, 255, 240));
  p.drawRoundedRect(QRectF(18, 52, 64, 26), 7, 7);
  // The drive's dot and bar reuse the gradient's lower colour.
  p.setBrush(QColor(0x10, 0x5c, 0xd6));
  p.drawEllipse(QRectF(66, 61, 8, 8));
  p.drawRoundedRect(QRectF(26, 63, 22, 5), 2.5, 2.5);
  // The back block is half transparent; the front block is nearly opaque and drawn after it, so it
  // covers the back block's lower right part.
  p.setBrush(QColor(255, 255, 255, 150));
  p.drawRoundedRect(QRectF(30, 22, 24, 22), 4, 4);
  p.setBrush(QColor(255, 255, 255, 240));
  p.drawRoundedRect(QRectF(46, 28, 24, 22), 4, 4);
  return pixmap;
}

QIcon appIcon() {
  QIcon icon;
  // These sizes run up to 256, which is larger than any tray icon size.
  for (int size : {16, 32, 48, 64, 128, 256}) icon.addPixmap(appIconPixmap(size));
  return icon;
}

}  // namespace orvolan
