/*
 * Reads and writes desktop autostart entries, and finds, starts and stops the agent's supervisor.
 * writeEntry builds each entry whole, taking its Exec value from execLine. readExec undoes that
 * quoting through readKey and unescapeString, so a command that is written reads back as the same
 * argument list. entryPresent reads two keys of the same group. The supervisor is found by the
 * write lock on its lock file, not by a stored pid, and stopAgent polls that lock after SIGTERM
 * until it is free or the timeout passes.
 */
#include "edge/autostart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "edge/command.h"

namespace orvolan::autostart {

namespace {

std::string systemError(int err) { return std::strerror(err); }

// Characters that make the Exec key's quoting necessary; every argument is
// quoted anyway, and inside the quotes these four take a backslash.
bool needsBackslash(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

// The desktop-entry string escapes on top of the quoting.
std::string escapeString(const std::string& text) {
  std::string out;
  // Only backslash and three control characters change. A newline becomes backslash and n, so a
  // value never breaks the one-line key=value form that readKey reads. Spaces stay as they are
  // because the quotes already hold them.
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Reverses escapeString and also accepts \s for a space. A trailing lone backslash is kept. An
// unknown escape such as \" keeps both characters, so the Exec quoting backslashes reach readExec
// intact.
std::string unescapeString(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    // The index moves past the escaped character here, so the loop's own increment continues after
    // it.
    switch (text[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += text[i];
    }
  }
  return out;
}

// The value of `key` in the [Desktop Entry] group, if present.
std::optional<std::string> readKey(const fs::path& entry, const std::string& key) {
  std::ifstream in(entry);
  if (!in) return std::nullopt;
  std::string line;
  bool inGroup = false;
  while (std::getline(in, line)) {
    // Any line starting with '[' switches the group, and only an exact "[Desktop Entry]" turns
    // reading on, so keys of other groups are ignored.
    if (!line.empty() && line.front() == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    // The name ends at the first '=', so a value may itself contain '='.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name != key) continue;
    std::string value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // The first matching line wins; a later duplicate in the group is never seen.
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::expected<fs::path, std::string> autostartDir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME does not start with '/' and falls through to HOME.
  if (config != nullptr && config[0] == '/') return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::unexpected(std::string("HOME is not set"));
  return fs::path(home) / ".config/autostart";
}

bool entryPresent(const fs::path& entry) {
  std::error_code ec;
  if (!fs::is_regular_file(entry, ec)) return false;
  // Hidden=true is an entry the user deleted; the enabled key is the desktop's
  // switch for it.
  if (readKey(entry, "Hidden") == "true") return false;
  // The comparisons are exact: a missing key, or any other value, leaves the entry counted as
  // present.
  if (readKey(entry, "X-GNOME-Autostart-enabled") == "false") return false;
  return true;
}

std::string execLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    // Every argument is quoted, even a plain one. For example, {"/a b/c", "100%"} gives "/a b/c"
    // "100%%".
    std::string quoted = "\"";
    for (char c : arg) {
      if (needsBackslash(c)) quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    // A literal percent sign is written twice.
    std::string percent;
    // Doubling runs over the quoted word, but the quotes and backslashes added by quoting are
    // never '%', so only the argument's own signs double.
    for (char c : quoted) {
      percent += c;
      if (c == '%') percent += '%';
    }
    // The string escape runs last, so quoting backslashes are doubled again. For example, x"y\z
    // ends as "x\\"y\\\\z".
    line += escapeString(percent);
  }
  return line;
}

std::optional<std::vector<std::string>> readExec(const fs::path& entry) {
  auto value = readKey(entry, "Exec");
  if (!value) return std::nullopt;
  // String escapes are undone first; the splitting below then sees only the Exec quoting.
  const std::string text = unescapeString(*value);
  std::vector<std::string> argv;
  std::string current;
  // inArg marks a started word, so "" yields an empty argument while runs of spaces yield none.
  bool inQuotes = false, inArg = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inQuotes) {
      // Inside quotes a backslash escapes only the four quote-sensitive characters; before any
      // other character it is kept as text.
      if (c == '\\' && i + 1 < text.size() && needsBackslash(text[i + 1])) {
        current += text[++i];
      } else if (c == '"') {
        inQuotes = false;
      } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
        current += text[++i];
      } else {
        current += c;
      }
    } else if (c == '"') {
      inQuotes = inArg = true;
    } else if (c == ' ') {
      if (inArg) argv.push_back(current);
      current.clear();
      inArg = false;
    } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      current += text[++i];
      inArg = true;
    } else {
      current += c;
      inArg = true;
    }
  }
  // An unclosed quote makes the whole value unreadable rather than giving a partial command.
  if (inQuotes) return std::nullopt;
  if (inArg) argv.push_back(current);
  return argv;
}

std::expected<void, std::string> writeEntry(const fs::path& entry, const std::string& name,
                                            const std::vector<std::string>& argv) {
  std::error_code ec;
  // Creates the autostart folder when it is missing.
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=" << escapeString(name) << "\n"
       << "Exec=" << execLine(argv) << "\n"
       << "NoDisplay=true\n"
       << "X-GNOME-Autostart-enabled=true\n";
  // The text goes to a sibling .tmp file that is renamed over the entry, so a reader sees the old
  // file or the complete new one.
  const fs::path temp = entry.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << text.str();
    out.flush();
    if (!out) return std::unexpected("writing " + temp.string() + " failed");
  }
  fs::rename(temp, entry, ec);
  if (ec) {
    fs::remove(temp, ec);
    return std::unexpected(ec.message());
  }
  return {};
}

