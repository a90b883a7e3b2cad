#include "app/cli.h"

#include <QProcess>

#include <QCoro/QCoroSignal>

#include <coroutine>
#include <deque>
#include <utility>

#include "app/xdg_service_manager.h"

namespace orvolan {

QString CLI::localizedDescription(const Error& error) {
  return std::visit([](const auto& e) { return e.localizedDescription(); }, error);
}

QString CLI::url() {
  static const QString path = currentBundlePath() + QStringLiteral("/Contents/Helpers/orvolan");
  return path;
}

QString failureMessage(const QString& standardError, const QStringList& arguments) {
  QString message = standardError.trimmed();
  if (message.isEmpty()) {
    message = QStringLiteral("orvolan ") + arguments.join(QLatin1Char(' ')) + QStringLiteral(" failed");
  }
  return message;
}

QStringList LineSplitter::feed(QByteArrayView bytes) {
  QStringList lines;
  for (char c : bytes) {
    if (c == '\n' && lastWasCR_) {
      lastWasCR_ = false;  // the second half of a CRLF
      continue;
    }
    lastWasCR_ = c == '\r';
    if (c == '\n' || c == '\r') {
      if (!pending_.isEmpty()) lines.append(QString::fromUtf8(pending_));
      pending_.clear();
    } else {
      pending_.append(c);
    }
  }
  return lines;
}

std::optional<QString> LineSplitter::finish() {
  if (pending_.isEmpty()) return std::nullopt;
  QString line = QString::fromUtf8(pending_);
  pending_.clear();
  return line;
}

namespace {

// A new child running `tool` with `arguments`, each one argument (no
// shell); environment, working directory and standard input are the app's.
std::unique_ptr<QProcess> newProcess(const QString& tool, const QStringList& arguments) {
  auto process = std::make_unique<QProcess>();
  process->setProgram(tool);
  process->setArguments(arguments);
  process->setInputChannelMode(QProcess::ForwardedInputChannel);
  return process;
}

// Starts the child; the platform's text when it cannot be started. On this
// platform the start is over once the exec has happened, which takes no
// noticeable time, so it is waited for in place.
std::optional<CLI::StartError> start(QProcess& process) {
  process.start(QIODevice::ReadOnly);
  if (!process.waitForStarted(-1)) return CLI::StartError{process.errorString()};
  return std::nullopt;
}

int terminationStatus(const QProcess& process) {
  // For a child ended by a signal, the exit code is the signal's number.
  return process.exitCode();
}

}  // namespace

QCoro::Task<std::expected<CLI::Result, CLI::StartError>> CLI::exec(QStringList arguments) const {
  auto process = newProcess(tool_, arguments);
  // Both pipes are read into the process's buffers as data arrives, so a
  // child that fills one of them is never blocked.
  process->setProcessChannelMode(QProcess::SeparateChannels);
  if (auto failed = start(*process)) co_return std::unexpected(*failed);
  if (process->state() != QProcess::NotRunning) {
    co_await qCoro(process.get(), &QProcess::finished);
  }
  Result result;
  result.status = terminationStatus(*process);
  // Invalid UTF-8 becomes U+FFFD.
  result.standardOutput = QString::fromUtf8(process->readAllStandardOutput());
  result.standardError = QString::fromUtf8(process->readAllStandardError());
  co_return result;
}

QCoro::Task<std::expected<QString, CLI::Error>> CLI::run(QStringList arguments) const {
  auto result = co_await exec(arguments);
  if (!result) co_return std::unexpected(Error{result.error()});
  if (result->status != 0) {
    co_return std::unexpected(Error{Failure{failureMessage(result->standardError, arguments)}});
  }
  co_return result->standardOutput;
}

// Shared by the stream and the connections of its child; the child's
// connections keep it alive until the child has ended.
struct CLI::Lines::State : std::enable_shared_from_this<State> {
  QProcess* process = nullptr;  // owned; handed to deleteLater when done
  LineSplitter splitter;
  std::deque<QString> ready;
  bool ended = false;
  std::optional<Error> error;
  bool abandoned = false;  // the consumer has gone: read and drop

