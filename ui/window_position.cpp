#include "ui/window_position.h"

#include <array>
#include <map>
#include <optional>
#include <string>

#include "platform/settings.h"
#include "tavro/error.h"
#include "tavro/variant.h"

namespace tavro::ui {
namespace {

constexpr std::string_view kApp = "tavro";
constexpr const char* kKeys[] = {"MainLeft", "MainTop"};

// The texts each window of this thread found stored when it loaded, per key
// (none where nothing was stored). A window that unloads where it was put
// has nothing to save: writing its loaded position back would undo what
// another process stored meanwhile.
using Found = std::array<std::optional<std::string>, 2>;
Found& found(const Form& form) {
  thread_local std::map<std::string, Found, std::less<>> windows;
  return windows[std::string(form.name())];
}

double storedPosition(const Form& form, size_t key) {
  found(form)[key] = platform::findSetting(kApp, form.name(), kKeys[key]);
  try {
    return Variant(found(form)[key].value_or("1000")).toDouble();
  } catch (const Error&) {
    throw SettingsError(platform::settingsFile(kApp).string(), form.name(), kKeys[key]);
  }
}

}  // namespace

void restorePosition(Form& form) {
  found(form) = {};
  form.setLeft(storedPosition(form, 0));
  form.setTop(storedPosition(form, 1));
}

void savePosition(const Form& form) {
  if (form.windowState() == WindowState::Minimized) return;
  const std::string texts[] = {Variant(form.Left()).toString(), Variant(form.Top()).toString()};
  try {
    for (size_t key = 0; key < 2; ++key)
      if (found(form)[key] != texts[key])
        platform::saveSetting(kApp, form.name(), kKeys[key], texts[key]);
  } catch (const std::exception&) {
    // The position is a convenience; losing it must not stop the window.
  }
}

}  // namespace tavro::ui
