// frmCheckMail, the check-mail window: "Check Mail", a status row with
// "Stop", a progress bar, and in debug mode the status transcript (Text5),
// the raw transcript of message data (Text3) and "Close".
//
// One window object per thread, made on first use and never destroyed. It
// loads 1440 twips high (5475 in debug mode) at the position saved under
// "tavro"/"frmCheckMail" and saves its position when it unloads, unless it is
// minimised. Closing it by "Close" or the close box ends a session that is
// waiting.
//
// The window's own session drives it through the same seam as any other
// (ui::WindowDriver): Stop stops it, "Close" and the close box close it.
// Another session (the secure retrieval) can drive the window instead for a
// while: it shows its status, its bar and, in debug mode, its status lines
// (Text5) and dialogue (Text3), and gets Stop, "Close" and the close box as
// one request to stop. The window's own session stays idle and untouched
// meanwhile.
#pragma once

#include <memory>

#include "net/transport.h"
#include "pop3/check_session.h"
#include "ui/driven_form.h"
#include "ui/forms.h"

namespace tavro::pop3 {

class FrmCheckMail final : public ui::DrivenForm, private CheckView {
 public:
  static constexpr double kHeight = 1440;
  static constexpr double kDebugHeight = 5475;
  static constexpr size_t kStatusTranscriptLimit = 1000;
  static constexpr size_t kRawTranscriptLimit = 2000;

  static FrmCheckMail& forThisThread();

  FrmCheckMail();
  ~FrmCheckMail() override;

  // The session runs on the window's transport while the window is loaded;
  // whoever starts it pumps the loop until it is over.
  // A window that a driven session left open in debug mode loads again
  // first, as the window's own.
  const CheckSession& session() const { return session_; }
  CheckSession& session() {
    leaveDriven();
    return session_;
  }

  // Driven (ui::DrivenForm): what the driving session shows.
  // While driven and loaded; once the user has closed the window, nothing.
  void showDrivenStatus(std::string_view text);
  void showDrivenTranscript(std::string_view line);  // debug mode only
  // The bar at `value` of `max` (bytes or messages); max 0 leaves it empty.
  void showDrivenProgress(double value, double max);

  // The window's own operations on its controls.
  void showStatus(std::string_view text) override;
  void setProgressMax(float max) override { pb().setMax(max); }
  void advanceProgress(int32_t n) override;

  // Controls; using one loads the window.
  ui::Label& Label2();
  ui::Label& lblMessage();
  ui::Button& cmdStop();
  ui::ProgressBar& pb();
  ui::TextBox& Text5();
  ui::TextBox& Text3();
  ui::Button& Command3();

 private:
  struct Controls;
  // The window's own session as its driver.
  class Own final : public ui::WindowDriver {
   public:
    explicit Own(FrmCheckMail& window) : w_(window) {}
    void pressed(Press press) override;
    void controlsMade() override;
    void controlsGone() override;
    void loaded() override;

   private:
    FrmCheckMail& w_;
  };

  void makeControls() override;
  void dropControls() override;
  void prepare() override { pb().setValue(0); }
  // The status in the label and, with `transcript`, as a line of Text5.
  void statusLine(std::string_view text, bool transcript);

  // CheckView
  void appendRaw(std::string_view text) override;
  void resetProgress() override;
  void setDebugHeight() override { setHeight(kDebugHeight); }
  void unload() override { Unload(); }
  void messageBox(std::string_view text) override;

  std::unique_ptr<Controls> c_;
  CheckSession session_{*this};
  Own own_{*this};
};

}  // namespace tavro::pop3
