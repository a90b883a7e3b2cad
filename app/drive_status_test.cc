/*
 * Checks DriveStatus::decode against its rules. A full object fills every member, and optional
 * keys that are missing or null come back absent. A mistyped, missing or out-of-range member fails
 * the whole decode, as does any input that is not exactly one JSON object.
 */
#include "app/drive_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvolan {
namespace {

// A complete status with `extra` members spliced in before "log"; members
// named in `extra` replace the base ones (JSON keeps the last of a name).
std::string status(const std::string& extra = "", const std::string& log = R"("log":"/h/orvod.log")") {
  std::string s = R"({"installed":true,"mounted":true,"mountpoint":"/h/Orvolan",)";
  if (!extra.empty()) s += extra + ",";
  return s + log + "}";
}

TEST(DriveStatusTest, FullObjectDecodes) {
  // 18446744073709551615 is 2^64 - 1, the largest value readUnsigned accepts; store_bytes 0 checks
  // that zero is kept as a present value and not taken as absent.
  auto s = DriveStatus::decode(QByteArray::fromStdString(
      status(R"("volume_used":18446744073709551615,"store_bytes":0,"saved":7,"attach_error":"no disk",)"
             R"("update_pending":true)")));
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->installed);
  EXPECT_TRUE(s->mounted);
  EXPECT_EQ(s->mountpoint, "/h/Orvolan");
  EXPECT_EQ(s->volume_used, 18446744073709551615ULL);
  EXPECT_EQ(s->store_bytes, 0u);
  EXPECT_EQ(s->saved, 7u);
  EXPECT_EQ(s->attach_error, QString("no disk"));
  EXPECT_EQ(s->update_pending, true);
  EXPECT_EQ(s->log, "/h/orvod.log");
}

TEST(DriveStatusTest, OptionalMembersMissingOrNullAreAbsent) {
  for (const std::string& json :
       {status(), status(R"("volume_used":null,"store_bytes":null,"saved":null,"attach_error":null,)"
                         R"("update_pending":null)")}) {
    auto s = DriveStatus::decode(QByteArray::fromStdString(json));
    ASSERT_TRUE(s.has_value()) << json;
    EXPECT_FALSE(s->volume_used || s->store_bytes || s->saved || s->attach_error || s->update_pending) << json;
  }
}

TEST(DriveStatusTest, EmptyAttachErrorIsPresent) {
  auto s = DriveStatus::decode(QByteArray::fromStdString(status(R"("attach_error":"")")));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->attach_error.has_value());
  EXPECT_TRUE(s->attach_error->isEmpty());
}

TEST(DriveStatusTest, Rules) {
  struct Case {
    std::string json;
    bool decodes;
  };
  const std::vector<Case> cases = {
      {status(R"("unknown_key":[1,{"x":2}])"), true},
      {status(R"("volume_used":0)"), true},
      {status("", R"("log":null)"), false},
      {R"({"installed":true,"mounted":true,"mountpoint":"/h/Orvolan"})", false},  // no log
      {status(R"("installed":null)"), false},
      {status(R"("installed":1)"), false},  // a number is no Bool
      {status(R"("mounted":"true")"), false},
      {status(R"("mountpoint":5)"), false},
      {status(R"("volume_used":-1)"), false},
      {status(R"("volume_used":"12")"), false},
      {status(R"("store_bytes":18446744073709551616)"), false},  // past 2^64 - 1
      {status(R"("saved":true)"), false},
      {status(R"("saved":1.5)"), false},
      {status(R"("attach_error":false)"), false},
      {status(R"("update_pending":0)"), false},
      {"[" + status() + "]", false},
      {"", false},
      {"{", false},
      {status() + "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DriveStatus::decode(QByteArray::fromStdString(c.json)).has_value(), c.decodes) << c.json;
  }
}

}  // namespace
}  // namespace orvolan
