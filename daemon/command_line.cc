/*
 * Turns the daemon's arguments into a mode and its strings, parses unsigned decimals, and checks
 * the listen address. parse_command_line picks the mode from the first argument alone and only
 * counts the rest. address_rule takes the optional address from that result and fills in the
 * default. A text starting with "xpc:" selects XPC mode with the rest as the name. Any other text
 * must parse as a numeric socket address whose IPv4 bytes are exactly 127.0.0.1. The port text is
 * handed to quillport::parse_port in both the bracketed and the plain form.
 */
#include "daemon/command_line.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "nfs/tcp.h"

namespace orvod {

std::expected<Command, ErrorChain> parse_command_line(const std::vector<std::string>& args) {
  // Every too-few-arguments case returns the same usage message with no causes.
  auto usage = [] { return std::unexpected(ErrorChain(std::string(kUsage))); };
  if (args.empty()) return usage();
  Command c;
  const std::string& first = args[0];
  // Past the end this yields nullopt, so an omitted ADDR leaves addr empty for address_rule to
  // default.
  auto arg = [&](size_t i) -> std::optional<std::string> {
    if (i < args.size()) return args[i];
    return std::nullopt;
  };
  // Mode words compare exactly and case-sensitively; any other first argument, "--Store" included,
  // becomes the IMAGE path.
  if (first == "agent") {
    c.mode = Mode::Agent;
  } else if (first == "--warm" || first == "--create-store") {
    // These modes need DIR plus BYTES or DEVICE, so {"--warm", "d"} (size 2) is a usage error.
    if (args.size() < 3) return usage();
    c.mode = first == "--warm" ? Mode::Warm : Mode::CreateStore;
    c.path = args[1];
    c.second = args[2];
  } else if (first == "--store") {
    if (args.size() < 2) return usage();
    c.mode = Mode::Store;
    c.path = args[1];
    c.addr = arg(2);
  } else {
    c.mode = Mode::Image;
    c.path = first;
    c.addr = arg(1);
  }
  return c;
}

std::expected<uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // Only one '+' is stripped: "+" alone then reports an invalid digit rather than an empty string,
  // and "++1" fails on its second '+'.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected("invalid digit found in string");
  // Digits are taken from the left and the first that fails decides: a value
  // that overflows before a stray character is too large, not invalid.
  uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::unexpected("invalid digit found in string");
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    // v*10+d fits exactly when v <= (UINT64_MAX-d)/10. With v = 1844674407370955161, d = 5 passes
    // (the bound is 1844674407370955161) but d = 6 fails (the bound is 1844674407370955160).
    if (v > (UINT64_MAX - d) / 10) return std::unexpected("number too large to fit in target type");
    v = v * 10 + d;
  }
  return v;
}

namespace {

std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view t) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (t.empty() || t.front() != '.') return std::nullopt;
      t.remove_prefix(1);
    }
    // The scan stops at four digits, so "1234" gives n = 4 and is refused instead of being cut
    // after three; "01" is refused for its leading zero.
    size_t n = 0;
    while (n < t.size() && n < 4 && t[n] >= '0' && t[n] <= '9') ++n;
    // One to three digits, no leading zero, at most 255.
    if (n == 0 || n > 3 || (n > 1 && t[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (size_t k = 0; k < n; ++k) v = v * 10 + static_cast<unsigned>(t[k] - '0');
    if (v > 255) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
    t.remove_prefix(n);
  }
  // Anything after the fourth octet, such as a fifth dot, makes the address invalid.
  if (!t.empty()) return std::nullopt;
  return out;
}

bool parse_ipv6(std::string_view t) {
  // An optional numeric scope after '%'.
  if (auto pct = t.find('%'); pct != std::string_view::npos) {
    // The scope must be 1 to 10 decimal digits, so v cannot overflow before the 32-bit check.
    auto scope = t.substr(pct + 1);
    if (scope.empty() || scope.size() > 10) return false;
    uint64_t v = 0;
    for (char ch : scope) {
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (v > UINT32_MAX) return false;
    t = t.substr(0, pct);
  }
  // 45 is INET6_ADDRSTRLEN minus its terminator.
  if (t.empty() || t.size() > 45) return false;
  // inet_pton reads a NUL-terminated string, which a string_view slice is not.
  std::string s(t);
  in6_addr a{};
  return ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // Requires ']' directly followed by ':'; "[::1]" with no port is refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    if (!parse_ipv6(text.substr(1, close - 1))) return std::nullopt;
    auto port = quillport::parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    out.v6 = true;
    out.port = *port;
    return out;
  }
  // The last colon splits host from port, so an unbracketed "::1:11111" leaves "::1", which fails
  // as IPv4.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_ipv4(text.substr(0, colon));
  auto port = quillport::parse_port(text.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  out.v4 = *ip;
  out.port = *port;
  return out;
}

std::expected<Listen, ErrorChain> address_rule(std::optional<std::string> addr) {
  Listen l;
  l.addr = addr ? std::move(*addr) : std::string(kDefaultAddr);
  // The prefix is tested before any syntax check: "xpc:" gives an empty name, while "xpc" falls
  // through and fails as a socket address.
  if (l.addr.starts_with(kXpcPrefix)) {
    l.xpc_name = l.addr.substr(kXpcPrefix.size());
    return l;
  }
  auto sa = parse_socket_address(l.addr);
  // Syntax failures carry the cause text; the loopback refusal below carries none.
  if (!sa)
    return std::unexpected(
        ErrorChain(fmt::format("listen address {}", l.addr), {"invalid socket address syntax"}));
  if (sa->v6 || sa->v4 != std::array<uint8_t, 4>{127, 0, 0, 1})
    return std::unexpected(ErrorChain(fmt::format("orvod serves only on 127.0.0.1, not {}", l.addr)));
  l.port = sa->port;
  return l;
}

}  // namespace orvod
