/*
 * Turns the arguments after the program name into a MountRequest. Each -o list, given as the next
 * argument or glued to the flag as in "-overs=3", is split on commas and applied in order, so a
 * later port= replaces an earlier one. Any other argument starting with a dash is refused. Exactly
 * two plain arguments must remain: HOST:/PATH and the directory. The first error met ends the
 * parse and is returned as text.
 */
#include "linux/mount_nfs/mount_nfs_options.h"

#include <charconv>
#include <vector>

namespace mount_nfs {
namespace {

// from_chars must use up the whole value, so "1x" and an empty value fail; 0 and anything above
// 65535 (e.g. "65536") are refused too.
std::expected<uint16_t, std::string> parse_port(std::string_view option, std::string_view value) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (ec != std::errc{} || end != value.data() + value.size() || v == 0 || v > 65535)
    return std::unexpected("bad value for " + std::string(option) + ": \"" + std::string(value) + "\"");
  return static_cast<uint16_t>(v);
}

// Each item is split at its first '=' into name and value, with an empty value when there is no
// '='; empty items from ",," or a trailing comma are skipped.
std::expected<void, std::string> apply_options(std::string_view list, MountRequest& req) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view opt = list.substr(0, comma);
    // With no comma left, this item is the last one, and emptying the list ends the loop.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (opt.empty()) continue;
    const size_t eq = opt.find('=');
    const std::string_view name = opt.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : opt.substr(eq + 1);
    if (name == "port" || name == "mountport") {
      auto port = parse_port(name, value);
      if (!port) return std::unexpected(port.error());
      (name == "port" ? req.nfs_port : req.mount_port) = *port;
    } else if (name == "vers" || name == "nfsvers") {
      if (value != "3") return std::unexpected("NFS version " + std::string(value) + " is not supported (vers=3 is)");
    } else if (name == "udp" || (name == "proto" && value != "tcp")) {
      return std::unexpected("only TCP is supported");
    }
    // Everything else (tcp, nolocks, noresvport, nobrowse, ...) has no
    // meaning for this client.
  }
  return {};
}

}  // namespace

std::expected<MountRequest, std::string> parse_command_line(std::span<const std::string_view> args) {
  MountRequest req;
  std::vector<std::string_view> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "-o") {
      // A trailing "-o" with no list after it gets the usage text.
      if (++i == args.size()) return std::unexpected(std::string(kUsage));
      if (auto r = apply_options(args[i], req); !r) return std::unexpected(r.error());
    } else if (a.starts_with("-o")) {
      if (auto r = apply_options(a.substr(2), req); !r) return std::unexpected(r.error());
    } else if (a.starts_with("-") && a.size() > 1) {
      return std::unexpected("unknown flag " + std::string(a) + "\n" + std::string(kUsage));
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return std::unexpected(std::string(kUsage));
  const std::string_view remote = positional[0];
  const size_t colon = remote.find(':');
  // The remote is split at its first colon, which must not be the first character and must be
  // followed by a path starting with '/': ":/" and "host:relative" fail.
  if (colon == std::string_view::npos || colon == 0 || remote.substr(colon + 1).empty() ||
      remote[colon + 1] != '/')
    return std::unexpected("bad remote \"" + std::string(remote) + "\": expected host:/path");
  req.host = std::string(remote.substr(0, colon));
  req.export_path = std::string(remote.substr(colon + 1));
  req.mount_dir = std::string(positional[1]);
  if (req.mount_dir.empty()) return std::unexpected(std::string(kUsage));
  return req;
}

}  // namespace mount_nfs
