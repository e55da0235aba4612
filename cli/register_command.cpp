#include <dlfcn.h>
#include <sysexits.h>

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

#include "cli/command_support.h"
#include "cli/commands.h"
#include "tavro/com.h"
#include "tavro/typelib.h"

namespace tavro::cli {
using namespace detail;
namespace {

namespace fs = std::filesystem;

// The library file this program runs with, as the loader found it.
fs::path libraryFile() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) == 0 || !info.dli_fname)
    return {};
  return fs::absolute(info.dli_fname).lexically_normal();
}

// "tavro.tavroEngine, tavro.b64convert, ... and tavro.tavroMail": the classes
// that the library file registers, as its type library lists them, so that a
// class added there is named here too.
std::string classNames() {
  const std::span<const ClassDesc> classes = tavroGetTypeLibrary()->classes;
  std::string names;
  for (size_t i = 0; i < classes.size(); ++i) {
    if (i > 0) names += i + 1 == classes.size() ? " and " : ", ";
    names += classes[i].progId;
  }
  return names;
}

}  // namespace

int runRegister(const Common&, bool unregister) {
  HResult h = unregister ? DllUnregisterServer() : DllRegisterServer();
  if (hr::failed(h)) {
    say(std::string("cannot ") + (unregister ? "remove the registrations" : "register") +
        ": the registry file cannot be written");
    return EX_IOERR;
  }
  std::printf("%s %s (%s)\n", unregister ? "unregistered" : "registered", classNames().c_str(),
              libraryFile().c_str());
  return EX_OK;
}

}  // namespace tavro::cli
