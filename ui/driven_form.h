// A window that a session other than its own can drive: the secure sessions
// show the sending and check-mail windows through it, while the window's own
// classic session stays out of the way. Shown by drive() until endDriven();
// every way out the user takes (a button, the close box) asks the driving
// session to stop, once.
#pragma once

#include <string>

#include "ui/forms.h"

namespace tavro::ui {

class DrivenForm : public Form {
 public:
  // What the window asks of the session that drives it.
  class Driver {
   public:
    // A stop, close or cancel button or the close box, the first time only:
    // the session is to end as a stop ends it.
    virtual void stopPressed() = 0;

   protected:
    ~Driver() = default;
  };

  // Shows the window for `driver` until endDriven(); in debug mode at its
  // debug height. False, and nothing shown, while the window's own session
  // has it loaded. A saved position that cannot be read reaches the caller,
  // as for the window's own session.
  bool drive(Driver& driver, bool debug);
  // The driving session is over: the window unloads, or in debug mode stays
  // until the user closes it.
  void endDriven();
  bool driven() const { return driven_; }

 protected:
  DrivenForm(std::string name, FormStyle style, double debugHeight)
      : Form(std::move(name), style), debugHeight_(debugHeight) {}

  // Driven and still loaded: what the driving session shows goes on screen.
  bool showingDriven() const { return driven_ && loaded(); }
  bool drivenDebug() const { return drivenDebug_; }
  // A window that a driven session left open in debug mode unloads, so that
  // the window's own session loads it afresh.
  void leaveDriven();
  // While the session runs every way out asks it to stop, once; `close`
  // (the close box, a close button) also closes the window at once. Once it
  // is over the window only closes.
  void pressedWhileDriven(bool close);
  // The controls are gone: the window is its own again.
  void forgetDriver() {
    driven_ = false;
    driver_ = nullptr;
  }

 private:
  const double debugHeight_;
  // Set from drive() until the window unloads.
  bool driven_ = false;
  bool drivenDebug_ = false;
  bool stopPressed_ = false;
  Driver* driver_ = nullptr;  // while the driving session runs
};

}  // namespace tavro::ui
