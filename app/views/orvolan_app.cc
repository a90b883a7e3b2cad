// Placeholder for the interactive app: an empty application until the menu
// and the window exist.
#include "app/views/orvolan_app.h"

#include <QApplication>

namespace orvolan {

int runOrvolanApp(int argc, char** argv) {
  QApplication app(argc, argv);
  return app.exec();
}

}  // namespace orvolan
