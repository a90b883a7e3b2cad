// External commands: the one seam through which the agent changes the system.
// A command is a program name (looked up on PATH) and its arguments, each a
// separate argument: no shell ever sees them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <expected>

namespace orvod {

struct ExternalCommand {
  std::string program;
  std::vector<std::string> args;

  // The program and every argument in double quotes (embedded quotes and
  // backslashes escaped by a backslash), separated by single spaces.
  std::string quoted() const;
};

// How a command that was started ended, with what it wrote.
struct CommandOutcome {
  enum class End { Exited, Signalled, TimedOut, Stopped, Stalled };
  End end = End::Exited;
  int code = 0;  // exit code (Exited) or signal number (Signalled)
  std::string out;
  std::string err;

  bool success() const { return end == End::Exited && code == 0; }
};

// Bounds on one run. Without a deadline, a stop request or a progress bound
// a command may run for ever; with one, it is killed (its whole process
// group, waited for until every member is gone) when the bound is reached.
struct RunLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  std::stop_token stop{};
  // When set: a command during which `progress` gives the same value for
  // `stall` is stuck and killed (End::Stalled); one that still makes
  // progress runs as long as it needs.
  std::function<uint64_t()> progress{};
  std::chrono::milliseconds stall{0};
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `command` to its end. The error is the system's reason why it could
  // not be started.
  virtual std::expected<CommandOutcome, std::error_code> run(const ExternalCommand& command,
                                                             const RunLimits& limits) const = 0;
};

// `bytes` as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// How `start_child` places a child. Callers: the caller's process group.
// Own: a process group of its own. Detached: a session of its own, and not
// the caller's child (it is started through a middle process that exits at
// once, so nobody has to wait for it).
enum class ChildPlace { Callers, Own, Detached };

// What a child starts with. Standard input is always /dev/null; standard
// output and error are these descriptors (kNull: /dev/null; 1 and 2: the
// caller's own). No other descriptor, an empty signal mask and every
// signal at its default disposition.
struct ChildStart {
  static constexpr int kNull = -1;
  int out = kNull;
  int err = kNull;
  ChildPlace place = ChildPlace::Callers;
  // The child's environment as "NAME=value" entries; nullptr: the caller's.
  const std::vector<std::string>* env = nullptr;
};

// Starts the program file `path` with `argv` (argv[0] first) and returns
// once its exec has succeeded: its process id, or 0 for a detached child.
// The error is the reason the fork or the exec failed.
std::expected<pid_t, std::error_code> start_child(const std::string& path, const std::vector<std::string>& argv,
                                                  const ChildStart& how);

// Where the real runner puts a child. Own: a process group of its own, so
// that a kill at a limit reaches everything the command started (the
// daemon's commands). Callers: the caller's group, for a tool that runs
// programs of its own, so that a kill of the tool's group reaches them too.
enum class ProcessGroup { Own, Callers };

// The real runner: the child starts with standard input on /dev/null,
// standard output and standard error on two pipes that are read together (a
// full pipe never blocks the child), an empty signal mask, every signal at its
// default disposition, no descriptor above 2, and in the process group that
// `group` says. Output that a child's descendants write after the child has
// exited is not waited for.
std::shared_ptr<const CommandRunner> system_runner(ProcessGroup group = ProcessGroup::Own);

}  // namespace orvod
