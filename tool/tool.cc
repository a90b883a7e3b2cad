/*
 * Builds the tool's context from the layout, the executable's path and the autostart folder,
 * reports the drive's status as one JSON object, and dispatches command lines to status, check,
 * restart and uninstall. The status combines the mount state from the mount table, usage from
 * statvfs and a walk of the store folder, and compares the running daemon's recorded identity with
 * the installed binary's. Command lines are matched whole, so extra or reordered words print usage
 * and return 2.
 */
#include "tool/tool.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fstream>
#include <iterator>
#include <optional>

#include <nlohmann/json.hpp>

#include "tool/commands.h"
#include "tool/mounts.h"

namespace orvolan::tool {

namespace {

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes the folder takes on disk: allocated blocks, links not followed.
uint64_t diskUsage(const fs::path& dir) {
  // The walk stops at the first iteration error and keeps what was summed so far.
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    // st_blocks counts 512-byte units, so a 1-byte file on 4 KiB blocks adds 4096; lstat keeps
    // links from being followed.
    if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// Bytes in use on the file system mounted at `path`.
std::optional<uint64_t> usedBytes(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Total minus every free block, reserved ones included; 2500 blocks with 1000 free at 4096 bytes
  // gives 6,144,000.
  return static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
}

void usage(std::FILE* err) {
  std::fputs(
      "usage: orvolan status --json\n"
      "       orvolan check --json\n"
      "       orvolan restart [--keep-mounted]\n"
      "       orvolan uninstall [--export DIR] [--delete-store]\n",
      err);
}

}  // namespace

std::expected<Context, std::string> currentContext() {
  auto layout = orvod::Layout::current();
  // The first failing lookup's message is returned.
  if (!layout) return std::unexpected(layout.error().message());
  auto exe = orvod::current_executable();
  if (!exe) return std::unexpected(exe.error().message());
  auto dir = autostart::autostartDir();
  if (!dir) return std::unexpected(dir.error());
  Context c;
  c.layout = *layout;
  // The tool is <bundle>/Contents/Helpers/orvolan.
  c.bundle.root = exe->parent_path().parent_path().parent_path();
  c.autostartDir = *dir;
  return c;
}

bool agentRegistered(const Context& c) { return autostart::entryPresent(c.autostartDir / autostart::kAgentEntry); }

bool volumeMounted(const Context& c) { return isMountedAt(c.mountinfo, c.layout.mount_point); }

std::string statusJSON(const Context& c) {
  std::error_code ec;
  const bool storeExists = fs::is_directory(c.layout.store_dir, ec);
  const bool mounted = volumeMounted(c);
  nlohmann::ordered_json s;
  // Needs both the store folder and the agent's autostart entry; a running but unregistered agent
  // reports false.
  s["installed"] = storeExists && agentRegistered(c);
  s["mounted"] = mounted;
  s["mountpoint"] = c.layout.mount_point.string();
  // Only read while mounted, since statvfs at an empty mount point would describe the file system
  // below it.
  std::optional<uint64_t> used = mounted ? usedBytes(c.layout.mount_point) : std::nullopt;
  std::optional<uint64_t> store = storeExists ? std::optional(diskUsage(c.layout.store_dir)) : std::nullopt;
  if (used) s["volume_used"] = *used;
  if (store) s["store_bytes"] = *store;
  // What the files on the drive would take without sharing, less what the
  // store takes for them; never negative.
  if (used && store) s["saved"] = *used > *store ? *used - *store : 0;
  if (auto error = readFile(c.layout.attach_error)) s["attach_error"] = *error;
  // The running daemon is not the installed one: a restart with the volume
  // kept mounted brings the installed one in.
  bool updatePending = false;
  // No marker means no pending update, and so does an installed identity that cannot be read.
  if (auto running = readFile(c.layout.running_marker)) {
    auto installed = orvod::binary_identity(c.bundle.orvod());
    updatePending = installed && *installed != *running;
  }
  s["update_pending"] = updatePending;
  s["log"] = c.layout.log_file.string();
  // Paths are bytes; anything that is no UTF-8 becomes U+FFFD.
  return s.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int run(const std::vector<std::string>& args, const Context& c, std::FILE* out, std::FILE* err) {
  auto is = [&](std::initializer_list<const char*> words) {
    if (args.size() != words.size()) return false;
    size_t i = 0;
    for (const char* w : words) {
      if (args[i++] != w) return false;
    }
    return true;
  };
  if (is({"status", "--json"})) {
    std::fprintf(out, "%s\n", statusJSON(c).c_str());
    return 0;
  }
  if (is({"check", "--json"})) return runChecks(c, out);
  if (is({"restart"})) return restart(c, false, err);
  if (is({"restart", "--keep-mounted"})) return restart(c, true, err);
  // Each flag may appear once, and --export needs a non-empty word after it; a repeat, an unknown
  // word or a trailing --export prints usage and returns 2.
  if (!args.empty() && args[0] == "uninstall") {
    UninstallOptions options;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--delete-store" && !options.deleteStore) {
        options.deleteStore = true;
      } else if (args[i] == "--export" && !options.exportTo && i + 1 < args.size() && !args[i + 1].empty()) {
        options.exportTo = fs::path(args[++i]);
      } else {
        usage(err);
        return 2;
      }
    }
    return uninstall(c, options, out, err);
  }
  usage(err);
  return 2;
}

}  // namespace orvolan::tool
