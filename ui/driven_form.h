// A window that a session drives. Every session shows itself in the sending
// and check-mail windows through the same seam, a WindowDriver: the window's
// own classic session is its driver unless another session (a secure one)
// drives it for a while with drive(), until endDriven(). The window maps its
// buttons and its close box to presses and tells its driver of them, of its
// controls made and gone and of its loading and unloading; what each press
// does is the driver's.
//
// A session that drives the window for a while gets every way out the user
// takes (a button, the close box) as one request to stop (Driver), and a
// close button or the close box also closes the window. While it drives, the
// window's own session stays idle and untouched.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "ui/forms.h"

namespace tavro::ui {

// What a session that drives a window does with it.
class WindowDriver {
 public:
  enum class Press {
    Stop,      // the stop or cancel button
    Close,     // the close button
    CloseBox,  // the window's close box
  };
  virtual void pressed(Press press) = 0;
  // The window's controls are made (its transport with them), or go.
  virtual void controlsMade() {}
  virtual void controlsGone() {}
  // The window has loaded (at its height, before its saved position), or
  // is unloading (before its position is saved).
  virtual void loaded() {}
  virtual void unloading() {}

 protected:
  ~WindowDriver() = default;
};

class DrivenForm : public Form {
 public:
  // What the window asks of a session that drives it for a while.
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
  // The window's buttons: the stop (or cancel) button and the close button.
  struct Buttons {
    std::string_view stop;
    std::string_view close;
  };

  // `own`: the window's own session's driver, which drives the window
  // whenever no other session does.
  DrivenForm(std::string name, FormStyle style, double height, double debugHeight,
             Buttons buttons, WindowDriver& own);
  ~DrivenForm() override;

  // The window's controls, made and dropped; prepare(): what loading sets on
  // them, after the height and before the driver is told.
  virtual void makeControls() = 0;
  virtual void dropControls() = 0;
  virtual void prepare() {}

  // A control of the window's Controls; using one loads the window.
  template <class Controls, class Control>
  Control& control(const std::unique_ptr<Controls>& controls, Control Controls::*which) {
    ensureLoaded();
    return (*controls).*which;
  }

  // Driven and still loaded: what the driving session shows goes on screen.
  bool showingDriven() const { return driven_ && loaded(); }
  bool drivenDebug() const { return drivenDebug_; }
  // A window that a driven session left open in debug mode unloads, so that
  // the window's own session loads it afresh.
  void leaveDriven();

 private:
  class Guest;

  // The session that drives the window now.
  WindowDriver& driver();
  // The controls are gone: the window is its own again.
  void forgetDriver() {
    driven_ = false;
    driver_ = nullptr;
  }
  // While a driving session runs every way out asks it to stop, once;
  // `close` (the close box, a close button) also closes the window at once.
  // Once it is over the window only closes.
  void pressedWhileDriven(bool close);

  void createControls() final;
  void destroyControls() final;
  void Form_Load() final;
  void Form_Unload() final;
  void onClick(std::string_view button) final;
  void onCloseBox() final;

  const double height_;
  const double debugHeight_;
  const Buttons buttons_;
  WindowDriver& own_;
  std::unique_ptr<Guest> guest_;
  // Set from drive() until the window unloads.
  bool driven_ = false;
  bool drivenDebug_ = false;
  bool stopPressed_ = false;
  Driver* driver_ = nullptr;  // while the driving session runs
};

}  // namespace tavro::ui
