#pragma once

// The five pages of the first run: welcome, consent, setup, verify, done.

#include "app/model.h"
#include "app/views/page.h"

#include <functional>

namespace orvolan {

class Onboarding : public Redrawn {
 public:
  Onboarding(AppModel& model, Screen::Step step, std::function<void()> close, QWidget* parent = nullptr);

  Screen::Step step() const { return step_; }
  // Shows the page of `step` (through the model's screen).
  void go(Screen::Step step);

 protected:
  QWidget* build() override;

 private:
  QWidget* welcome();
  QWidget* consent();
  QWidget* setup();
  QWidget* verify();
  QWidget* done();

  AppModel& model_;
  Screen::Step step_;
  std::function<void()> close_;
};

}  // namespace orvolan
