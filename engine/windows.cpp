// tavro/windows.h over the window models of ui/.
#include "tavro/windows.h"

#include "engine/library_beside.h"
#include "platform/settings.h"
#include "ui/forms.h"
#include "ui/renderer_host.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavro {
namespace {

using ui::Control;
using ui::Form;
using ui::FormEvent;

// Takes a snapshot of the numbers, but the texts are borrowed from the form, so a view is good
// only until the form changes or goes away.
WindowView viewOf(const Form& f) {
  WindowView v;
  v.name = f.name();
  v.caption = f.style().caption;
  v.loaded = f.loaded();
  v.visible = f.visible();
  v.minimized = f.windowState() == ui::WindowState::Minimized;
  v.left = f.Left();
  v.top = f.Top();
  v.height = f.Height();
  v.clientWidth = f.style().clientWidth;
  v.clientHeight = f.style().clientHeight;
  v.frameHeight = ui::kFrameHeight;
  return v;
}

ControlView viewOf(const Control& c) {
  ControlView v;
  v.name = c.name();
  // The number is carried over unchanged, so both Kind enumerations must list the kinds in the
  // same order.
  v.kind = static_cast<ControlView::Kind>(c.kind());
  v.left = c.rect().left;
  v.top = c.rect().top;
  v.width = c.rect().width;
  v.height = c.rect().height;
  v.fontName = c.font().name;
  v.fontSize = c.font().size;
  // The kind decides which downcast is valid. Fields that a kind lacks keep their defaults: a
  // progress bar sets max and value but no text, a socket none of these.
  switch (c.kind()) {
    case Control::Kind::Label:
      v.text = static_cast<const ui::Label&>(c).Caption();
      v.autoSize = static_cast<const ui::Label&>(c).autoSize();
      break;
    case Control::Kind::TextBox:
      v.text = static_cast<const ui::TextBox&>(c).Text();
      v.keptLength = static_cast<const ui::TextBox&>(c).keptLength();
      break;
    case Control::Kind::Button: v.text = static_cast<const ui::Button&>(c).Caption(); break;
    case Control::Kind::ProgressBar:
      v.max = static_cast<const ui::ProgressBar&>(c).Max();
      v.value = static_cast<const ui::ProgressBar&>(c).Value();
      break;
    case Control::Kind::Socket: break;
  }
  return v;
}

}  // namespace

// Installs the observer for the calling thread and returns the one before it, so a caller can put
// that back later. An empty observer also removes the forwarder, which spares building views that
// nobody reads.
WindowObserver setWindowObserver(WindowObserver observer) {
  // The observer is kept here; the window models report to a forwarder.
  thread_local WindowObserver current;
  WindowObserver previous = std::exchange(current, std::move(observer));
  if (current) {
    ui::setFormObserver([](const Form& f, FormEvent e, const Control* c) {
      // current is separate for each thread, so an event on a thread that set no observer ends
      // here.
      if (!current) return;
      WindowView w = viewOf(f);
      if (c) {
        // Lives only for this call; an observer must not keep the pointer.
        ControlView cv = viewOf(*c);
        current(w, static_cast<WindowChange>(e), &cv);
      } else {
        current(w, static_cast<WindowChange>(e), nullptr);
      }
    });
  } else {
    ui::setFormObserver(nullptr);
  }
  return previous;
}

// True means that the click was passed on to a loaded window with such a control; it says nothing
// about what the click led to.
bool pressButton(std::string_view window, std::string_view button) {
  Form* f = ui::findForm(window);
  if (!f || !f->loaded() || !f->findControl(button)) return false;
  f->click(button);
  return true;
}

bool pressCloseBox(std::string_view window) {
  Form* f = ui::findForm(window);
  if (!f || !f->loaded()) return false;
  f->closeBox();
  return true;
}

// Unlike the functions that act on a window, this also accepts one that is not loaded. An empty
// visitor turns it into a test whether the window is known.
bool describeWindow(std::string_view window, const WindowVisitor& visit) {
  const Form* f = ui::findForm(window);
  if (!f) return false;
  std::vector<ControlView> controls;
  controls.reserve(f->controls().size());
  for (const Control* c : f->controls()) controls.push_back(viewOf(*c));
  if (visit) visit(viewOf(*f), controls);
  return true;
}

// The two coordinates are set one after the other, so the form passes through the new left with
// the old top.
bool moveWindow(std::string_view window, double leftTwips, double topTwips) {
  Form* f = ui::findForm(window);
  if (!f || !f->loaded()) return false;
  f->setLeft(leftTwips);
  f->setTop(topTwips);
  return true;
}

