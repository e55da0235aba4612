// Opening the libraries that libtavro loads only when a caller needs what
// they hold (the windows' renderer, the message code): the one beside
// libtavro's own file, where both are installed and where the build puts
// them, else whichever the loader finds by the name.
#pragma once

#include <string>

namespace tavro::engine {

// dlopen(RTLD_NOW | RTLD_LOCAL) of `file` (a bare file name such as
// "libtavro-qt.so.0"); null when neither place has a loadable one, with
// `error` (when given) holding what the loader said of the last try.
void* openBesideLibrary(const char* file, std::string* error = nullptr);

}  // namespace tavro::engine
