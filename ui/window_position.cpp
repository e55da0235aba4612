#include "ui/window_position.h"

#include "platform/settings.h"
#include "tavro/variant.h"

namespace tavro::ui {
namespace {
constexpr std::string_view kApp = "tavro";
}

void restorePosition(Form& form) {
  form.setLeft(Variant(platform::getSetting(kApp, form.name(), "MainLeft", "1000")).toDouble());
  form.setTop(Variant(platform::getSetting(kApp, form.name(), "MainTop", "1000")).toDouble());
}

void savePosition(const Form& form) {
  if (form.windowState() == WindowState::Minimized) return;
  try {
    platform::saveSetting(kApp, form.name(), "MainLeft", Variant(form.Left()).toString());
    platform::saveSetting(kApp, form.name(), "MainTop", Variant(form.Top()).toString());
  } catch (const std::exception&) {
    // The position is a convenience; losing it must not stop the window.
  }
}

}  // namespace tavro::ui
