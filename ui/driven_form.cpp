/*
 * Lends a window to a session by pointer: drive() shows it, the first press goes to that driver,
 * and endDriven() drops the pointer before the window unloads or stays open.
 */
#include "ui/driven_form.h"

namespace tavro::ui {

bool DrivenForm::drive(Driver& driver, bool debug) {
  if (loaded() && !driven_) return false;
  Unload();  // what a driven session left open in debug mode
  driven_ = true;
  drivenDebug_ = debug;
  stopPressed_ = false;
  driver_ = &driver;
  try {
    Show();
  } catch (...) {
    forgetDriver();
    throw;
  }
  if (debug) setHeight(debugHeight_);
  return true;
}

void DrivenForm::endDriven() {
  if (!driven_) return;
  driver_ = nullptr;
  if (!drivenDebug_) Unload();
}

void DrivenForm::leaveDriven() {
  if (!driven_) return;
  Unload();
  Show();
}

void DrivenForm::pressedWhileDriven(bool close) {
  if (driver_ == nullptr) return Unload();
  if (!stopPressed_) {
    // Set before the call, so a press during stopPressed() does not ask again.
    stopPressed_ = true;
    driver_->stopPressed();
  }
  if (close) Unload();
}

}  // namespace tavro::ui
