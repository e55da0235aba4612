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

// A Qt host runs tavro::qt::exec() where it would run app.exec(): Qt's own
// loop knows nothing of the library's sockets and timers, so under
// QApplication::exec() a session would never move. exec() runs the library's
// loop, with Qt's events in it, until tavro::qt::quit(code) or
// QCoreApplication::exit(code) is called, or QCoreApplication::quit() (code
// 0), which is also what Qt calls when the host's last window is closed and
// QGuiApplication::quitOnLastWindowClosed() holds. Returns the code, or -1 at
// once when the renderer cannot be started (see start()) or exec() is already
// running. Call it on the application's thread, with a QApplication made; it
// starts the renderer when it is not started yet. A session that runs its
// own loop to the end (checkMail) may be called from a slot inside it.
TAVRO_QT_API int exec();

// Ends exec() with `code`: QCoreApplication::exit(code). Outside exec() it
// does nothing.
TAVRO_QT_API void quit(int code = 0);

}  // namespace tavro::qt

extern "C" {
// start, stop, started, exec and quit for hosts that load the renderer by name.
TAVRO_QT_API int tavroQtStart(void);
TAVRO_QT_API void tavroQtStop(void);
TAVRO_QT_API int tavroQtStarted(void);
// exec and quit.
TAVRO_QT_API int tavroQtExec(void);
TAVRO_QT_API void tavroQtQuit(int code);
}
