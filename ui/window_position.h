// The saved position of a session window: application "tavro", the window's
// name as section, keys "MainLeft" and "MainTop", decimal twips.
#pragma once

#include "ui/forms.h"

namespace tavro::ui {

// Places the window at its saved position (default 1000, 1000). Throws
// tavro::SettingsError (13 "Type mismatch") naming the store and the key when
// a stored value is not a number; the left position is read first.
void restorePosition(Form& form);

// Saves the position unless the window is minimised; a key whose text is the
// one found stored when the window loaded is not written again, so that a
// window that was not moved never undoes what another process stored
// meanwhile. A store that cannot be written keeps its old position;
// unloading is never refused.
void savePosition(const Form& form);

}  // namespace tavro::ui
