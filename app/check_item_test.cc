/*
 * Tests the raw-value tables, decoding, and equality of CheckItem. The spellings are written out
 * again here, so the test fails if a table in the source changes. Decoding is tried on well-formed
 * rows, rows with null optionals, wrong types, missing keys, and input that is not an object.
 * Equality is checked one field at a time.
 */
#include "app/check_item.h"

#include <gtest/gtest.h>

#include <QSet>

#include <string>
#include <unordered_set>
#include <vector>

namespace orvolan {
namespace {

// Turns a std::string into the UTF-8 bytes that CheckItem::decode takes, so cases can be written
// as raw string literals.
std::optional<CheckItem> decode(const std::string& json) { return CheckItem::decode(QByteArray::fromStdString(json)); }

TEST(CheckItemTest, RawValuesRoundTrip) {
  const std::vector<std::pair<CheckItem::State, const char*>> states = {
      {CheckItem::State::pending, "pending"}, {CheckItem::State::running, "running"},
      {CheckItem::State::awaitingUser, "awaitingUser"}, {CheckItem::State::pass, "pass"},
      {CheckItem::State::fail, "fail"}, {CheckItem::State::skipped, "skipped"}};
  for (auto [state, raw] : states) {
    EXPECT_EQ(rawValue(state), raw);
    EXPECT_EQ(stateFromRaw(raw), state);
  }
  const std::vector<std::pair<FixAction, const char*>> actions = {
      {FixAction::restart, "restart"}, {FixAction::loginItems, "login-items"},
      {FixAction::privacySettings, "privacy-settings"}, {FixAction::storageSettings, "storage-settings"}};
  for (auto [action, raw] : actions) {
    EXPECT_EQ(rawValue(action), raw);
    EXPECT_EQ(fixActionFromRaw(raw), action);
  }
  // Letter case matters, and a FixAction's case name is not its raw value.
  EXPECT_EQ(stateFromRaw("Pass"), std::nullopt);
  EXPECT_EQ(fixActionFromRaw("loginItems"), std::nullopt);
  // Both enums hash.
  EXPECT_EQ((std::unordered_set<FixAction>{FixAction::restart, FixAction::restart}).size(), 1u);
  EXPECT_EQ((QSet<CheckItem::State>{CheckItem::State::pass, CheckItem::State::fail}).size(), 2);
}

TEST(CheckItemTest, FullRowDecodes) {
  // The unknown "extra" key is ignored rather than failing the row.
  auto row = decode(R"({"id":"drive","title":"Drive","state":"awaitingUser","detail":"d","fix":"f",)"
                    R"("action":"privacy-settings","extra":1})");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, (CheckItem{"drive", "Drive", CheckItem::State::awaitingUser, QString("d"), QString("f"),
                             FixAction::privacySettings}));
}

TEST(CheckItemTest, Rules) {
  struct Case {
    std::string json;
    bool decodes;
  };
  // A null optional counts as absent, but a null required key fails, as does any optional of the
  // wrong type. A top-level JSON string is not an object, so it fails too.
  const std::vector<Case> cases = {
      {R"({"id":"a","title":"t","state":"pass"})", true},
      {R"({"id":"a","title":"t","state":"pass","detail":null,"fix":null,"action":null})", true},
      {R"({"id":"a","title":"t","state":"Pass"})", false},  // letter case
      {R"({"id":"a","title":"t","state":"done"})", false},
      {R"({"id":"a","title":"t","state":1})", false},
      {R"({"id":"a","title":"t","state":"pass","action":"reboot"})", false},  // optional, yet fails the row
      {R"({"id":"a","title":"t","state":"pass","action":"Restart"})", false},
      {R"({"id":"a","title":"t","state":"pass","action":3})", false},
      {R"({"id":"a","title":"t","state":"pass","detail":3})", false},
      {R"({"id":"a","title":"t","state":"pass","fix":["x"]})", false},
      {R"({"title":"t","state":"pass"})", false},
      {R"({"id":null,"title":"t","state":"pass"})", false},
      {R"({"id":"a","state":"pass"})", false},
      {R"({"id":"a","title":"t"})", false},
      {R"({"id":7,"title":"t","state":"pass"})", false},
      {"not json", false},
      {R"("pass")", false},
  };
  // Streaming c.json names the case that failed.
  for (const Case& c : cases) EXPECT_EQ(decode(c.json).has_value(), c.decodes) << c.json;
}

TEST(CheckItemTest, ActionNullGivesARowWithoutFixButton) {
  // An explicit null action decodes like an absent one.
  auto row = decode(R"({"id":"a","title":"t","state":"fail","action":null})");
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(row->action.has_value());
}

TEST(CheckItemTest, EqualityTakesAllSixFields) {
  const CheckItem base{"id", "title", CheckItem::State::fail, QString("d"), QString("f"), FixAction::restart};
  EXPECT_EQ(base, base);
  // Copies base and applies one edit, so each comparison below differs from base in exactly one
  // field.
  auto changed = [&](auto edit) {
    CheckItem other = base;
    edit(other);
    return other;
  };
  EXPECT_NE(base, changed([](CheckItem& c) { c.id = "other"; }));
  EXPECT_NE(base, changed([](CheckItem& c) { c.title = "other"; }));
  EXPECT_NE(base, changed([](CheckItem& c) { c.state = CheckItem::State::pass; }));
  EXPECT_NE(base, changed([](CheckItem& c) { c.detail.reset(); }));
  EXPECT_NE(base, changed([](CheckItem& c) { c.detail = QString(); }));  // empty is not absent
  EXPECT_NE(base, changed([](CheckItem& c) { c.fix = QString("g"); }));
  EXPECT_NE(base, changed([](CheckItem& c) { c.action = FixAction::loginItems; }));
  EXPECT_NE(base, changed([](CheckItem& c) { c.action.reset(); }));
}

}  // namespace
}  // namespace orvolan
