#include "qt/host.h"

// libtavro's accessor of the table, found when a host linked the renderer
// beside libtavro; null in a renderer loaded by a libtavro that is not in the
// process's global scope, which then binds the table itself.
extern "C" const tavro::ui::RendererHost* tavroRendererHost(void) __attribute__((weak));

namespace tavro::qt {
namespace {

const ui::RendererHost* bound = nullptr;

bool fits(const ui::RendererHost* table) {
  return table && table->abi == ui::kRendererHostAbi && table->size == sizeof(ui::RendererHost);
}

}  // namespace

bool bindHost(const ui::RendererHost* table) {
  if (!fits(table)) return false;
  bound = table;
  return true;
}

const ui::RendererHost* host() {
  if (!bound && tavroRendererHost) bindHost(tavroRendererHost());
  return bound;
}

}  // namespace tavro::qt

extern "C" __attribute__((visibility("default"))) int tavroQtBind(
    const tavro::ui::RendererHost* table) {
  return tavro::qt::bindHost(table) ? 1 : 0;
}
