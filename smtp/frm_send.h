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
#pragma once

#include <memory>

#include "platform/transport.h"
#include "smtp/send_session.h"
#include "ui/forms.h"

namespace tavro::smtp {

class FrmSend final : public ui::Form, private SendView {
 public:
  static constexpr double kHeight = 960;
  static constexpr double kDebugHeight = 3630;

  static FrmSend& forThisThread();

  FrmSend();
  ~FrmSend() override;

  // The window's own sendMail: builds the script and connects; returns at once.
  void sendMail(std::string_view recipient, std::string_view fromAddress, std::string_view msgBody,
                std::string_view server, const Variant& port, const Variant& debugWindow) {
    session_.sendMail(recipient, fromAddress, msgBody, server, port, debugWindow);
  }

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

  void createControls() override;
  void destroyControls() override;
  void Form_Load() override;
  void Form_Unload() override;
  void onClick(std::string_view button) override;

  // SendView
  void setStatus(std::string_view text) override;
  void appendTranscript(std::string_view text) override;
  void setDebugHeight() override { setHeight(kDebugHeight); }
  void unload() override { Unload(); }
  void messageBox(std::string_view text) override;

  std::unique_ptr<Controls> c_;
  SendSession session_{*this};
};

}  // namespace tavro::smtp
