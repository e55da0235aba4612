#include "qt/window_widgets.h"

#include "qt/host.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QMoveEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>

#include <algorithm>
#include <cmath>

namespace tavro::qt {
namespace {

int pixels(double twips) { return static_cast<int>(std::lround(twips / kTwipsPerPixel)); }

QRect pixelRect(const ControlView& c) {
  return QRect(pixels(c.left), pixels(c.top), std::max(1, pixels(c.width)),
               std::max(1, pixels(c.height)));
}

// The model's face when it is installed, else the application's font (the
// system's sans serif unless the host chose another) at the model's size; a
// control without a font of its own takes the window's.
QFont fontOf(const ControlView& c) {
  QFont f = QApplication::font();
  const QString family = QString::fromUtf8(c.fontName.data(), static_cast<qsizetype>(c.fontName.size()));
  if (!family.isEmpty() && QFontDatabase::hasFamily(family)) f.setFamily(family);
  if (c.fontSize > 0) f.setPointSizeF(c.fontSize);
  return f;
}

QString fromModel(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A caption longer than this is cut before it is laid out: no label of the
// windows shows more than a few lines of it.
constexpr std::size_t kLabelBytes = 4096;
constexpr qsizetype kLabelLines = 16;

}  // namespace

QString labelText(std::string_view caption) {
  QString text = fromModel(caption.substr(0, std::min(caption.size(), kLabelBytes)));
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  text.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));
  qsizetype at = -1;
  for (qsizetype lines = 0; lines < kLabelLines; ++lines) {
    at = text.indexOf(QLatin1Char('\n'), at + 1);
    if (at < 0) return text;
  }
  text.truncate(at);
  return text;
}

int barPosition(float value, float max) {
  if (!(max > 0) || !(value > 0)) return 0;
  if (value >= max) return kBarSteps;
  const double at = std::floor(static_cast<double>(value) / static_cast<double>(max) * kBarSteps);
  return std::clamp(static_cast<int>(at), 0, kBarSteps - 1);
}

TranscriptBox::TranscriptBox(QWidget* parent) : edit_(new QPlainTextEdit(parent)) {
  edit_->setReadOnly(true);
  // The model holds the text; an undo history would hold it a second time.
  edit_->setUndoRedoEnabled(false);
  edit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  edit_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  edit_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  edit_->setFocusPolicy(Qt::NoFocus);
}

QString TranscriptBox::decode(std::string_view bytes) {
  // The decoder keeps a character split between two appends for the next.
  QString in = utf8_(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  QString out;
  out.reserve(in.size());
  for (QChar ch : in) {
    if (ch == u'\r') {
      out += u'\n';
      afterCr_ = true;
      continue;
    }
    if (ch == u'\n' && afterCr_) {
      afterCr_ = false;
      continue;
    }
    afterCr_ = false;
    out += ch == u'\0' ? QChar(QChar::ReplacementCharacter) : ch;
  }
  return out;
}

void TranscriptBox::replace(std::string_view text) {
  utf8_.resetState();
  afterCr_ = false;
  edit_->setPlainText(decode(text));
  held_ = text.size();
}

void TranscriptBox::append(std::string_view bytes) {
  QScrollBar* bar = edit_->verticalScrollBar();
  const bool atEnd = bar->value() == bar->maximum();
  QTextCursor end(edit_->document());
  end.movePosition(QTextCursor::End);
  end.insertText(decode(bytes));
  held_ += bytes.size();
  // The box follows the end, unless the user has scrolled up to read.
  if (atEnd) bar->setValue(bar->maximum());
}

void TranscriptBox::update(const ControlView& view) {
  if (view.keptLength == held_ && held_ > 0 && view.text.size() >= held_) {
    append(view.text.substr(held_));
  } else {
    replace(view.text);
    edit_->verticalScrollBar()->setValue(edit_->verticalScrollBar()->maximum());
  }
}

WindowWidget::WindowWidget(const WindowView& window, std::span<const ControlView> controls)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint),
      name_(window.name) {
  setObjectName(QString::fromUtf8(name_.c_str()));
  // Controls that lie below the window's height are cut off, as the model's
  // are: the client area is the layout's, and the widget shows its top part.
  for (const ControlView& c : controls) addControl(c);
  applyWindow(window);
}

WindowWidget::~WindowWidget() = default;

void WindowWidget::addControl(const ControlView& view) {
  Control c;
  c.kind = view.kind;
  switch (view.kind) {
    case ControlView::Label: {
      auto* label = new QLabel(this);
      // The captions are text from servers: never read as markup.
      label->setTextFormat(Qt::PlainText);
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      label->setWordWrap(!view.autoSize);
      c.widget = label;
      c.autoSize = view.autoSize;
      break;
    }
    case ControlView::TextBox:
      c.box = std::make_unique<TranscriptBox>(this);
      c.widget = c.box->widget();
      break;
    case ControlView::Button: {
      auto* button = new QPushButton(this);
      button->setAutoDefault(false);
      const std::string control(view.name);
      connect(button, &QPushButton::clicked, this, [this, control] { host()->pressButton(name_, control); });
      c.widget = button;
      break;
    }
    case ControlView::ProgressBar: {
      auto* bar = new QProgressBar(this);
      bar->setRange(0, kBarSteps);
      bar->setTextVisible(false);
      c.widget = bar;
      break;
    }
    case ControlView::Socket:
      break;
  }
  if (!c.widget) return;
  c.widget->setObjectName(fromModel(view.name));
  c.widget->setGeometry(pixelRect(view));
  if (!view.fontName.empty() || view.fontSize > 0) c.widget->setFont(fontOf(view));
  controls_.emplace(std::string(view.name), std::move(c));
  applyControl(view);
}

void WindowWidget::applyControl(const ControlView& view) {
  auto it = controls_.find(view.name);
  if (it == controls_.end()) return;
  Control& c = it->second;
  switch (c.kind) {
    case ControlView::Label: {
      auto* label = static_cast<QLabel*>(c.widget);
      label->setText(labelText(view.text));
      if (c.autoSize) label->resize(label->sizeHint());
      break;
    }
    case ControlView::TextBox: c.box->update(view); break;
    case ControlView::Button: static_cast<QPushButton*>(c.widget)->setText(fromModel(view.text)); break;
    case ControlView::ProgressBar:
      static_cast<QProgressBar*>(c.widget)->setValue(barPosition(view.value, view.max));
      break;
    case ControlView::Socket: break;
  }
}

void WindowWidget::applyWindow(const WindowView& window) {
  setWindowTitle(fromModel(window.caption));
  const double seen = std::clamp(window.height - window.frameHeight, 0.0, window.clientHeight);
  setFixedSize(std::max(1, pixels(window.clientWidth)), std::max(1, pixels(seen)));
  const QPoint at(pixels(window.left), pixels(window.top));
  if (at != placed_) {
    placed_ = at;
    move(at);
  }
  if (!window.visible) {
    hide();
  } else if (window.minimized) {
    showMinimized();
  } else if (!isVisible() || isMinimized()) {
    showNormal();
  }
}

void WindowWidget::closeEvent(QCloseEvent* event) {
  // The model decides what its close box does (Stop, Close, Cancel); when it
  // unloads, the renderer takes the widget away.
  event->ignore();
  host()->pressCloseBox(name_);
}

void WindowWidget::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  const QPoint at = pos();
  if (at == placed_) return;
  placed_ = at;
  host()->moveWindow(name_, at.x() * kTwipsPerPixel, at.y() * kTwipsPerPixel);
}

}  // namespace tavro::qt
