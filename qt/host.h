// The functions of libtavro that the renderer calls, from the table that
// libtavro hands it (ui/renderer_host.h): the renderer links nothing of
// libtavro.
#pragma once

#include "ui/renderer_host.h"

namespace tavro::qt {

// Takes the table libtavro hands over; false, with nothing changed, for a
// table of another build.
bool bindHost(const ui::RendererHost* table);

// The table bound, else libtavro's own when this renderer was linked beside
// it; null when neither is there (start() then fails).
const ui::RendererHost* host();

}  // namespace tavro::qt
