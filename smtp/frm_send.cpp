/*
 * Shows the progress of a mail being sent and passes the user's clicks to whoever runs it: the
 * window's own session_, or another session while driven() holds. The controls and the transport
 * live in c_, which exists only while the window is loaded; the control accessors load it on
 * demand. The load and unload hooks test driven() so that the window's own session is neither
 * attached nor notified in a driven window.
 */
#include "smtp/frm_send.h"

#include "ui/msgbox.h"
#include "ui/window_position.h"

namespace tavro::smtp {

using ui::Font;
using ui::Rect;

namespace {
const Font kSans12{"MS Sans Serif", 12};
const Font kSans13{"MS Sans Serif", 13.5};
}  // namespace

// The designer's layout, in twips (client area 5190 x 3285).
struct FrmSend::Controls {
  explicit Controls(FrmSend& f)
      : Label2(f, "Label2", Rect{60, 210, 825, 300}, kSans12, "Status :", true),
        Label1(f, "Label1", Rect{975, 225, 2910, 255}, kSans12, "Connecting to Server..."),
        Command2(f, "Command2", Rect{3975, 180, 1095, 345}, kSans13, "Cancel"),
        Text1(f, "Text1", Rect{165, 705, 4830, 2040}),
        Command1(f, "Command1", Rect{1800, 2850, 1455, 315}, Font{}, "Close Window"),
        transport(platform::makeTransport()) {}
  ui::Label Label2;
  ui::Label Label1;
  ui::Button Command2;
  ui::TextBox Text1;
  ui::Button Command1;
  std::unique_ptr<platform::Transport> transport;
};

FrmSend& FrmSend::forThisThread() {
  thread_local FrmSend window;
  return window;
}

FrmSend::FrmSend()
    : DrivenForm("frmSend", ui::FormStyle{.caption = "Sending Mail",
                                           .clientWidth = 5190,
                                           .clientHeight = 3285,
                                           .fixedSingleBorder = true,
                                           .minButton = false,
                                           .maxButton = false,
                                           .closeBox = true,
                                           .showInTaskbar = false},
                 kDebugHeight) {}

FrmSend::~FrmSend() = default;

void FrmSend::createControls() {
  c_ = std::make_unique<Controls>(*this);
  if (!driven()) session_.attach(c_->transport.get());
}

void FrmSend::destroyControls() {
  // Detached before c_ goes, or the session would keep a pointer to a destroyed transport.
  if (!driven()) session_.attach(nullptr);
  c_.reset();
  forgetDriver();
}

void FrmSend::Form_Load() {
  if (!driven()) session_.onLoad();
  setHeight(kHeight);
  ui::restorePosition(*this);
}

void FrmSend::Form_Unload() {
  if (!driven()) session_.onUnload();
  ui::savePosition(*this);
}

void FrmSend::showDrivenStatus(std::string_view text) {
  // Checked first, because Label1() would load again a window the user has closed.
  if (showingDriven()) Label1().setCaption(text);
}

void FrmSend::showDrivenTranscript(std::string_view line) {
  if (!showingDriven() || !drivenDebug()) return;
  // Tested before the append: with 32000 bytes held, a line of 800 makes 32800, past 32768, so the
  // box is emptied and then holds just that line.
  if (Text1().Text().size() + line.size() > kDrivenTranscriptLimit) Text1().setText({});
  Text1().append(line);
}

void FrmSend::onCloseBox() {
  // The flag is true for the close box and "Close Window", false for "Cancel".
  if (driven()) return pressedWhileDriven(true);
  Unload();
}

void FrmSend::onClick(std::string_view button) {
  if (driven()) {
    if (button == "Command2" || button == "Command1") pressedWhileDriven(button == "Command1");
    return;
  }
  if (button == "Command2") {
    session_.cancel();
  } else if (button == "Command1") {
    Unload();
  }
}

// The reference lasts until the next unload, which destroys the controls: fetch it anew rather
// than keep it.
ui::Label& FrmSend::Label1() {
  ensureLoaded();
  return c_->Label1;
}
ui::Label& FrmSend::Label2() {
  ensureLoaded();
  return c_->Label2;
}
ui::TextBox& FrmSend::Text1() {
  ensureLoaded();
  return c_->Text1;
}
ui::Button& FrmSend::Command1() {
  ensureLoaded();
  return c_->Command1;
}
ui::Button& FrmSend::Command2() {
  ensureLoaded();
  return c_->Command2;
}
// The session's sendMail calls this first; that loads the window and so attaches the transport it
// asks for next.
void FrmSend::setStatus(std::string_view text) { Label1().setCaption(text); }
void FrmSend::appendTranscript(std::string_view text) { Text1().append(text); }
void FrmSend::messageBox(std::string_view text) { ui::msgBox(text); }

}  // namespace tavro::smtp
