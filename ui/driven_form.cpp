#include "ui/driven_form.h"

#include "ui/window_position.h"

namespace tavro::ui {

// A session driving the window for a while, as a WindowDriver: its presses
// are requests to stop; it takes no part in the window's loading.
class DrivenForm::Guest final : public WindowDriver {
 public:
  explicit Guest(DrivenForm& form) : form_(form) {}
  void pressed(Press press) override { form_.pressedWhileDriven(press != Press::Stop); }

 private:
  DrivenForm& form_;
};

DrivenForm::DrivenForm(std::string name, FormStyle style, double height, double debugHeight,
                       Buttons buttons, WindowDriver& own)
    : Form(std::move(name), style),
      height_(height),
      debugHeight_(debugHeight),
      buttons_(buttons),
      own_(own),
      guest_(std::make_unique<Guest>(*this)) {}

DrivenForm::~DrivenForm() = default;

WindowDriver& DrivenForm::driver() {
  if (driven_) return *guest_;
  return own_;
}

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

void DrivenForm::createControls() {
  makeControls();
  driver().controlsMade();
}

void DrivenForm::destroyControls() {
  driver().controlsGone();
  dropControls();
  forgetDriver();
}

void DrivenForm::Form_Load() {
  setHeight(height_);
  prepare();
  driver().loaded();
  restorePosition(*this);
}

void DrivenForm::Form_Unload() {
  driver().unloading();
  savePosition(*this);
}

void DrivenForm::onClick(std::string_view button) {
  if (button == buttons_.stop)
    driver().pressed(WindowDriver::Press::Stop);
  else if (button == buttons_.close)
    driver().pressed(WindowDriver::Press::Close);
}

void DrivenForm::onCloseBox() { driver().pressed(WindowDriver::Press::CloseBox); }

}  // namespace tavro::ui
