/*
 * Builds the small progress window and hands out its label and bar. The controls live in a struct
 * that exists only between createControls and destroyControls, while the form object itself stays
 * for the life of its thread. Callers reach the controls through the accessors, which load the
 * form first.
 */
#include "base64/frm_progress.h"

namespace tavro::base64 {

using ui::Font;
using ui::Rect;

struct FrmProgress::Controls {
  explicit Controls(FrmProgress& f)
      : Label1(f, "Label1", Rect{915, 60, 2895, 360}, Font{"MS Sans Serif", 13.5},
               "Processing Attachment", true),
        progbar(f, "progbar", Rect{330, 495, 4050, 315}) {}
  ui::Label Label1;
  ui::ProgressBar progbar;
};

FrmProgress& FrmProgress::forThisThread() {
  thread_local FrmProgress window;
  return window;
}

FrmProgress::FrmProgress()
    : Form("frmProgress", ui::FormStyle{.caption = "MIME Conversion",
                                               .clientWidth = 4680,
                                               .clientHeight = 870,
                                               .fixedSingleBorder = true,
                                               .minButton = false,
                                               .maxButton = false,
                                               .closeBox = true,
                                               .showInTaskbar = true}) {}

// Defined here, where Controls is complete, since the unique_ptr has to be able to delete it.
FrmProgress::~FrmProgress() = default;

void FrmProgress::createControls() { c_ = std::make_unique<Controls>(*this); }
void FrmProgress::destroyControls() { c_.reset(); }

void FrmProgress::Form_Load() {
  // Its outer height shows the whole client area, as it was laid out.
  setHeight(style().clientHeight + ui::kFrameHeight);
  setLeft((ui::screenWidth() - style().clientWidth) / 2);
  setTop((ui::screenHeight() - style().clientHeight) / 2);
}

ui::Label& FrmProgress::Label1() {
  // c_ is null before createControls and after destroyControls, so loading comes before the
  // dereference. The returned reference dies with destroyControls.
  ensureLoaded();
  return c_->Label1;
}

ui::ProgressBar& FrmProgress::progbar() {
  ensureLoaded();
  return c_->progbar;
}

}  // namespace tavro::base64
