/*
 * Models windows and their controls without drawing them: the setters of forms and controls change
 * a field, then notify the thread's observer, which may be empty. A control enters its form's list
 * from its own constructor, so the order of making is the order of controls(). Show() loads on
 * demand through ensureLoaded(), and Unload() ends that load. User input goes through the thread's
 * loop and is dropped when the load it was meant for has ended.
 */
#include "ui/forms.h"

#include <atomic>
#include <utility>
#include <vector>

#include "platform/loop.h"
#include "tavro/error.h"

namespace tavro::ui {
namespace {

FormObserver& observer() {
  thread_local FormObserver o;
  return o;
}

std::vector<Form*>& formsOfThisThread() {
  thread_local std::vector<Form*> forms;
  return forms;
}

std::atomic<double> screenWidthTwips{kScreenWidth};
std::atomic<double> screenHeightTwips{kScreenHeight};

}  // namespace

bool setScreenSize(double widthTwips, double heightTwips) {
  // Written as negations so that NaN, which fails these comparisons, is refused along with zero
  // and negatives.
  if (!(widthTwips > 0) || !(heightTwips > 0)) return false;
  screenWidthTwips = widthTwips;
  screenHeightTwips = heightTwips;
  return true;
}
double screenWidth() { return screenWidthTwips; }
double screenHeight() { return screenHeightTwips; }

FormObserver setFormObserver(FormObserver o) { return std::exchange(observer(), std::move(o)); }

Control::Control(Form& owner, std::string name, Kind kind, Rect rect, Font font)
    : owner_(owner), name_(std::move(name)), kind_(kind), rect_(rect), font_(std::move(font)) {
  owner_.controls_.push_back(this);
}

void Control::changed() { owner_.notify(FormEvent::ControlChanged, this); }

Label::Label(Form& owner, std::string name, Rect rect, Font font, std::string caption, bool autoSize)
    : Control(owner, std::move(name), Kind::Label, rect, std::move(font)),
      caption_(std::move(caption)),
      autoSize_(autoSize) {}

void Label::setCaption(std::string_view caption) {
  caption_.assign(caption);
  changed();
}

TextBox::TextBox(Form& owner, std::string name, Rect rect)
    : Control(owner, std::move(name), Kind::TextBox, rect) {}

void TextBox::setText(std::string text) {
  text_ = std::move(text);
  kept_ = 0;
  changed();
}

void TextBox::append(std::string_view text) {
  // Taken before the text grows: appending "de" to "abc" leaves 3 here, the offset where the new
  // bytes start.
  kept_ = text_.size();
  text_.append(text);
  changed();
}

Button::Button(Form& owner, std::string name, Rect rect, Font font, std::string caption)
    : Control(owner, std::move(name), Kind::Button, rect, std::move(font)),
      caption_(std::move(caption)) {}

ProgressBar::ProgressBar(Form& owner, std::string name, Rect rect)
    : Control(owner, std::move(name), Kind::ProgressBar, rect) {}

void ProgressBar::setMax(float max) {
  if (!(max >= 0)) throw Error(Error::kInvalidPropertyValue, "Invalid property value");
  max_ = max;
  // Keeps value_ within 0 to max_: with the value at 80, a new maximum of 50 pulls it down to 50.
  if (value_ > max_) value_ = max_;
  changed();
}

void ProgressBar::setValue(float value) {
  if (!(value >= 0) || value > max_) throw Error(Error::kInvalidPropertyValue, "Invalid property value");
  value_ = value;
  changed();
}

Form::Form(std::string name, FormStyle style)
    : name_(std::move(name)), style_(std::move(style)), alive_(std::make_shared<Form*>(this)) {
  // The loop must outlive the window: thread-local objects die in the reverse
  // order of their making, and the window's socket lives on the loop.
  platform::Loop::current();
  formsOfThisThread().push_back(this);
}

Form::~Form() {
  *alive_ = nullptr;
  // The list holds raw pointers, so the form must leave it before its memory goes, or findForm()
  // would read a dead object.
  std::erase(formsOfThisThread(), this);
}

Form* findForm(std::string_view name) {
  for (Form* f : formsOfThisThread())
    if (f->name() == name) return f;
  return nullptr;
}

void Form::ensureLoaded() {
  // A control accessor used inside createControls() or Form_Load() comes back here; loading_ stops
  // it from starting a second load.
  if (loaded_ || loading_) return;
  loading_ = true;
  ++loadGeneration_;
  try {
    createControls();
    // Set before Form_Load() so that loaded() is true there; the catch block takes it back if that
    // throws.
    loaded_ = true;
    Form_Load();
  } catch (...) {
    loaded_ = false;
    loading_ = false;
    // The list does not own the controls, so it is emptied before destroyControls() can leave its
    // pointers dangling.
    controls_.clear();
    destroyControls();
    throw;
  }
  loading_ = false;
  notify(FormEvent::Loaded);
}

void Form::Show() {
  ensureLoaded();
  if (!visible_) {
    visible_ = true;
    notify(FormEvent::Shown);
  }
}

void Form::Hide() {
  if (!visible_) return;
  visible_ = false;
  notify(FormEvent::Hidden);
}

void Form::Unload() {
  if (!loaded_) return;
  // Runs while loaded() is still true and the controls are still listed; if it throws, the window
  // stays loaded.
  Form_Unload();
  visible_ = false;
  loaded_ = false;
  state_ = WindowState::Normal;
  controls_.clear();
  destroyControls();
  notify(FormEvent::Unloaded);
}

void Form::setHeight(double twips) {
  height_ = twips;
  notify(FormEvent::Moved);
}
void Form::setLeft(double twips) {
  left_ = twips;
  notify(FormEvent::Moved);
}
void Form::setTop(double twips) {
  top_ = twips;
  notify(FormEvent::Moved);
}
void Form::setWindowState(WindowState s) {
  state_ = s;
  notify(FormEvent::Moved);
}

const Control* Form::findControl(std::string_view name) const {
  for (const Control* c : controls_)
    if (c->name() == name) return c;
  return nullptr;
}

void Form::postToThisLoad(std::function<void(Form&)> event) {
  std::weak_ptr<Form*> alive = alive_;
  platform::Loop::current().post([alive, gen = loadGeneration_, event = std::move(event)] {
    auto p = alive.lock();
    // A click posted in load 3 does nothing once the window has been unloaded and shown again,
    // since that is load 4.
    if (!p || !*p || !(*p)->loaded_ || (*p)->loadGeneration_ != gen) return;
    event(**p);
  });
}

void Form::click(std::string_view button) {
  postToThisLoad([b = std::string(button)](Form& f) { f.onClick(b); });
}

void Form::closeBox() {
  postToThisLoad([](Form& f) { f.onCloseBox(); });
}

void Form::notify(FormEvent e, const Control* c) const {
  if (auto& o = observer()) o(*this, e, c);
}

}  // namespace tavro::ui
