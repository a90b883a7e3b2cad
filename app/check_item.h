// One row of a check list: a health check reported by "check" "--json", or a
// setup step the app fills in itself.
#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace orvolan {

// The fix button of a row.
enum class FixAction { restart, loginItems, privacySettings, storageSettings };

// "restart", "login-items", "privacy-settings", "storage-settings".
QString rawValue(FixAction action);
std::optional<FixAction> fixActionFromRaw(const QString& raw);

struct CheckItem {
  enum class State { pending, running, awaitingUser, pass, fail, skipped };

  QString id;  // the row's identity
  QString title;
  State state = State::pending;
  std::optional<QString> detail;
  std::optional<QString> fix;
  std::optional<FixAction> action;

  // All six fields; an absent optional equals only an absent one.
  bool operator==(const CheckItem&) const = default;

  // Decodes the UTF-8 bytes of one JSON object; nothing when any rule fails
  // (also a `state` or `action` string that is no raw value).
  static std::optional<CheckItem> decode(QByteArrayView utf8);
};

// The raw values equal the case names: "pending", "running", "awaitingUser",
// "pass", "fail", "skipped".
QString rawValue(CheckItem::State state);
std::optional<CheckItem::State> stateFromRaw(const QString& raw);

}  // namespace orvolan
