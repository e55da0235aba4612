// frmProgress, the progress window of long file conversions: "MIME
// Conversion", the label "Processing Attachment" and the bar progbar.
//
// One window object per thread, shared by all converters; loaded (hidden) by
// the first use of the bar, centred on the screen when it loads, never
// destroyed. Its close box unloads it; the next setting of the bar loads it
// again without showing it.
#pragma once

#include <memory>

#include "ui/forms.h"

namespace tavro::base64 {

class FrmProgress final : public ui::Form {
 public:
  static FrmProgress& forThisThread();

  FrmProgress();
  ~FrmProgress() override;

  ui::Label& Label1();
  ui::ProgressBar& progbar();

 private:
  struct Controls;
  void createControls() override;
  void destroyControls() override;
  void Form_Load() override;

  std::unique_ptr<Controls> c_;
};

}  // namespace tavro::base64
