/*
 * Checks the command-line rules against fixed cases. It covers usage errors for short argument
 * lists, how modes are chosen and extra arguments ignored, parse_u64's values and its three error
 * texts, and address_rule's messages and causes. Most tests walk a table of cases and attach the
 * input to each failure, so a broken case names itself.
 */
#include "daemon/command_line.h"

#include <gtest/gtest.h>

namespace orvod {
namespace {

// Pins the usage text's length, so any edit to kUsage that changes its length fails here.
TEST(CommandLine, UsageTextIsTheFixedConstant) { EXPECT_EQ(kUsage.size(), 125u); }

TEST(CommandLine, TooFewArgumentsAreUsageErrors) {
  // Each list is at least one argument short for its mode; the empty list has no mode at all.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"--store"}, {"--warm", "d"}, {"--create-store", "d"}, {"--warm"}, {"--create-store"}}) {
    auto c = parse_command_line(args);
    ASSERT_FALSE(c.has_value()) << args.size();
    EXPECT_EQ(c.error().message(), kUsage);
  }
}

TEST(CommandLine, ModesAndAddresses) {
  // "extra" lies beyond ADDR and is ignored.
  auto c = parse_command_line({"--store", "dir", "127.0.0.1:5", "extra"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mode, Mode::Store);
  EXPECT_EQ(c->path, "dir");
  EXPECT_EQ(c->addr, "127.0.0.1:5");

  c = parse_command_line({"disk.img"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mode, Mode::Image);
  EXPECT_FALSE(c->addr);

  // Agent mode reads nothing after its word, so addr stays empty even with more arguments.
  c = parse_command_line({"agent", "whatever", "else"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mode, Mode::Agent);
  EXPECT_FALSE(c->addr);

  // Modes compare exactly and case-sensitively: anything else is an image.
  c = parse_command_line({"--Store", "x"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mode, Mode::Image);
  EXPECT_EQ(c->addr, "x");
}

TEST(CommandLine, ParseU64) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
    const char* error;
  };
  // In "1844674407370955161x" the digits still fit when 'x' is reached, so the invalid digit wins;
  // "18446744073709551616" overflows on its final digit.
  const Case cases[] = {
      {"4096", 4096, ""},
      {"+4096", 4096, ""},
      {"0", 0, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", {}, "number too large to fit in target type"},
      {"99999999999999999999999", {}, "number too large to fit in target type"},
      // The first digit that fails decides: here the value overflows before
      // the letter is reached.
      {"99999999999999999999x", {}, "number too large to fit in target type"},
      {"1844674407370955161x", {}, "invalid digit found in string"},
      {"", {}, "cannot parse integer from empty string"},
      {"+", {}, "invalid digit found in string"},
      {"-", {}, "invalid digit found in string"},
      {"-1", {}, "invalid digit found in string"},
      {"12a", {}, "invalid digit found in string"},
      {" 1", {}, "invalid digit found in string"},
      {"++1", {}, "invalid digit found in string"},
  };
  // A case with a value must succeed with that value; any other case must fail with exactly its
  // error text.
  for (const auto& c : cases) {
    auto r = parse_u64(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(CommandLine, AddressRule) {
  struct Case {
    std::optional<std::string> addr;
    std::string message;  // empty: accepted
    std::vector<std::string> causes;
  };
  // An empty message means accepted. Syntax failures carry one cause, and loopback refusals carry
  // none.
  const Case cases[] = {
      {std::nullopt, "", {}},
      {"127.0.0.1:0", "", {}},
      {"127.0.0.1:65535", "", {}},
      {"localhost:11111", "listen address localhost:11111", {"invalid socket address syntax"}},
      {"xpc", "listen address xpc", {"invalid socket address syntax"}},
      {"127.0.0.1", "listen address 127.0.0.1", {"invalid socket address syntax"}},
      {"127.0.0.1:65536", "listen address 127.0.0.1:65536", {"invalid socket address syntax"}},
      {"127.0.0.01:1", "listen address 127.0.0.01:1", {"invalid socket address syntax"}},
      {"127.0.0.1:+1", "listen address 127.0.0.1:+1", {"invalid socket address syntax"}},
      {"0.0.0.0:11111", "orvod serves only on 127.0.0.1, not 0.0.0.0:11111", {}},
      {"127.0.0.2:1", "orvod serves only on 127.0.0.1, not 127.0.0.2:1", {}},
      {"[::1]:11111", "orvod serves only on 127.0.0.1, not [::1]:11111", {}},
      {"[::ffff:127.0.0.1]:1", "orvod serves only on 127.0.0.1, not [::ffff:127.0.0.1]:1", {}},
      {"::1:11111", "listen address ::1:11111", {"invalid socket address syntax"}},
  };
  for (const auto& c : cases) {
    auto r = address_rule(c.addr);
    // The default case has no text, so it is labelled "(none)".
    const std::string label = c.addr.value_or("(none)");
    if (c.message.empty()) {
      ASSERT_TRUE(r) << label;
      // An accepted TCP address never sets xpc_name.
      EXPECT_FALSE(r->xpc_name) << label;
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(r.error().causes(), c.causes) << label;
    }
  }
  // Leading zeros are part of the port rule, shared with the listener.
  auto z = address_rule("127.0.0.1:0000011199");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->port, 11199);
  // This dereferences without ASSERT; the table's first case already shows that the default is
  // accepted.
  auto d = address_rule(std::nullopt);
  EXPECT_EQ(d->addr, "127.0.0.1:11111");
  EXPECT_EQ(d->port, 11111);
}

TEST(CommandLine, XpcPrefixSelectsXpcMode) {
  // The prefix alone selects XPC mode, even with an empty name.
  auto r = address_rule("xpc:");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->xpc_name, "");
  r = address_rule("xpc:ai.norwend.orvolan");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->xpc_name, "ai.norwend.orvolan");
}

}  // namespace
}  // namespace orvod
