#pragma once

// The symbols the pages name ("checkmark.circle.fill", "externaldrive", ...)
// are drawn here, so that they look the same on every desktop and need no
// icon theme. One table holds every name the app uses.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

class QLabel;

namespace orvolan {

enum class Tone;

// True when `name` is in the table.
bool hasSymbol(const QString& name);
QStringList symbolNames();

// The symbol drawn `size` pixels square (at the screen's pixel ratio) in
// `color`; an unknown name draws a plain circle outline.
QPixmap symbolPixmap(const QString& name, int size, const QColor& color, qreal pixelRatio = 1.0);

// A label showing the symbol; its properties "symbol" and "tone" name what
// it shows.
QLabel* symbolLabel(const QString& name, int size, Tone tone);

// The menu-bar icon: a filled drive while mounted, its outline otherwise.
QIcon trayIcon(bool mounted);

// The app's own icon (the drive with a "stored once" mark).
QPixmap appIconPixmap(int size, qreal pixelRatio = 1.0);
QIcon appIcon();

}  // namespace orvolan