  // The suspended next(), if one waits. It is resumed from the event loop,
  // never from inside the child's signals; a next() whose frame goes away
  // clears it first.
  std::coroutine_handle<> waiter;
  bool wakePosted = false;
  QObject context;  // pending wake-ups go with the state

  bool hasNews() const { return !ready.empty() || ended; }

  void wake() {
    if (!waiter || wakePosted) return;
    wakePosted = true;
    QMetaObject::invokeMethod(
        &context,
        [self = weak_from_this()] {
          auto state = self.lock();
          if (!state) return;
          state->wakePosted = false;
          if (auto h = std::exchange(state->waiter, {})) h.resume();
        },
        Qt::QueuedConnection);
  }

  void take(QByteArrayView bytes) {
    const QStringList lines = splitter.feed(bytes);
    if (abandoned) return;
    for (const QString& line : lines) ready.push_back(line);
    if (!lines.isEmpty()) wake();
  }

  void end(std::optional<Error> failure) {
    if (ended) return;
    ended = true;
    error = std::move(failure);
    if (auto last = splitter.finish(); last && !abandoned) ready.push_back(*last);
    wake();
  }

  // What next() awaits when nothing is there yet.
  struct News {
    State& state;
    std::coroutine_handle<> handle;
    bool await_ready() const { return state.hasNews(); }
    void await_suspend(std::coroutine_handle<> h) {
      handle = h;
      state.waiter = h;
    }
    void await_resume() {}
    ~News() {
      if (handle && state.waiter == handle) state.waiter = {};
    }
  };
};

CLI::Lines::Lines(std::shared_ptr<State> state) : state_(std::move(state)) {}
CLI::Lines::Lines(Lines&&) noexcept = default;
CLI::Lines& CLI::Lines::operator=(Lines&&) noexcept = default;

CLI::Lines::~Lines() {
  if (!state_) return;
  state_->abandoned = true;
  state_->ready.clear();
  // The child is not stopped: its output is read on and dropped until it
  // ends, then the process object goes (the child's finished handler
  // deletes it when it ends later).
  if (state_->process != nullptr && state_->process->state() == QProcess::NotRunning) {
    state_->process->deleteLater();
    state_->process = nullptr;
  }
}

void CLI::Lines::stop() {
  if (!state_ || state_->ended) return;
  // What the child prints from now on is dropped; its finished handler then
  // deletes the process object.
  state_->abandoned = true;
  if (state_->process != nullptr) state_->process->terminate();
  state_->end(std::nullopt);
}

QCoro::Task<std::expected<std::optional<QString>, CLI::Error>> CLI::Lines::next() {
  std::shared_ptr<State> state = state_;
  while (true) {
    if (!state->ready.empty()) {
      QString line = std::move(state->ready.front());
      state->ready.pop_front();
      co_return std::optional<QString>(std::move(line));
    }
    if (state->ended) {
      if (state->error) co_return std::unexpected(*state->error);
      co_return std::optional<QString>();
    }
    co_await State::News{*state, {}};
  }
}

CLI::Lines CLI::lines(QStringList arguments) const {
  auto state = std::make_shared<Lines::State>();
  auto process = newProcess(tool_, arguments);
  process->setStandardErrorFile(QProcess::nullDevice());
  QProcess* p = process.release();
  state->process = p;
  QObject::connect(p, &QProcess::readyReadStandardOutput, p, [state, p] {
    state->take(p->readAllStandardOutput());
  });
  QObject::connect(p, &QProcess::finished, p, [state, p] {
    state->take(p->readAllStandardOutput());
    state->end(std::nullopt);
    if (state->abandoned) {
      state->process = nullptr;
      p->deleteLater();
    }
  });
  QObject::connect(p, &QProcess::errorOccurred, p, [state, p](QProcess::ProcessError error) {
    if (error == QProcess::ReadError) state->end(Error{StartError{p->errorString()}});
  });
  if (auto failed = start(*p)) {
    state->end(Error{*failed});
  }
  return Lines(std::move(state));
}

}  // namespace orvolan
