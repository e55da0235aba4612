// The library's windows as a host sees them: a renderer follows every change,
// and a host can press a window's buttons or its close box as a user would.
//
// The windows are models, headless unless a host renders them: the sending
// window "frmSend", the check-mail window "frmCheckMail" and the progress
// window "frmProgress", one of each per thread. Everything here concerns the
// calling thread's windows.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "tavro/export.h"

namespace tavro {

enum class WindowChange { Loaded, Shown, Hidden, Unloaded, Moved, ControlChanged };

struct ControlView {
  enum Kind { Label, TextBox, Button, ProgressBar, Socket };
  std::string_view name;  // "Label1", "Text1", "pb", ...
  Kind kind;
  std::string_view text;  // a label's or button's caption, a text box's text
  float max = 0, value = 0;  // a progress bar's
  double left = 0, top = 0, width = 0, height = 0;  // twips, in the window
  std::string_view fontName;
  double fontSize = 0;
  bool autoSize = false;  // a label that is sized to its text
  // A text box's change: its first keptLength bytes are as they were before
  // (the old length after an append, 0 when the whole text was set), so a
  // renderer that drew the old text adds only what follows.
  std::size_t keptLength = 0;
};

struct WindowView {
  std::string_view name;
  std::string_view caption;
  bool loaded = false, visible = false, minimized = false;
  double left = 0, top = 0, height = 0;  // twips
  double clientWidth = 0, clientHeight = 0;
  // The part of the outer height taken by title bar and border: what can be
  // seen of the client area is height - frameHeight, at most clientHeight.
  double frameHeight = 0;
};

// Called on every change; the views (their texts included) are valid only
// during the call. `control` is set for ControlChanged.
using WindowObserver =
    std::function<void(const WindowView& window, WindowChange change, const ControlView* control)>;

// Installs the observer for this thread's windows and returns the previous
// one; an empty observer stops the reports.
TAVRO_API WindowObserver setWindowObserver(WindowObserver observer);

// Presses the named button of a loaded window of this thread ("frmSend",
// "Command2" is "Cancel"), or its close box. The press is delivered through
// the message loop, like a click. False when no such window is loaded.
TAVRO_API bool pressButton(std::string_view window, std::string_view button);
TAVRO_API bool pressCloseBox(std::string_view window);

// Calls `visit` with the named window of this thread and its controls in
// design order (none while it is not loaded), for a renderer that starts
// drawing a window: the changes tell only what changed. The views are valid
// only during the call. False, without a call, when there is no such window.
using WindowVisitor = std::function<void(const WindowView& window, std::span<const ControlView> controls)>;
TAVRO_API bool describeWindow(std::string_view window, const WindowVisitor& visit);

// The user moved a loaded window of this thread: its Left and Top (twips, of
// the outer window) become these, and it reports Moved, so the position that
// it saves when it unloads is where it really was. False when no such window
// is loaded.
TAVRO_API bool moveWindow(std::string_view window, double leftTwips, double topTwips);

// The screen that the windows are placed on (the progress window is centred
// on it), for the whole process, in twips: 1024 x 768 pixels of 15 twips
// until a renderer tells the real one. Returns the previous size; sizes that
// are not above 0 change nothing.
struct ScreenSize {
  double width = 0, height = 0;
};
TAVRO_API ScreenSize setScreenSize(double widthTwips, double heightTwips);

// Where the windows keep their saved positions, for the whole process. File
// (the default) is the settings file of the user, $XDG_CONFIG_HOME/tavro/
// settings.ini. Memory keeps them in this process only, starting with none:
// the windows open at their default positions and work as they do with the
// file, but nothing is read from it or written to it, so a damaged file can
// stop no window. A host that must leave no state behind chooses Memory once,
// before its first session; what the memory holds lasts until the process
// ends.
enum class SettingsStore { File, Memory };
TAVRO_API void setSettingsStore(SettingsStore store);
TAVRO_API SettingsStore settingsStore();

// Real windows: asks for the calling thread's windows and message boxes to be
// drawn on the desktop by the renderer library libtavro-qt.so.0 (Qt 6),
// looked for in the folder of libtavro itself, then by the loader's search.
// libtavro links no GUI toolkit, and nothing is needed for the windows to work
// without one: they stay models, as they are until this is called.
//
// True when the windows are drawn (also when they already were). False, with
// nothing changed and nothing printed, when there is no display ($DISPLAY,
// $WAYLAND_DISPLAY or $QT_QPA_PLATFORM, and for X11 a server that takes the
// connection), when the renderer is not installed, or when it cannot start.
// on = false stops the drawing and returns false; the renderer stays loaded
// for the process (Qt cannot be unloaded), and a later call starts it again.
//
// The renderer makes the process's QApplication when the host has none, so
// the first thread to ask is the one that draws. Only for hosts that link
// libtavro.so itself: a copy of the library linked in statically has windows
// of its own that the renderer, which links libtavro.so, does not see.
TAVRO_API bool useRealWindows(bool on = true);

}  // namespace tavro

// The same for hosts that load the library by name and resolve symbols. The
// views and every string in them are valid only during the call; each string
// ends with a NUL, and a control's text, which may hold NULs of its own (a
// transcript of message data), has its length in bytes beside it.
extern "C" {
typedef struct tavroWindowView {
  const char* name;
  const char* caption;
  int loaded, visible, minimized;
  double left, top, height;  // twips
  double clientWidth, clientHeight;
  double frameHeight;
} tavroWindowView;

typedef struct tavroControlView {
  const char* name;
  int kind;  // tavro::ControlView::Kind: 0 Label, 1 TextBox, 2 Button, 3 ProgressBar, 4 Socket
  const char* text;
  size_t textLength;
  float max, value;
  double left, top, width, height;
  const char* fontName;
  double fontSize;
  int autoSize;
  size_t keptLength;
} tavroControlView;

// change is a tavro::WindowChange: 0 Loaded, 1 Shown, 2 Hidden, 3 Unloaded,
// 4 Moved, 5 ControlChanged; control is null but for ControlChanged.
typedef void (*tavroWindowObserverFn)(void* context, const tavroWindowView* window, int change,
                                      const tavroControlView* control);
// Installs the observer of this thread's windows in place of any other, C++
// ones included; null stops the reports.
TAVRO_API void tavroSetWindowObserver(tavroWindowObserverFn fn, void* context);
// pressButton and pressCloseBox: nonzero when the press was delivered.
TAVRO_API int tavroPressButton(const char* window, const char* button);
TAVRO_API int tavroPressCloseBox(const char* window);
// describeWindow: fn(context, window, its controls, their number); nonzero
// when the window was found.
typedef void (*tavroWindowVisitorFn)(void* context, const tavroWindowView* window,
                                     const tavroControlView* controls, size_t count);
TAVRO_API int tavroDescribeWindow(const char* window, tavroWindowVisitorFn fn, void* context);
// moveWindow: nonzero when the window is loaded.
TAVRO_API int tavroMoveWindow(const char* window, double leftTwips, double topTwips);
// setScreenSize: 0, or -1 when a size is not above 0 (nothing changes).
TAVRO_API int tavroSetScreenSize(double widthTwips, double heightTwips);
// setSettingsStore and settingsStore: 0 File, 1 Memory; any other number is
// refused with -1 and changes nothing.
TAVRO_API int tavroSetSettingsStore(int store);
TAVRO_API int tavroSettingsStore(void);
// useRealWindows: nonzero when the windows are drawn; any nonzero `on` asks
// for them, 0 stops them.
TAVRO_API int tavroUseRealWindows(int on);
}
