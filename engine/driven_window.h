// A library window that a secure session shows while ServerOptions::window
// asks for it: driven from construction to destruction, with the session's
// status and transcript; the window's stop (its Cancel or Stop, Close, the
// close box) stops the session once, as a stop signal does.
#pragma once

#include <string_view>

#include "tavro/mail.h"
#include "ui/driven_form.h"

namespace tavro::engine {

template <class Window, class Session>
class DrivenWindow : private ui::DrivenForm::Driver {
 public:
  DrivenWindow(const ServerOptions& server, Session& session) : session_(session) {
    if (server.window) shown_ = window().drive(*this, static_cast<bool>(server.transcript));
  }
  ~DrivenWindow() {
    if (shown_) window().endDriven();
  }
  DrivenWindow(const DrivenWindow&) = delete;
  DrivenWindow& operator=(const DrivenWindow&) = delete;

  void status(std::string_view text) {
    if (shown_) window().showDrivenStatus(text);
  }
  void transcript(std::string_view line) {
    if (shown_) window().showDrivenTranscript(line);
  }
  bool stopped() const { return stopped_; }

 protected:
  static Window& window() { return Window::forThisThread(); }
  bool shown() const { return shown_; }

 private:
  void stopPressed() override {
    stopped_ = true;
    session_.stop(0);
  }

  Session& session_;
  bool shown_ = false;
  bool stopped_ = false;
};

}  // namespace tavro::engine
