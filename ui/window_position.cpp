#include "ui/window_position.h"

#include "platform/settings.h"
#include "tavro/error.h"
#include "tavro/variant.h"

namespace tavro::ui {
namespace {

constexpr std::string_view kApp = "tavro";

double storedPosition(const Form& form, const char* key) {
  const std::string text = platform::getSetting(kApp, form.name(), key, "1000");
  try {
    return Variant(text).toDouble();
  } catch (const Error&) {
    throw SettingsError(platform::settingsFile(kApp).string(), form.name(), key);
  }
}

}  // namespace

void restorePosition(Form& form) {
  form.setLeft(storedPosition(form, "MainLeft"));
  form.setTop(storedPosition(form, "MainTop"));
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
