// The renderer's entry points. The drawing of the windows comes in the next
// steps; for now start() makes the application and joins the loops.
#include <QApplication>
#include <memory>

#include "qt/glib_loop_source.h"
#include "tavro/loop.h"
#include "tavro/qt.h"

namespace tavro::qt {
namespace {

struct State {
  std::unique_ptr<QApplication> app;  // only when start() made it
  std::unique_ptr<GlibLoopSource> source;
  LoopSource* previousSource = nullptr;
};

State& state() {
  static State s;
  return s;
}

int argc = 1;
char name[] = "tavro";
char* argv[] = {name, nullptr};

}  // namespace

bool start() {
  State& s = state();
  if (s.source) return true;
  if (!QCoreApplication::instance()) {
    // Qt ends the process when it cannot open the display it was told of;
    // only a display that is there is tried.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
      return false;
    s.app = std::make_unique<QApplication>(argc, argv);
  }
  s.source = std::make_unique<GlibLoopSource>();
  s.previousSource = setLoopSource(s.source.get());
  return true;
}

void stop() {
  State& s = state();
  if (!s.source) return;
  setLoopSource(s.previousSource);
  s.source.reset();
}

bool started() { return state().source != nullptr; }

}  // namespace tavro::qt

extern "C" int tavroQtStart(void) { return tavro::qt::start() ? 1 : 0; }
extern "C" void tavroQtStop(void) { tavro::qt::stop(); }
extern "C" int tavroQtStarted(void) { return tavro::qt::started() ? 1 : 0; }