std::expected<void, std::string> removeEntry(const fs::path& entry) {
  std::error_code ec;
  // With an error code, removing a missing file is no error, so a second removal succeeds.
  fs::remove(entry, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

fs::path lockFile(const fs::path& home) { return home / "Library/Application Support/Orvolan/agent.lock"; }

std::optional<pid_t> supervisorPid(const fs::path& home) {
  // No lock file means no supervisor.
  int fd = ::open(lockFile(home).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // F_GETLK asks whether a whole-file write lock could be placed (zero start and length cover the
  // file). When another process holds a conflicting lock, the kernel reports that holder's pid;
  // otherwise it sets F_UNLCK. Nothing is locked by this call.
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  const int rc = ::fcntl(fd, F_GETLK, &query);
  ::close(fd);
  if (rc != 0 || query.l_type == F_UNLCK || query.l_pid <= 0) return std::nullopt;
  return query.l_pid;
}

std::vector<std::string> agentCommand(const Bundle& bundle) {
  // The supervisor gets the standins folder and then orvod as its two arguments.
  return {bundle.supervisor().string(), bundle.standins().string(), bundle.orvod().string()};
}

std::expected<void, std::string> spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("nothing to run"));
  // argv[0] is used as the file path as it stands, with no PATH lookup. The returned pid is 0 for
  // a detached child and is ignored.
  auto started = orvod::start_child(argv[0], argv, {.place = orvod::ChildPlace::Detached});
  // The system reason is the errno from the fork or exec, such as ENOENT for a missing file, and
  // it comes after the program name.
  if (!started) return std::unexpected("running " + argv[0] + ": " + systemError(started.error().value()));
  return {};
}

std::expected<void, std::string> stopAgent(const fs::path& home, std::chrono::milliseconds timeout) {
  auto pid = supervisorPid(home);
  if (!pid) return {};
  // ESRCH means the holder ended between the lookup and the signal, which counts as stopping.
  if (::kill(*pid, SIGTERM) != 0 && errno != ESRCH) return std::unexpected(systemError(errno));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The supervisor is not this process's child, so nothing can wait on it; the lock is checked
  // every 20 ms until no one holds it.
  while (supervisorPid(home)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::string("the drive's background service did not stop"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

}  // namespace orvolan::autostart
