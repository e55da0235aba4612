/*
 * Builds the check-mail window's controls and passes status, progress and button presses between
 * them and whichever session is in charge. The controls and the transport live together in one
 * object that exists only while the window is loaded, and the accessors load the window on demand.
 * Loading attaches the window's own session to that transport and unloading detaches it, unless
 * another session drives the window. Button handlers make the same distinction: a driver gets a
 * stop request, while the window's own session is stopped or closed directly.
 */
#include "pop3/frm_check_mail.h"

#include <algorithm>

#include "ui/msgbox.h"
#include "ui/window_position.h"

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
        transport(platform::makeTransport()) {}
  ui::Label Label2;
  ui::Label lblMessage;
  ui::Button cmdStop;
  ui::ProgressBar pb;
  ui::TextBox Text5;
  ui::TextBox Text3;
  ui::Button Command3;
  std::unique_ptr<platform::Transport> transport;
};

FrmCheckMail& FrmCheckMail::forThisThread() {
  thread_local FrmCheckMail window;
  return window;
}

FrmCheckMail::FrmCheckMail()
    : DrivenForm("frmCheckMail", ui::FormStyle{.caption = "Check Mail",
                                                .clientWidth = 5490,
                                                .clientHeight = 5100,
                                                .fixedSingleBorder = true,
                                                .minButton = false,
                                                .maxButton = false,
                                                .closeBox = true,
                                                .showInTaskbar = true},
                 kDebugHeight) {}

// Defined here, where Controls is a complete type, because the header only declares it and
// unique_ptr needs the full type to delete it.
FrmCheckMail::~FrmCheckMail() = default;

void FrmCheckMail::createControls() {
  c_ = std::make_unique<Controls>(*this);
  if (!driven()) session_.attach(c_->transport.get());
}

void FrmCheckMail::destroyControls() {
  // The session holds a plain pointer to the transport, so it must let go before c_.reset()
  // destroys it. The driver is forgotten last because driven() decides whether there is anything
  // to detach.
  if (!driven()) session_.attach(nullptr);
  c_.reset();
  forgetDriver();
}

void FrmCheckMail::Form_Load() {
  setHeight(kHeight);
  pb().setValue(0);
  if (!driven()) session_.onLoad();
  ui::restorePosition(*this);
}

void FrmCheckMail::Form_Unload() { ui::savePosition(*this); }

void FrmCheckMail::showDrivenStatus(std::string_view text) {
  // Checked before any control is touched, since the accessors would load a closed window again.
  if (!showingDriven()) return;
  if (drivenDebug()) {
    // The size is tested before appending, so the newest line always stays visible: at 990
    // characters a 50-character line still joins, and the next one starts an empty box.
    if (Text5().Text().size() > kStatusTranscriptLimit) Text5().setText({});
    std::string line(text);
    line += "\r\n";
    Text5().append(line);
  }
  lblMessage().setCaption(text);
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

void FrmCheckMail::onCloseBox() {
  if (driven()) return pressedWhileDriven(true);
  session_.close();
}

void FrmCheckMail::onClick(std::string_view button) {
  if (driven()) {
    if (button == "cmdStop" || button == "Command3") pressedWhileDriven(button == "Command3");
    return;
  }
  if (button == "cmdStop") {
    session_.stop();
  } else if (button == "Command3") {
    session_.close();
  }
}

void FrmCheckMail::showStatus(std::string_view text) {
  if (session_.debugOn()) {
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

ui::Label& FrmCheckMail::Label2() {
  // c_ is null while the window is unloaded, so each accessor loads it before dereferencing. The
  // returned reference is valid only until the next unload.
  ensureLoaded();
  return c_->Label2;
}
ui::Label& FrmCheckMail::lblMessage() {
  ensureLoaded();
  return c_->lblMessage;
}
ui::Button& FrmCheckMail::cmdStop() {
  ensureLoaded();
  return c_->cmdStop;
}
ui::ProgressBar& FrmCheckMail::pb() {
  ensureLoaded();
  return c_->pb;
}
ui::TextBox& FrmCheckMail::Text5() {
  ensureLoaded();
  return c_->Text5;
}
ui::TextBox& FrmCheckMail::Text3() {
  ensureLoaded();
  return c_->Text3;
}
ui::Button& FrmCheckMail::Command3() {
  ensureLoaded();
  return c_->Command3;
}

}  // namespace tavro::pop3
