// The renderer's entry points: the application, the joined loops, the
// windows that follow the models, and the message boxes.
#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <map>
#include <memory>
#include <string>

#include "qt/glib_loop_source.h"
#include "qt/host.h"
#include "qt/renderer_testing.h"
#include "qt/window_widgets.h"
#include "tavro/loop.h"
#include "tavro/msgbox.h"
#include "tavro/qt.h"
#include "tavro/windows.h"

namespace tavro::qt {
namespace {

struct State {
  QApplication* app = nullptr;  // only when start() made it
  std::unique_ptr<GlibLoopSource> source;
  LoopSource* previousSource = nullptr;
  WindowObserver previousObserver;
  MessageBoxHandler previousBoxHandler;
  ScreenSize previousScreen;
  std::map<std::string, std::unique_ptr<WindowWidget>, std::less<>> windows;
  QPointer<QMessageBox> openBox;
  std::function<void(QMessageBox&)> boxShown;
};

// Never destroyed: at the process's exit Qt's own globals go first, and a
// QApplication or a widget destroyed after them would touch what is gone.
State& state() {
  static State* s = new State;
  return *s;
}

int argc = 1;
char name[] = "tavro";
char* argv[] = {name, nullptr};

// The windows the library has, for drawing those already loaded at start().
constexpr std::string_view kWindows[] = {"frmSend", "frmCheckMail", "frmProgress"};

void build(std::string_view window) {
  host()->describeWindow(window, [&](const WindowView& w, std::span<const ControlView> controls) {
    if (!w.loaded) return;
    state().windows.insert_or_assign(std::string(window), std::make_unique<WindowWidget>(w, controls));
  });
}

void follow(const WindowView& w, WindowChange change, const ControlView* c) {
  State& s = state();
  auto it = s.windows.find(w.name);
  if (change == WindowChange::Unloaded || !w.loaded) {
    if (it != s.windows.end()) s.windows.erase(it);
    return;
  }
  if (it == s.windows.end()) {
    // The first report of a window that is loading (its height and position
    // come before Loaded): its controls are all there already.
    build(w.name);
    it = s.windows.find(w.name);
    if (it == s.windows.end()) return;
  } else if (c) {
    it->second->applyControl(*c);
  }
  it->second->applyWindow(w);
}

void showBox(const MessageBox& m) {
  State& s = state();
  // Widgets live on the application's thread; a box raised on another
  // thread goes where it would have gone without the renderer.
  if (QThread::currentThread() != qApp->thread()) {
    if (s.previousBoxHandler) s.previousBoxHandler(m);
    return;
  }
  QMessageBox box;
  box.setWindowTitle(QString::fromStdString(m.title));
  box.setTextFormat(Qt::PlainText);
  QString text = QString::fromStdString(m.prompt);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  box.setText(text);
  box.setIcon(QMessageBox::NoIcon);
  box.setStandardButtons(QMessageBox::Ok);
  s.openBox = &box;
  if (s.boxShown) QTimer::singleShot(0, &box, [&box] {
      if (state().boxShown) state().boxShown(box);
    });
  // Modal: the library's code goes on when OK is pressed (or the box closed).
  box.exec();
  s.openBox = nullptr;
}

}  // namespace

bool start() {
  State& s = state();
  if (s.source) return true;
  // Without libtavro's table there are no windows to draw.
  if (!host()) return false;
  if (!QCoreApplication::instance()) {
    // Qt ends the process when it cannot open the display it was told of;
    // only a display that is there is tried.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
      return false;
    s.app = new QApplication(argc, argv);
  }
  // Widgets can only be made on the application's thread.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()) ||
      QThread::currentThread() != qApp->thread())
    return false;
  s.source = std::make_unique<GlibLoopSource>();
  s.previousSource = host()->setLoopSource(s.source.get());
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QSize size = screen->geometry().size();
    s.previousScreen = host()->setScreenSize(size.width() * kTwipsPerPixel, size.height() * kTwipsPerPixel);
  } else {
    s.previousScreen = host()->setScreenSize(0, 0);
  }
  // Another observer (a status line, a test) still sees every change, after
  // the screen has followed it.
  s.previousObserver = host()->setWindowObserver([](const WindowView& w, WindowChange change, const ControlView* c) {
    follow(w, change, c);
    if (state().previousObserver) state().previousObserver(w, change, c);
  });
  s.previousBoxHandler = host()->setMessageBoxHandler(showBox);
  for (std::string_view window : kWindows) build(window);
  return true;
}

void stop() {
  State& s = state();
  if (!s.source) return;
  host()->setMessageBoxHandler(std::move(s.previousBoxHandler));
  host()->setWindowObserver(std::move(s.previousObserver));
  s.previousBoxHandler = nullptr;
  s.previousObserver = nullptr;
  s.windows.clear();
  host()->setScreenSize(s.previousScreen.width, s.previousScreen.height);
  host()->setLoopSource(s.previousSource);
  s.source.reset();
}

bool started() { return state().source != nullptr; }

int exec() {
  // QCoreApplication::exec() is the loop that quit() and the last window
  // closed end (outside it Qt ignores them), but it waits in Qt's loop alone.
  // So its first event runs the library's loop instead, inside a QEventLoop
  // of its own: exit(code) ends every QEventLoop running, and this one says
  // so (isRunning) once the event that ended it has been handled. Then both
  // return, QCoreApplication::exec() with the code.
  static bool running = false;
  if (running || !qobject_cast<QApplication*>(QCoreApplication::instance()) ||
      QThread::currentThread() != qApp->thread() || (!started() && !start()))
    return -1;
  running = true;
  QTimer::singleShot(0, qApp, [] {
    QEventLoop watch;
    QTimer::singleShot(0, &watch, [&watch] {
      while (watch.isRunning()) host()->waitMessage(std::chrono::milliseconds(-1));
    });
    watch.exec();
  });
  const int code = QCoreApplication::exec();
  running = false;
  return code;
}

void quit(int code) { QCoreApplication::exit(code); }

QWidget* windowWidget(std::string_view window) {
  auto& windows = state().windows;
  auto it = windows.find(window);
  return it == windows.end() ? nullptr : it->second.get();
}

QMessageBox* openMessageBox() { return state().openBox; }

void onMessageBoxShown(std::function<void(QMessageBox&)> fn) { state().boxShown = std::move(fn); }

}  // namespace tavro::qt

extern "C" int tavroQtStart(void) { return tavro::qt::start() ? 1 : 0; }
extern "C" void tavroQtStop(void) { tavro::qt::stop(); }
extern "C" int tavroQtStarted(void) { return tavro::qt::started() ? 1 : 0; }
extern "C" int tavroQtExec(void) { return tavro::qt::exec(); }
extern "C" void tavroQtQuit(int code) { tavro::qt::quit(code); }
