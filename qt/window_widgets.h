// One library window drawn with Qt Widgets: a top-level QWidget that follows
// the window model's views, and whose buttons, close box and moves go back to
// the model.
//
// Sizes: the model is laid out in twips of a 96-DPI screen, 15 twips to the
// pixel. The widgets take twips / 15 as Qt's device-independent (logical)
// pixels; Qt 6 scales those for the screen's real DPI itself, so the windows
// keep their proportions on any screen without our own scaling.
#pragma once

#include <QProgressBar>
#include <QStringDecoder>
#include <QWidget>

#include <map>
#include <memory>
#include <string>

#include "tavro/windows.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tavro::qt {

inline constexpr double kTwipsPerPixel = 15;

// A text box that adds what a change appended to what it shows: a long
// transcript is not drawn again with every line the session adds.
class TranscriptBox {
 public:
  explicit TranscriptBox(QWidget* parent);
  QPlainTextEdit* widget() const { return edit_; }
  void update(const ControlView& view);

 private:
  void replace(std::string_view text);
  void append(std::string_view bytes);
  QString decode(std::string_view bytes);

  QPlainTextEdit* edit_;
  // How many bytes of the model's text the box shows; a change that kept
  // exactly these is an append.
  std::size_t held_ = 0;
  QStringDecoder utf8_{QStringDecoder::Utf8};
  bool afterCr_ = false;  // the last byte decoded was a CR: a LF next is its pair
};

class WindowWidget : public QWidget {
  Q_OBJECT
 public:
  // Builds the window and its controls from their views.
  WindowWidget(const WindowView& window, std::span<const ControlView> controls);
  ~WindowWidget() override;

  // The window's caption, size, position and visibility.
  void applyWindow(const WindowView& window);
  void applyControl(const ControlView& control);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  struct Control {
    ControlView::Kind kind;
    QWidget* widget = nullptr;
    std::unique_ptr<TranscriptBox> box;  // text boxes
    bool autoSize = false;
  };
  void addControl(const ControlView& view);

  std::string name_;
  std::map<std::string, Control, std::less<>> controls_;
  // Where this widget last placed itself, in pixels: a move to anywhere else
  // is the user's (or the window manager's) and goes back to the model.
  QPoint placed_{-1, -1};
};

// The model's label caption as shown: line ends made Qt's, and no more than
// a label of that size could show (a status line can be a whole arrival).
QString labelText(std::string_view caption);

// The model's bar position on a QProgressBar range of 0 to kBarSteps: 0 only
// at 0 and kBarSteps only at Max.
inline constexpr int kBarSteps = 10000;
int barPosition(float value, float max);

}  // namespace tavro::qt
