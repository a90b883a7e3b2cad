// The bridge to the command-line tool `orvolan`: the one place that starts it
// as a child process and turns what it prints into values. The model holds
// one CLI over the app folder's tool; a test gives it another program.
//
// Where the tool sits: the app folder mirrors the app bundle. The app is
// <bundle>/Contents/MacOS/Orvolan and the tool <bundle>/Contents/Helpers/orvolan,
// both in the installed app folder and in the build tree
// (<build>/Orvolan.app/...); the app's resources ("VolumeIcon.icns") are in
// <bundle>/Contents/Resources. CLI::url() is the bundle (two folders above the
// app's executable) joined with "Contents/Helpers/orvolan"; it is never
// looked up through PATH.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace orvolan {

class CLI {
 public:
  // Runs the program at `tool`, the app folder's tool unless a test gives
  // another.
  explicit CLI(QString tool = url()) : tool_(std::move(tool)) {}

  // The error of a tool run that ended badly: the text meant for the user.
  struct Failure {
    QString message;
    QString localizedDescription() const { return message; }
    bool operator==(const Failure&) const = default;
  };
  // The tool could not be started: the platform's error text.
  struct StartError {
    QString description;
    QString localizedDescription() const { return description; }
    bool operator==(const StartError&) const = default;
  };
  using Error = std::variant<StartError, Failure>;
  static QString localizedDescription(const Error& error);

  // Path of the tool: the app bundle joined with "Contents/Helpers/orvolan".
  // Computed on first use, kept for the life of the process.
  static QString url();
  // The program this runs.
  const QString& tool() const { return tool_; }

  // Runs the tool; the standard output of a run that exited 0, else
  // Failure (trimmed standard error, or "orvolan <args> failed"), or the
  // start error. The tool's path is taken when the call starts: the CLI
  // need not outlive the task.
  QCoro::Task<std::expected<QString, Error>> run(QStringList arguments) const;

  // Runs the tool and decodes its standard output as T (T::decode over the
  // UTF-8 bytes); nothing on any failure.
  template <typename T>
  QCoro::Task<std::optional<T>> json(QStringList arguments) const {
    auto out = co_await run(std::move(arguments));
    if (!out) co_return std::nullopt;
    co_return T::decode(out->toUtf8());
  }

  // The tool's standard output as a stream of lines (line feed, carriage
  // return or both end a line; empty lines are dropped; a last line without a
  // break is delivered). Standard error goes to the null device and the exit
  // status is never looked at. Destroying the stream stops the reading; the
  // child runs on until it ends by itself.
  class Lines {
   public:
    // The next line; nullopt once the output has ended; an error when the
    // tool could not be started or its output could not be read (the stream
    // is then over).
    QCoro::Task<std::expected<std::optional<QString>, Error>> next();
    // Ends the stream at once as if the output had ended (lines already
    // read are still delivered, later ones dropped) and stops the child
    // (SIGTERM). Nothing when the stream is over.
    void stop();

    struct State;
    explicit Lines(std::shared_ptr<State> state);
    Lines(Lines&&) noexcept;
    Lines& operator=(Lines&&) noexcept;
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;
    ~Lines();

   private:
    std::shared_ptr<State> state_;
  };
  // Starts the tool at once; a start error is met at the first next().
  Lines lines(QStringList arguments) const;

  // The result of one complete run.
  struct Result {
    int status = 0;  // the exit code, or the number of the signal that ended it
    QString standardOutput;
    QString standardError;
  };

 private:
  QCoro::Task<std::expected<Result, StartError>> exec(QStringList arguments) const;

  QString tool_;
};

// The message of a failed run: standard error trimmed, or when that is empty
// "orvolan " + the arguments joined by spaces + " failed".
QString failureMessage(const QString& standardError, const QStringList& arguments);

// Splits bytes into lines as CLI::lines does; `pending` keeps an unfinished
// line (and a trailing carriage return) between calls. At the end of the
// output call finish() for the last line.
class LineSplitter {
 public:
  // Lines completed by `bytes`, decoded as UTF-8 with invalid sequences
  // replaced.
  QStringList feed(QByteArrayView bytes);
  std::optional<QString> finish();

 private:
  QByteArray pending_;
  bool lastWasCR_ = false;
};

}  // namespace orvolan
