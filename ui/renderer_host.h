// What the windows' renderer (libtavro-qt) calls of libtavro: the public
// functions of the window model, the loop and the message boxes, in a table.
// libtavro hands the table to the renderer when it loads it
// (tavro::useRealWindows), and a host that links both libraries has the
// renderer find it by name, so the renderer links nothing of libtavro and the
// two shared objects do not depend on each other in a circle.
//
// The table passes C++ types (std::function, std::string_view, the structs of
// tavro/windows.h): both sides are built together from this tree with one
// compiler and one standard library, and `abi` and `size` let the renderer
// refuse a table of another build.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "tavro/loop.h"
#include "tavro/msgbox.h"
#include "tavro/windows.h"

namespace tavro::ui {

// Raised whenever the table's layout or any type passed through it changes.
inline constexpr uint32_t kRendererHostAbi = 1;

struct RendererHost {
  uint32_t abi;
  uint32_t size;
  bool (*describeWindow)(std::string_view window, const WindowVisitor& visit);
  bool (*pressButton)(std::string_view window, std::string_view button);
  bool (*pressCloseBox)(std::string_view window);
  bool (*moveWindow)(std::string_view window, double leftTwips, double topTwips);
  ScreenSize (*setScreenSize)(double widthTwips, double heightTwips);
  WindowObserver (*setWindowObserver)(WindowObserver observer);
  MessageBoxHandler (*setMessageBoxHandler)(MessageBoxHandler handler);
  LoopSource* (*setLoopSource)(LoopSource* source);
  int (*waitMessage)(std::chrono::milliseconds timeout);
};

// The names the table goes by: libtavro's own accessor, which a renderer
// linked beside libtavro looks up, and the renderer's entry that takes it.
inline constexpr const char* kRendererHostEntry = "tavroRendererHost";
inline constexpr const char* kRendererBindEntry = "tavroQtBind";

}  // namespace tavro::ui
