// The daemon's command line: the modes, the integer and address rules, and
// their error texts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edge/error_chain.h"

namespace orvod {

inline constexpr std::string_view kUsage =
    "usage: orvod IMAGE [ADDR] | orvod --store DIR [ADDR] | orvod agent | orvod --create-store DIR BYTES | "
    "orvod --warm DIR DEVICE";
inline constexpr std::string_view kDefaultAddr = "127.0.0.1:11111";
inline constexpr std::string_view kXpcPrefix = "xpc:";

enum class Mode { Agent, Store, CreateStore, Warm, Image };

// What the arguments (without the program name) ask for. `path` is IMAGE or
// DIR, `second` is BYTES or DEVICE; arguments beyond a mode's are ignored.
struct Command {
  Mode mode = Mode::Image;
  std::string path;
  std::string second;
  std::optional<std::string> addr;
};

// The usage error for too few arguments; the arguments are not yet checked
// any further (BYTES is parsed by the create-store mode itself).
std::expected<Command, ErrorChain> parse_command_line(const std::vector<std::string>& args);

// Unsigned 64-bit decimal with an optional leading '+'; the messages are
// "cannot parse integer from empty string", "invalid digit found in string"
// and "number too large to fit in target type".
std::expected<uint64_t, std::string> parse_u64(std::string_view text);

// A numeric socket address: a.b.c.d:port or [v6]:port.
struct SocketAddress {
  bool v6 = false;
  std::array<uint8_t, 4> v4{};
  uint16_t port = 0;
};
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// Where to serve, after the address rule.
struct Listen {
  std::string addr;                    // as typed, or the default
  std::optional<std::string> xpc_name;  // set: XPC mode with this service name
  uint16_t port = 0;                   // TCP only
};
std::expected<Listen, ErrorChain> address_rule(std::optional<std::string> addr);

}  // namespace orvod
