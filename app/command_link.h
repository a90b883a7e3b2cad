// The command link: a symbolic link (by default /usr/local/bin/orvolan) to
// the tool inside the app folder, so Terminal finds the tool by its plain
// name. Made as the user when the user may write there, else through the
// administrator prompt (pkexec, with each path one argument of a fixed
// program: no shell, nothing to quote).
#pragma once

#include <expected>
#include <utility>
#include <variant>

#include <QString>

#include "app/cli.h"

namespace orvolan {

class CommandLineTool {
 public:
  // The link's path, the tool it points to and the program that stands for
  // pkexec (it gets the program to run and its arguments, exits 126 when the
  // user dismissed the prompt).
  struct Config {
    QString link;
    QString target;
    QString pkexec = QStringLiteral("/usr/bin/pkexec");
  };
  // /usr/local/bin/orvolan to the app folder's tool. A fixed place: the
  // administrator prompt writes there, so nothing the user's files say may
  // move it.
  static Config standard();

  explicit CommandLineTool(Config config = standard()) : config_(std::move(config)) {}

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
  const QString& link() const { return config_.link; }

  // Whether the link's own text (not followed further) is the tool's path,
  // character for character.
  bool isInstalled() const;

  // Puts the link in place: nothing to do when it is right; refuses an item
  // that is no link; else replaces an old or dangling link, as the user or,
  // when that fails, through the administrator prompt. Synchronous: it waits
  // while the prompt is open.
  std::expected<void, Error> install() const;

 private:
  std::expected<void, Error> installAsAdmin() const;
  // Runs one fixed program through pkexec and waits, the prompt included.
  std::expected<void, Error> runAsAdmin(const QStringList& command) const;

  Config config_;
};

}  // namespace orvolan
