// Helpers of AppModel::uninstall (the member itself is declared in model.h).
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace orvolan {

// The path with the user's home folder written "~" (the home folder itself,
// or a path inside it); any other path unchanged.
QString abbreviatingWithTilde(const QString& path);

// The tool's arguments: "uninstall", then "--export" and the folder when
// there is one, then "--delete-store" when the data goes too.
QStringList uninstallArguments(const std::optional<QString>& exportTo, bool deleteData);

// What the done page says after a successful uninstall.
QString uninstallMessage(const std::optional<QString>& exportTo, bool deleteData);

}  // namespace orvolan
