#include "engine/library_beside.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace tavro::engine {

void* openBesideLibrary(const char* file, std::string* error) {
  // The file that holds this very function: libtavro.so, or the program
  // that linked the library's code in.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&openBesideLibrary), &info) != 0 && info.dli_fname) {
    const std::filesystem::path beside = std::filesystem::path(info.dli_fname).parent_path() / file;
    std::error_code ec;
    if (std::filesystem::exists(beside, ec))
      if (void* h = ::dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  }
  void* h = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!h && error) {
    const char* why = ::dlerror();
    *error = why ? why : file;
  }
  return h;
}

}  // namespace tavro::engine
