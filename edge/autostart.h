// The XDG-autostart stand-in of the system's service manager, shared by the
// app's service manager, the command-line tool and the agent's supervisor.
//
// Two entries in the autostart folder ($XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart): the login item opens the app; the agent runs the
// supervisor, which runs `orvod agent` and restarts it after a hand-off
// (exit 75) or a crash. A running supervisor holds a write lock on the
// agent's lock file; whoever asks finds its process id from the lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvolan::autostart {

namespace fs = std::filesystem;

inline constexpr const char* kAgentEntry = "ai.norwend.orvolan.agent.desktop";
inline constexpr const char* kLoginItemEntry = "ai.norwend.orvolan.desktop";

// The app folder's programs, from the app folder (the bundle).
struct Bundle {
  fs::path root;
  fs::path app() const { return root / "Contents/MacOS/Orvolan"; }
  fs::path tool() const { return root / "Contents/Helpers/orvolan"; }
  fs::path orvod() const { return root / "Contents/Helpers/orvod"; }
  fs::path supervisor() const { return root / "Contents/Helpers/orvolan-supervisor"; }
  fs::path standins() const { return root / "Contents/Helpers/bin"; }
};

// The folder of autostart entries, from XDG_CONFIG_HOME or HOME; an error
// when neither is set.
std::expected<fs::path, std::string> autostartDir();

// Whether an entry file is present (and not hidden by the user).
bool entryPresent(const fs::path& entry);

// Writes an entry that runs `argv` (quoted as the Exec key wants), into a
// temporary file renamed into place.
std::expected<void, std::string> writeEntry(const fs::path& entry, const std::string& name,
                                            const std::vector<std::string>& argv);
// Removes an entry; a missing one is fine.
std::expected<void, std::string> removeEntry(const fs::path& entry);

// The Exec value for `argv`.
std::string execLine(const std::vector<std::string>& argv);
// The command of an entry's Exec key, unquoted; nothing when there is none.
std::optional<std::vector<std::string>> readExec(const fs::path& entry);

// The supervisor's lock file: support_dir/"agent.lock".
fs::path lockFile(const fs::path& home);
// The process id of the supervisor that holds the lock, if one runs.
std::optional<pid_t> supervisorPid(const fs::path& home);

// The supervisor's command line for a bundle.
std::vector<std::string> agentCommand(const Bundle& bundle);
// Starts `argv` detached: its own session, standard streams on /dev/null,
// no inherited descriptors, not a child of the caller.
std::expected<void, std::string> spawnDetached(const std::vector<std::string>& argv);
// Stops a running supervisor (SIGTERM; it stops orvod, which detaches) and
// waits up to `timeout` for its lock to be free. Nothing running: success.
std::expected<void, std::string> stopAgent(const fs::path& home, std::chrono::milliseconds timeout);

}  // namespace orvolan::autostart
