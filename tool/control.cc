// `orvolan restart` and `orvolan uninstall`.
#include <signal.h>

#include <algorithm>

#include "edge/command.h"
#include "tool/commands.h"
#include "tool/mounts.h"

namespace orvolan::tool {

namespace {

void fail(std::FILE* err, const std::string& message) {
  std::fprintf(err, "%s\n", message.c_str());
  std::fflush(err);
}

// The registered agent's command, or this app folder's when the entry has
// none.
std::vector<std::string> agentCommand(const Context& c) {
  auto exec = autostart::readExec(c.autostartDir / autostart::kAgentEntry);
  if (exec && !exec->empty()) return *exec;
  return autostart::agentCommand(c.bundle);
}

// Runs a program (no shell) and waits; its standard error, trimmed, on
// failure. In the tool's process group, so that a kill of the tool's group
// reaches it too.
std::expected<void, std::string> runProgram(const std::vector<std::string>& argv) {
  const orvod::ExternalCommand command{argv.at(0), {argv.begin() + 1, argv.end()}};
  auto ran = orvod::system_runner(orvod::ProcessGroup::Callers)->run(command, {});
  if (!ran) return std::unexpected("running " + argv[0] + ": " + ran.error().message());
  if (ran->success()) return {};
  const std::string& text = ran->err;
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::unexpected(first == std::string::npos ? std::string("failed") : text.substr(first, last - first + 1));
}

// `path` with every symbolic link in it resolved, also one whose target does
// not exist yet (the export folder may be a dangling link into the drive).
// ".." is taken in turn, after the links before it, as the kernel takes it:
// "link/.." is the folder above the link's target, not the link's own.
fs::path resolve(const fs::path& path) {
  fs::path done = "/";
  std::vector<fs::path> rest;
  for (const auto& part : fs::absolute(path).relative_path()) rest.push_back(part);
  std::reverse(rest.begin(), rest.end());
  int links = 0;
  while (!rest.empty()) {
    const fs::path part = rest.back();
    rest.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      done = done.parent_path();
      continue;
    }
    const fs::path next = done / part;
    std::error_code ec;
    if (fs::is_symlink(next, ec) && ++links <= 40) {
      const fs::path target = fs::read_symlink(next, ec);
      if (!ec) {
        if (target.is_absolute()) done = "/";
        const fs::path relative = target.relative_path();
        std::vector<fs::path> parts(relative.begin(), relative.end());
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) rest.push_back(*it);
        continue;
      }
    }
    done = next;
  }
  return done;
}

// Whether `inner` is `outer` or lies below it, after resolving links.
bool within(const fs::path& inner, const fs::path& outer) {
  const fs::path a = resolve(inner), b = resolve(outer);
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

bool somethingInstalled(const Context& c) {
  std::error_code ec;
  return fs::exists(c.layout.store_dir, ec) || agentRegistered(c) ||
         autostart::entryPresent(c.autostartDir / autostart::kLoginItemEntry) ||
         autostart::supervisorPid(c.layout.home).has_value();
}

}  // namespace

int restart(const Context& c, bool keepMounted, std::FILE* err) {
  if (!agentRegistered(c)) {
    fail(err, "Orvolan's background service is not registered; open Orvolan to set the drive up.");
    return 1;
  }
  if (keepMounted) {
    // A hand-off: orvod leaves the export and the volume mounted and the
    // supervisor starts the installed orvod, which finds them in place.
    if (auto pid = autostart::supervisorPid(c.layout.home)) {
      if (::kill(*pid, SIGHUP) == 0) return 0;
    }
  } else if (auto stopped = autostart::stopAgent(c.layout.home, c.stopTimeout); !stopped) {
    fail(err, "Stopping the drive's background service failed: " + stopped.error());
    return 1;
  }
  if (auto started = autostart::spawnDetached(agentCommand(c)); !started) {
    fail(err, "Starting the drive's background service failed: " + started.error());
    return 1;
  }
  return 0;
}

int uninstall(const Context& c, const UninstallOptions& o, std::FILE* out, std::FILE* err) {
  if (!somethingInstalled(c)) {
    if (!o.exportTo) return 0;
    fail(err, "Orvolan is not set up on this Mac, so there are no files to copy.");
    return 1;
  }
  const fs::path& mp = c.layout.mount_point;

  // 1. The copy, before anything is taken apart: when it fails, the drive
  //    and its store stay as they were.
  if (o.exportTo) {
    const fs::path dir = fs::absolute(*o.exportTo);
    if (within(dir, mp)) {
      fail(err, "The folder " + dir.string() + " is on the drive itself; choose a folder outside " + mp.string() + ".");
      return 1;
    }
    if (within(dir, c.layout.support_dir)) {
      fail(err, "The folder " + dir.string() + " is inside the drive's data; choose another folder.");
      return 1;
    }
    if (!volumeMounted(c)) {
      fail(err, "The drive is not mounted at " + mp.string() + ", so its files cannot be copied.");
      return 1;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      fail(err, "Creating " + dir.string() + " failed: " + ec.message());
      return 1;
    }
    // Modes, owners, times, symbolic and hard links kept.
    if (auto copied = runProgram({"/usr/bin/cp", "-a", "-T", "--", mp.string(), dir.string()}); !copied) {
      fail(err, "Copying the drive's files to " + dir.string() + " failed: " + copied.error());
      return 1;
    }
    std::fprintf(out, "Copied the drive's files to %s.\n", dir.c_str());
  }

  // 2. The agent stops; orvod detaches the volume and the export.
  if (auto stopped = autostart::stopAgent(c.layout.home, c.stopTimeout); !stopped) {
    fail(err, "Stopping the drive's background service failed: " + stopped.error());
    return 1;
  }
  if (volumeMounted(c) || isMountedAt(c.mountinfo, c.layout.nfs_dir)) {
    fail(err, "The drive is still mounted at " + mp.string() + "; close what uses it and try again.");
    return 1;
  }

  // 3. Both services go.
  for (const char* entry : {autostart::kAgentEntry, autostart::kLoginItemEntry}) {
    if (auto removed = autostart::removeEntry(c.autostartDir / entry); !removed) {
      fail(err, "Unregistering " + std::string(entry) + " failed: " + removed.error());
      return 1;
    }
  }

  // 4. The store, only when asked.
  if (o.deleteStore) {
    std::error_code ec;
    fs::remove_all(c.layout.store_dir, ec);
    if (ec) {
      fail(err, "Deleting the drive's data at " + c.layout.store_dir.string() + " failed: " + ec.message());
      return 1;
    }
    fs::path staging = c.layout.store_dir;
    staging.replace_extension("new");
    fs::remove_all(staging, ec);
    std::fprintf(out, "Deleted the drive's data.\n");
  }
  std::fprintf(out, "Orvolan is uninstalled.\n");
  return 0;
}

}  // namespace orvolan::tool
