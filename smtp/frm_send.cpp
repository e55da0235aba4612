#include "smtp/frm_send.h"

#include "ui/msgbox.h"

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
        transport(net::makeTransport()) {}
  ui::Label Label2;
  ui::Label Label1;
  ui::Button Command2;
  ui::TextBox Text1;
  ui::Button Command1;
  std::unique_ptr<net::Transport> transport;
};

FrmSend& FrmSend::forThisThread() {
  thread_local FrmSend window;
  return window;
}

// Cancel cancels the session; "Close Window" and the close box close the window.
void FrmSend::Own::pressed(Press press) {
  if (press == Press::Stop) return w_.session_.cancel();
  w_.Unload();
}
void FrmSend::Own::controlsMade() { w_.session_.attach(w_.c_->transport.get()); }
void FrmSend::Own::controlsGone() { w_.session_.attach(nullptr); }
void FrmSend::Own::loaded() { w_.session_.onLoad(); }
void FrmSend::Own::unloading() { w_.session_.onUnload(); }

FrmSend::FrmSend()
    : DrivenForm("frmSend",
                 ui::FormStyle{.caption = "Sending Mail",
                               .clientWidth = 5190,
                               .clientHeight = 3285,
                               .fixedSingleBorder = true,
                               .minButton = false,
                               .maxButton = false,
                               .closeBox = true,
                               .showInTaskbar = false},
                 kHeight, kDebugHeight, {.stop = "Command2", .close = "Command1"}, own_) {}

FrmSend::~FrmSend() = default;

void FrmSend::makeControls() { c_ = std::make_unique<Controls>(*this); }

void FrmSend::dropControls() { c_.reset(); }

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

ui::Label& FrmSend::Label1() { return control(c_, &Controls::Label1); }
ui::Label& FrmSend::Label2() { return control(c_, &Controls::Label2); }
ui::TextBox& FrmSend::Text1() { return control(c_, &Controls::Text1); }
ui::Button& FrmSend::Command1() { return control(c_, &Controls::Command1); }
ui::Button& FrmSend::Command2() { return control(c_, &Controls::Command2); }
void FrmSend::setStatus(std::string_view text) { Label1().setCaption(text); }
void FrmSend::appendTranscript(std::string_view text) { Text1().append(text); }
void FrmSend::messageBox(std::string_view text) { ui::msgBox(text); }

}  // namespace tavro::smtp
