// For the renderer's own tests: the widgets it draws the windows with.
#pragma once

#include <functional>
#include <string_view>

#include "tavro/qt.h"

class QMessageBox;
class QWidget;

namespace tavro::qt {

// The top-level widget of the named window while it is drawn, else null.
TAVRO_QT_API QWidget* windowWidget(std::string_view window);

// The message box on screen, else null.
TAVRO_QT_API QMessageBox* openMessageBox();

// Called once each message box is on screen and its modal wait runs (the
// call may press its OK button); an empty function stops the calls.
TAVRO_QT_API void onMessageBoxShown(std::function<void(QMessageBox&)> fn);

}  // namespace tavro::qt