ScreenSize setScreenSize(double widthTwips, double heightTwips) {
  // Read before the change, so the caller can restore the old size.
  const ScreenSize previous{ui::screenWidth(), ui::screenHeight()};
  ui::setScreenSize(widthTwips, heightTwips);
  return previous;
}

void setSettingsStore(SettingsStore store) {
  platform::keepSettingsInMemory(store == SettingsStore::Memory);
}

SettingsStore settingsStore() {
  return platform::settingsInMemory() ? SettingsStore::Memory : SettingsStore::File;
}

}  // namespace tavro

namespace {

// The numbers that the C views document.
static_assert(static_cast<int>(tavro::WindowChange::Loaded) == 0 &&
              static_cast<int>(tavro::WindowChange::ControlChanged) == 5);
static_assert(tavro::ControlView::Label == 0 && tavro::ControlView::Socket == 4);

// The views of viewOf point into the models' own std::strings, so each of
// their strings has a NUL behind it, as the C views promise.
tavroWindowView cView(const tavro::WindowView& w) {
  return tavroWindowView{w.name.data(), w.caption.data(), w.loaded, w.visible,
                         w.minimized,   w.left,           w.top,    w.height,
                         w.clientWidth, w.clientHeight, w.frameHeight};
}

tavroControlView cView(const tavro::ControlView& c) {
  // The control's text is passed with its length, so a C caller can read past a NUL inside it.
  return tavroControlView{c.name.data(),
                          static_cast<int>(c.kind),
                          c.text.data(),
                          c.text.size(),
                          c.max,
                          c.value,
                          c.left,
                          c.top,
                          c.width,
                          c.height,
                          c.fontName.data(),
                          c.fontSize,
                          c.autoSize ? 1 : 0,
                          c.keptLength};
}

}  // namespace

// A null function must be caught here: wrapped in a lambda it would count as an observer and be
// called at the first event.
extern "C" void tavroSetWindowObserver(tavroWindowObserverFn fn, void* context) {
  if (!fn) {
    tavro::setWindowObserver(nullptr);
    return;
  }
  tavro::setWindowObserver([fn, context](const tavro::WindowView& w, tavro::WindowChange change,
                                         const tavro::ControlView* c) {
    // Both C structures are locals, so the pointers given to the callback are valid only until it
    // returns.
    const tavroWindowView window = cView(w);
    if (!c) return fn(context, &window, static_cast<int>(change), nullptr);
    const tavroControlView control = cView(*c);
    fn(context, &window, static_cast<int>(change), &control);
  });
}

extern "C" int tavroPressButton(const char* window, const char* button) {
  // The null tests come first because making a string_view from a null pointer is undefined. A
  // null name gives 0, like an unknown window.
  return window && button && tavro::pressButton(window, button);
}

extern "C" int tavroPressCloseBox(const char* window) {
  return window && tavro::pressCloseBox(window);
}

extern "C" int tavroDescribeWindow(const char* window, tavroWindowVisitorFn fn, void* context) {
  if (!window) return 0;
  return tavro::describeWindow(window, [fn, context](const tavro::WindowView& w,
                                                     std::span<const tavro::ControlView> cs) {
    // Without a callback the result still tells whether the window exists.
    if (!fn) return;
    const tavroWindowView view = cView(w);
    std::vector<tavroControlView> controls;
    controls.reserve(cs.size());
    for (const tavro::ControlView& c : cs) controls.push_back(cView(c));
    // With no controls the array pointer may be null, and the count is then 0.
    fn(context, &view, controls.data(), controls.size());
  });
}

extern "C" int tavroMoveWindow(const char* window, double leftTwips, double topTwips) {
  return window && tavro::moveWindow(window, leftTwips, topTwips);
}

extern "C" int tavroSetScreenSize(double widthTwips, double heightTwips) {
  // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
  if (!(widthTwips > 0) || !(heightTwips > 0)) return -1;
  tavro::setScreenSize(widthTwips, heightTwips);
  return 0;
}

extern "C" int tavroSetSettingsStore(int store) {
  // Checked before the cast, so no number outside the two stores gets through.
  if (store != 0 && store != 1) return -1;
  tavro::setSettingsStore(static_cast<tavro::SettingsStore>(store));
  return 0;
}

extern "C" int tavroSettingsStore(void) { return static_cast<int>(tavro::settingsStore()); }

