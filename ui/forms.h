// Windows and their controls, as models.
//
// A Form behaves as the library's windows must:
// - Show() loads a window that is not loaded (its controls are made, then its
//   Form_Load runs) and makes it visible; it returns at once. A failure in
//   Form_Load leaves the window unloaded and reaches the caller of Show().
// - Hide() makes it invisible; controls and data stay.
// - Unload() runs Form_Unload, then destroys the controls (a socket among them
//   drops its connection). The Form object and its own data remain; the next
//   Show() loads it again. Unloading a window that is not loaded does nothing.
// - Using a control of a window that is not loaded loads it without showing
//   it (the derived window's control accessors call ensureLoaded()).
// - Button clicks and the close box arrive as events through the thread's
//   message loop: click() and closeBox() post them; the close box unloads the
//   window unless the window handles it otherwise.
// Sizes and positions are in twips. Geometry, captions and fonts stay in the
// model so that a renderer (FormObserver) can draw them; none is installed by
// default.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::ui {

struct Font {
  std::string name;
  double size = 0;  // points; 0: the window's default
};

struct Rect {
  double left = 0, top = 0, width = 0, height = 0;
};

class Form;

class Control {
 public:
  enum class Kind { Label, TextBox, Button, ProgressBar, Socket };
  Control(Form& owner, std::string name, Kind kind, Rect rect, Font font = {});
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  const std::string& name() const { return name_; }
  Kind kind() const { return kind_; }
  const Rect& rect() const { return rect_; }
  const Font& font() const { return font_; }

 protected:
  void changed();

 private:
  Form& owner_;
  std::string name_;
  Kind kind_;
  Rect rect_;
  Font font_;
};

class Label : public Control {
 public:
  Label(Form& owner, std::string name, Rect rect, Font font, std::string caption,
        bool autoSize = false);
  const std::string& Caption() const { return caption_; }
  void setCaption(std::string_view caption);
  bool autoSize() const { return autoSize_; }

 private:
  std::string caption_;
  bool autoSize_;
};

// Multi-line text box with a vertical scroll bar; holds the whole text given.
class TextBox : public Control {
 public:
  TextBox(Form& owner, std::string name, Rect rect);
  const std::string& Text() const { return text_; }
  void setText(std::string text);
  void append(std::string_view text);
  // How many bytes at the start of the text the last change left as they
  // were: the text's old length after an append, 0 after setText. A renderer
  // adds only what follows instead of drawing a long transcript again.
  size_t keptLength() const { return kept_; }

 private:
  std::string text_;
  size_t kept_ = 0;
};

class Button : public Control {
 public:
  Button(Form& owner, std::string name, Rect rect, Font font, std::string caption);
  const std::string& Caption() const { return caption_; }

 private:
  std::string caption_;
};

// Max and Value are single-precision numbers, minimum 0. Setting Value above
// Max or below 0, or Max below 0, throws tavro::Error 380 and keeps the bar.
class ProgressBar : public Control {
 public:
  ProgressBar(Form& owner, std::string name, Rect rect);
  float Max() const { return max_; }
  float Value() const { return value_; }
  void setMax(float max);
  void setValue(float value);

 private:
  float max_ = 100;
  float value_ = 0;
};

enum class WindowState { Normal = 0, Minimized = 1, Maximized = 2 };

// The screen that windows are placed on, in twips (1024 x 768 pixels of 15
// twips), until a renderer knows better.
inline constexpr double kScreenWidth = 15360;
inline constexpr double kScreenHeight = 11520;

// The screen of the whole process, for centring windows: the default above
// until a renderer tells the real one. Values that are not above 0 are
// refused and change nothing (false).
bool setScreenSize(double widthTwips, double heightTwips);
double screenWidth();
double screenHeight();

// The part of a window's outer height taken by its title bar and its fixed
// single border (23 pixels of 15 twips): the outer Height of a window less
// this is the height of its client area that can be seen.
inline constexpr double kFrameHeight = 345;

struct FormStyle {
  std::string caption;
  double clientWidth = 0, clientHeight = 0;
  bool fixedSingleBorder = true;
  bool minButton = false;
  bool maxButton = false;
  bool closeBox = true;
  bool showInTaskbar = true;
};

enum class FormEvent { Loaded, Shown, Hidden, Unloaded, Moved, ControlChanged };

// What a renderer sees: every change of every window of this thread.
using FormObserver = std::function<void(const Form&, FormEvent, const Control*)>;
FormObserver setFormObserver(FormObserver observer);

// This thread's window of that name, or null.
Form* findForm(std::string_view name);

class Form {
 public:
  Form(std::string name, FormStyle style);
  virtual ~Form();
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  const std::string& name() const { return name_; }
  const FormStyle& style() const { return style_; }

  void Show();
  void Hide();
  void Unload();
  bool loaded() const { return loaded_; }
  bool visible() const { return visible_; }

  double Height() const { return height_; }
  void setHeight(double twips);
  double Left() const { return left_; }
  void setLeft(double twips);
  double Top() const { return top_; }
  void setTop(double twips);
  WindowState windowState() const { return state_; }
  void setWindowState(WindowState s);

  // The controls of the loaded window, in design order (empty when unloaded).
  const std::vector<Control*>& controls() const { return controls_; }
  const Control* findControl(std::string_view name) const;

  // Posts a click on the named button, or a press of the close box, to this
  // thread's message loop. When the event runs on a window that has been
  // unloaded in between, it does nothing.
  void click(std::string_view button);
  void closeBox();

  // Loads the window without showing it, when it is not loaded.
  void ensureLoaded();

 protected:
  // Makes the designer's controls (before Form_Load) and destroys them.
  virtual void createControls() = 0;
  virtual void destroyControls() = 0;
  virtual void Form_Load() {}
  virtual void Form_Unload() {}
  virtual void onClick(std::string_view /*button*/) {}
  virtual void onCloseBox() { Unload(); }

  void notify(FormEvent e, const Control* c = nullptr) const;

 private:
  friend class Control;
  // Posts an event that runs only if the window is still in the load it was
  // posted in.
  void postToThisLoad(std::function<void(Form&)> event);
  std::string name_;
  FormStyle style_;
  bool loaded_ = false;
  bool loading_ = false;
  bool visible_ = false;
  double height_ = 0, left_ = 0, top_ = 0;
  WindowState state_ = WindowState::Normal;
  std::vector<Control*> controls_;
  // Tells posted events whether the window they were meant for is still there.
  std::shared_ptr<Form*> alive_;
  unsigned loadGeneration_ = 0;
};

}  // namespace tavro::ui
