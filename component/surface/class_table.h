// The classes that the library serves: one entry per class, handed by the
// entry points of the library file to the component runtime.
#pragma once

#include "component/server.h"

namespace tavro::surface {

const com::ClassTable& classTable();

}  // namespace tavro::surface
