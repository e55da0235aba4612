// frmSend, the sending window: "Sending Mail", a status row with "Cancel",
// and in debug mode the transcript with "Close Window" below it.
//
// One window object per thread, made on first use (forThisThread) and never
// destroyed; unloading destroys only its controls and its transport (the
// connection goes with it). It loads
// 960 twips high at the position saved under "tavro"/"frmSend"
// (MainLeft/MainTop, default 1000 each) and saves its position when it
// unloads, unless it is minimised. A stored position that is not a number
// makes the load fail.
//
// The window's own session drives it through the same seam as any other
// (ui::WindowDriver): Cancel cancels it, "Close Window" and the close box
// close the window. Another session (the secure submission) can drive the
// window instead for a while: it shows its status and, in debug mode, its
// transcript, and gets Cancel, "Close Window" and the close box as one
// request to stop. The window's own session stays idle and untouched
// meanwhile.
#pragma once

#include <memory>

#include "net/transport.h"
#include "smtp/send_session.h"
#include "ui/driven_form.h"
#include "ui/forms.h"

namespace tavro::smtp {

class FrmSend final : public ui::DrivenForm, private SendView {
 public:
  static constexpr double kHeight = 960;
  static constexpr double kDebugHeight = 3630;

  static FrmSend& forThisThread();

  FrmSend();
  ~FrmSend() override;

  // The window's own sendMail: builds the script and connects; returns at once.
  // A window that a driven session left open in debug mode loads again first,
  // as the window's own.
  void sendMail(std::string_view recipient, std::string_view fromAddress, std::string_view msgBody,
                std::string_view server, const Variant& port, const Variant& debugWindow) {
    leaveDriven();
    session_.sendMail(recipient, fromAddress, msgBody, server, port, debugWindow);
  }

  // Driven (ui::DrivenForm): what the driving session shows.
  // While driven and loaded; once the user has closed the window, nothing.
  void showDrivenStatus(std::string_view text);
  void showDrivenTranscript(std::string_view line);  // debug mode only

  // The transcript a driven window holds; past it the text box starts again.
  static constexpr size_t kDrivenTranscriptLimit = 32 * 1024;

  const SendSession& session() const { return session_; }
  SendSession& session() { return session_; }

  // Controls; using one loads the window.
  ui::Label& Label1();
  ui::Label& Label2();
  ui::TextBox& Text1();
  ui::Button& Command1();
  ui::Button& Command2();

 private:
  struct Controls;
  // The window's own session as its driver.
  class Own final : public ui::WindowDriver {
   public:
    explicit Own(FrmSend& window) : w_(window) {}
    void pressed(Press press) override;
    void controlsMade() override;
    void controlsGone() override;
    void loaded() override;
    void unloading() override;

   private:
    FrmSend& w_;
  };

  void makeControls() override;
  void dropControls() override;

  // SendView
  void setStatus(std::string_view text) override;
  void appendTranscript(std::string_view text) override;
  void setDebugHeight() override { setHeight(kDebugHeight); }
  void unload() override { Unload(); }
  void messageBox(std::string_view text) override;

  std::unique_ptr<Controls> c_;
  SendSession session_{*this};
  Own own_{*this};
};

}  // namespace tavro::smtp
