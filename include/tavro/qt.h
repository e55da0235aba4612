// Real windows: the library's windows drawn with Qt 6 Widgets, by the
// renderer library libtavro-qt beside libtavro (which itself links no GUI
// toolkit). A host links it, or asks libtavro to load it with
// tavro::useRealWindows (tavro/windows.h).
#pragma once

#define TAVRO_QT_API __attribute__((visibility("default")))

namespace tavro::qt {

// Starts drawing the calling thread's windows: makes a QApplication when the
// process has none, runs Qt's events in the library's loop (setLoopSource),
// follows every change of the windows on screen, lets their buttons and close
// boxes press the model's, and shows the library's message boxes as modal Qt
// message boxes. False, with nothing changed, when no display can be opened.
// Starting again while started does nothing and returns true.
TAVRO_QT_API bool start();

// Puts everything back as it was before start(): the windows are no longer
// drawn, message boxes go to the previous handler, the loop is the library's
// own again. The QApplication made by start() stays for the process.
TAVRO_QT_API void stop();

TAVRO_QT_API bool started();

}  // namespace tavro::qt

extern "C" {
// start, stop and started for hosts that load the renderer by name.
TAVRO_QT_API int tavroQtStart(void);
TAVRO_QT_API void tavroQtStop(void);
TAVRO_QT_API int tavroQtStarted(void);
}