// Real windows: the renderer is loaded at run time, so that libtavro needs no
// GUI toolkit to be installed, let alone linked.
namespace tavro {
namespace {

// An unset variable and an empty one look alike to the callers.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Whether the X server of $DISPLAY takes a connection, asked through libxcb
// loaded for the question alone. Qt ends the process when it cannot open the
// display it was told of, so an X display must be there before Qt is started.
bool xServerAnswers() {
  // RTLD_LOCAL keeps these symbols from being used to resolve those of libraries loaded later.
  // Without libxcb the answer is no.
  void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!xcb) return false;
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(::dlsym(xcb, "xcb_connect"));
  auto hasError = reinterpret_cast<HasError>(::dlsym(xcb, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(::dlsym(xcb, "xcb_disconnect"));
  bool answers = false;
  if (connect && hasError && disconnect) {
    // A connection that failed is still an object to give back.
    void* c = connect(nullptr, nullptr);
    // Zero from xcb_connection_has_error means connected. The null name given to xcb_connect makes
    // it use $DISPLAY.
    answers = c && hasError(c) == 0;
    if (c) disconnect(c);
  }
  ::dlclose(xcb);
  return answers;
}

bool waylandSocketThere(const std::string& display) {
  namespace fs = std::filesystem;
  // A relative name is looked up in the runtime directory: wayland-0 with /run/user/1000 gives
  // /run/user/1000/wayland-0.
  const fs::path path = fs::path(display).is_absolute()
                            ? fs::path(display)
                            : fs::path(environment("XDG_RUNTIME_DIR")) / display;
  struct stat st{};
  // Tests only that the path is a socket; no connection is tried.
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A display that Qt can open: a platform named in $QT_QPA_PLATFORM (an X11
// one is checked as $DISPLAY is), an X server that answers on $DISPLAY, or a
// Wayland compositor's socket.
bool displayThere() {
  const std::string platform = environment("QT_QPA_PLATFORM");
  // Any platform other than an xcb one, such as offscreen, is accepted without a test.
  if (!platform.empty() && !platform.starts_with("xcb")) return true;
  // A set $DISPLAY settles the question: if its server does not answer, Wayland is not tried.
  if (!environment("DISPLAY").empty()) return xServerAnswers();
  // Only an xcb platform gets this far with a name, and without $DISPLAY it has nothing to open.
  if (!platform.empty()) return false;
  const std::string wayland = environment("WAYLAND_DISPLAY");
  return !wayland.empty() && waylandSocketThere(wayland);
}

// The handle and both functions are set together or not at all, so a non-null handle means start
// can be called. The lock guards all three.
struct Renderer {
  std::mutex lock;
  void* handle = nullptr;
  int (*start)() = nullptr;
  void (*stop)() = nullptr;
};

Renderer& renderer() {
  static Renderer r;
  return r;
}

constexpr const char* kRendererFile = "libtavro-qt.so.0";

// What the renderer calls of this library (ui/renderer_host.h).
constexpr ui::RendererHost kRendererHost{
    ui::kRendererHostAbi, sizeof(ui::RendererHost), &describeWindow,      &pressButton,
    &pressCloseBox,       &moveWindow,              &setScreenSize,       &setWindowObserver,
    &setMessageBoxHandler, &setLoopSource,          &waitMessage};

}  // namespace

bool useRealWindows(bool on) {
  Renderer& r = renderer();
  const std::lock_guard<std::mutex> held(r.lock);
  if (!on) {
    if (r.stop) r.stop();
    return false;
  }
  if (!displayThere()) return false;
  if (!r.handle) {
    void* h = engine::openBesideLibrary(kRendererFile);
    if (!h) return false;
    auto bind = reinterpret_cast<int (*)(const ui::RendererHost*)>(
        ::dlsym(h, ui::kRendererBindEntry));
    auto start = reinterpret_cast<int (*)()>(::dlsym(h, "tavroQtStart"));
    auto stop = reinterpret_cast<void (*)()>(::dlsym(h, "tavroQtStop"));
    // The renderer takes what it calls of this library from the table: it
    // links nothing of it.
    if (!bind || !start || !stop || bind(&kRendererHost) == 0) {
      ::dlclose(h);  // nothing of it has run
      return false;
    }
    // Kept for the process once found: Qt, once started, is never unloaded.
    r.handle = h;
    r.start = start;
    r.stop = stop;
  }
  return r.start() != 0;
}

}  // namespace tavro

extern "C" int tavroUseRealWindows(int on) { return tavro::useRealWindows(on != 0) ? 1 : 0; }

// A renderer linked beside this library, whose host calls tavro::qt::start()
// itself, finds the table by this name.
extern "C" TAVRO_API const tavro::ui::RendererHost* tavroRendererHost(void) {
  return &tavro::kRendererHost;
}
