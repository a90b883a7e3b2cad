/*
 * Maps the exact first argument to one of three headless modes, runs that mode against a Service
 * and prints the resulting status JSON or the error; any other start goes to the interactive app.
 * Both paths of Main::main share run, using either the injected ServiceManager or one built for
 * the current app folder.
 */
#include "app/headless.h"

#include "app/service.h"
#include "app/xdg_service_manager.h"

namespace orvolan {

namespace {

void writeLine(std::FILE* stream, const QString& text) {
  const QByteArray bytes = (text + QLatin1Char('\n')).toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
  std::fflush(stream);
}

}  // namespace

QString rawValue(Headless mode) {
  switch (mode) {
    case Headless::register_:
      return QStringLiteral("--register");
    case Headless::unregister:
      return QStringLiteral("--unregister");
    case Headless::serviceStatus:
      return QStringLiteral("--service-status");
  }
  return {};
}

std::optional<Headless> headlessFromArgument(std::string_view argument) {
  for (Headless mode : {Headless::register_, Headless::unregister, Headless::serviceStatus}) {
    if (rawValue(mode).toStdString() == argument) return mode;
  }
  return std::nullopt;
}

int run(Headless mode, const Service& service, std::FILE* out, std::FILE* err) {
  // A default-constructed expected holds success, so serviceStatus, which performs no action,
  // falls through to printing the status.
  std::expected<void, ServiceError> done;
  switch (mode) {
    case Headless::register_:
      done = service.registerDrive();
      break;
    case Headless::unregister:
      done = service.unregister();
      break;
    case Headless::serviceStatus:
      break;
  }
  if (!done) {
    writeLine(err, done.error().localizedDescription());
    return 1;
  }
  // Built after the action, so it shows the states the action left.
  writeLine(out, service.statusJSON());
  return 0;
}

int Main::main(int argc, char** argv, const std::function<int(int, char**)>& interactive,
               ServiceManager* services) {
  if (argc > 1) {
    if (auto mode = headlessFromArgument(argv[1])) {
      if (services != nullptr) return run(*mode, Service(*services));
      // This manager lives only for this call; the Service built from it is used and finished
      // before it goes out of scope.
      XdgServiceManager own(currentBundlePath());
      return run(*mode, Service(own));
    }
  }
  return interactive(argc, argv);
}

}  // namespace orvolan
