#include "pop3/frm_check_mail.h"

#include <algorithm>

#include "ui/msgbox.h"

namespace tavro::pop3 {

using ui::Font;
using ui::Rect;

namespace {
const Font kSans12{"MS Sans Serif", 12};
const Font kSans13{"MS Sans Serif", 13.5};
}  // namespace

// The designer's layout, in twips (client area 5490 x 5100).
struct FrmCheckMail::Controls {
  explicit Controls(FrmCheckMail& f)
      : Label2(f, "Label2", Rect{225, 315, 825, 300}, kSans12, "Status :", true),
        lblMessage(f, "lblMessage", Rect{1140, 315, 3270, 300}, kSans12, "Connecting to Server..."),
        cmdStop(f, "cmdStop", Rect{4530, 210, 900, 405}, kSans13, "Stop"),
        pb(f, "pb", Rect{210, 735, 5190, 285}),
        Text5(f, "Text5", Rect{120, 1170, 5295, 1335}),
        Text3(f, "Text3", Rect{105, 2550, 5295, 2040}),
        Command3(f, "Command3", Rect{1980, 4680, 1590, 315}, Font{}, "Close"),
        transport(net::makeTransport()) {}
  ui::Label Label2;
  ui::Label lblMessage;
  ui::Button cmdStop;
  ui::ProgressBar pb;
  ui::TextBox Text5;
  ui::TextBox Text3;
  ui::Button Command3;
  std::unique_ptr<net::Transport> transport;
};

FrmCheckMail& FrmCheckMail::forThisThread() {
  thread_local FrmCheckMail window;
  return window;
}

// Stop stops the session; "Close" and the close box close it.
void FrmCheckMail::Own::pressed(Press press) {
  if (press == Press::Stop) return w_.session_.stop();
  w_.session_.close();
}
void FrmCheckMail::Own::controlsMade() { w_.session_.attach(w_.c_->transport.get()); }
void FrmCheckMail::Own::controlsGone() { w_.session_.attach(nullptr); }
void FrmCheckMail::Own::loaded() { w_.session_.onLoad(); }

FrmCheckMail::FrmCheckMail()
    : DrivenForm("frmCheckMail",
                 ui::FormStyle{.caption = "Check Mail",
                               .clientWidth = 5490,
                               .clientHeight = 5100,
                               .fixedSingleBorder = true,
                               .minButton = false,
                               .maxButton = false,
                               .closeBox = true,
                               .showInTaskbar = true},
                 kHeight, kDebugHeight, {.stop = "cmdStop", .close = "Command3"}, own_) {}

// Defined here, where Controls is a complete type, because the header only declares it and
// unique_ptr needs the full type to delete it.
FrmCheckMail::~FrmCheckMail() = default;

void FrmCheckMail::makeControls() { c_ = std::make_unique<Controls>(*this); }

void FrmCheckMail::dropControls() { c_.reset(); }

void FrmCheckMail::showDrivenStatus(std::string_view text) {
  if (showingDriven()) statusLine(text, drivenDebug());
}

void FrmCheckMail::showDrivenTranscript(std::string_view line) {
  if (showingDriven() && drivenDebug()) appendRaw(line);
}

void FrmCheckMail::showDrivenProgress(double value, double max) {
  if (!showingDriven()) return;
  // A negative maximum becomes 0, which keeps the clamp's bounds in order and puts the bar at 0.
  const auto top = static_cast<float>(std::max(0.0, max));
  const float at = std::clamp(static_cast<float>(value), 0.0f, top);
  // Lowered first, so that the bar is never past its maximum.
  if (at < pb().Value()) pb().setValue(at);
  // Going from 80 of 100 to 30 of 50, the value has already dropped to 30 here; going from 30 of
  // 50 to 80 of 100, the maximum grows first and the value follows.
  if (top != pb().Max()) pb().setMax(top);
  if (at != pb().Value()) pb().setValue(at);
}

void FrmCheckMail::showStatus(std::string_view text) { statusLine(text, session_.debugOn()); }

void FrmCheckMail::statusLine(std::string_view text, bool transcript) {
  if (transcript) {
    if (Text5().Text().size() > kStatusTranscriptLimit) Text5().setText({});
    std::string line(text);
    line += "\r\n";
    Text5().append(line);
  }
  lblMessage().setCaption(text);
}

void FrmCheckMail::advanceProgress(int32_t n) {
  try {
    pb().setValue(pb().Value() + static_cast<float>(n));
  } catch (const std::exception&) {
    // Past the maximum the bar stays where it is until it is set back to 0.
  }
}

void FrmCheckMail::resetProgress() { pb().setValue(0); }

void FrmCheckMail::appendRaw(std::string_view text) {
  Text3().append(text);
  // Tested after appending, unlike the status transcript, so the text that crosses the limit is
  // cleared too: 1990 characters plus 20 leaves the box empty.
  if (Text3().Text().size() > kRawTranscriptLimit) Text3().setText({});
}

void FrmCheckMail::messageBox(std::string_view text) { ui::msgBox(text); }

ui::Label& FrmCheckMail::Label2() { return control(c_, &Controls::Label2); }
ui::Label& FrmCheckMail::lblMessage() { return control(c_, &Controls::lblMessage); }
ui::Button& FrmCheckMail::cmdStop() { return control(c_, &Controls::cmdStop); }
ui::ProgressBar& FrmCheckMail::pb() { return control(c_, &Controls::pb); }
ui::TextBox& FrmCheckMail::Text5() { return control(c_, &Controls::Text5); }
ui::TextBox& FrmCheckMail::Text3() { return control(c_, &Controls::Text3); }
ui::Button& FrmCheckMail::Command3() { return control(c_, &Controls::Command3); }

}  // namespace tavro::pop3
