#pragma once

#include "app/views/page.h"

#include <functional>

namespace orvolan {

class AppModel;

// The page of the health checks: the check rows with their fix buttons, and
// "Run Again" / "Done" once no run is under way.
class ChecksScreen : public Redrawn {
 public:
  ChecksScreen(AppModel& model, std::function<void()> close, QWidget* parent = nullptr);

 protected:
  QWidget* build() override;

 private:
  AppModel& model_;
  std::function<void()> close_;
};

}  // namespace orvolan
