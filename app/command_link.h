// The command link: a symbolic link (by default /usr/local/bin/orvolan) to
// the tool inside the app folder, so Terminal finds the tool by its plain
// name. Made as the user when the user may write there, else through the
// administrator prompt (pkexec, with each path one argument of a fixed
// program: no shell, nothing to quote).
#pragma once

#include <expected>
#include <variant>

#include <QString>

#include "app/cli.h"

namespace orvolan {

class CommandLineTool {
 public:
  CommandLineTool() = delete;

  // The user cancelled the administrator prompt. Never shown.
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  // Every other failure is a CLI::Failure with the text to show.
  using Error = std::variant<Cancelled, CLI::Failure>;
  // The text of a failure; empty for a cancellation.
  static QString localizedDescription(const Error& error);
  static bool isCancelled(const Error& error) { return std::holds_alternative<Cancelled>(error); }

  // Path of the link: /usr/local/bin/orvolan.
  static QString link();

  // Whether the link's own text (not followed further) is the tool's path,
  // character for character.
  static bool isInstalled();

  // Puts the link in place: nothing to do when it is right; refuses an item
  // that is no link; else replaces an old or dangling link, as the user or,
  // when that fails, through the administrator prompt. Synchronous: it waits
  // while the prompt is open.
  static std::expected<void, Error> install();

  // Tests only: the link's path, the tool it points to and the program that
  // stands for pkexec (it gets the program to run and its arguments, exits
  // 126 when the user dismissed the prompt).
  struct Config {
    QString link;
    QString target;
    QString pkexec = QStringLiteral("/usr/bin/pkexec");
  };
  static void configureForTesting(Config config);

 private:
  static std::expected<void, Error> installAsAdmin();
};

}  // namespace orvolan
