/*
 * Maps the two enums to and from their JSON spellings, and decodes one JSON object into a
 * CheckItem. Each enum has one constant table that both directions search, so a spelling is
 * written in one place only. decode parses the bytes into an object, then reads the fields in
 * order through the json_fields helpers. It gives up at the first read that fails and returns
 * nothing rather than a half-filled row.
 */
#include "app/check_item.h"

#include <array>
#include <utility>

#include "app/json_fields.h"

namespace orvolan {

namespace {

// One entry per State case. A case missing here would make rawValue return an empty string, and
// stateFromRaw would reject its spelling.
constexpr std::array<std::pair<CheckItem::State, const char*>, 6> kStates{{
    {CheckItem::State::pending, "pending"},
    {CheckItem::State::running, "running"},
    {CheckItem::State::awaitingUser, "awaitingUser"},
    {CheckItem::State::pass, "pass"},
    {CheckItem::State::fail, "fail"},
    {CheckItem::State::skipped, "skipped"},
}};

// These spellings differ from the case names: loginItems is written "login-items", so
// fixActionFromRaw("loginItems") gives nothing.
constexpr std::array<std::pair<FixAction, const char*>, 4> kActions{{
    {FixAction::restart, "restart"},
    {FixAction::loginItems, "login-items"},
    {FixAction::privacySettings, "privacy-settings"},
    {FixAction::storageSettings, "storage-settings"},
}};

// Linear search of a handful of entries. A value that is not in the table gives an empty QString.
template <typename E, size_t N>
QString raw(const std::array<std::pair<E, const char*>, N>& table, E value) {
  for (const auto& [e, text] : table) {
    if (e == value) return QString::fromLatin1(text);
  }
  return {};
}

// Exact, case-sensitive.
template <typename E, size_t N>
std::optional<E> fromRaw(const std::array<std::pair<E, const char*>, N>& table, const QString& text) {
  for (const auto& [e, name] : table) {
    if (text == QLatin1String(name)) return e;
  }
  return std::nullopt;
}

// Fails for a non-string or an unknown spelling, and writes out only on success.
bool readState(const nlohmann::json& v, CheckItem::State& out) {
  QString text;
  if (!json_fields::readString(v, text)) return false;
  auto state = stateFromRaw(text);
  if (!state) return false;
  out = *state;
  return true;
}

bool readAction(const nlohmann::json& v, FixAction& out) {
  QString text;
  if (!json_fields::readString(v, text)) return false;
  auto action = fixActionFromRaw(text);
  if (!action) return false;
  out = *action;
  return true;
}

}  // namespace

QString rawValue(FixAction action) { return raw(kActions, action); }
std::optional<FixAction> fixActionFromRaw(const QString& text) { return fromRaw(kActions, text); }
QString rawValue(CheckItem::State state) { return raw(kStates, state); }
std::optional<CheckItem::State> stateFromRaw(const QString& text) { return fromRaw(kStates, text); }

std::optional<CheckItem> CheckItem::decode(QByteArrayView utf8) {
  using namespace json_fields;
  auto object = parseObject(utf8);
  if (!object) return std::nullopt;
  CheckItem item;
  // The && chain stops at the first failing read, so later keys are not looked at. A wrong-typed
  // or misspelt optional key fails the whole row.
  const bool ok = required(*object, "id", item.id, readString) &&
                  required(*object, "title", item.title, readString) &&
                  required(*object, "state", item.state, readState) &&
                  optional(*object, "detail", item.detail, readString) &&
                  optional(*object, "fix", item.fix, readString) &&
                  optional(*object, "action", item.action, readAction);
  if (!ok) return std::nullopt;
  return item;
}

}  // namespace orvolan
