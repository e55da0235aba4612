#include "sasl/gsasl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <utility>

namespace tavro::sasl {

namespace {

#ifdef TAVRO_GSASL_SONAME
constexpr const char* kBuildFile = TAVRO_GSASL_SONAME;
#else
constexpr const char* kBuildFile = "";
#endif

struct Loaded {
  std::mutex lock;
  std::string file = kBuildFile;
  GsaslLibrary table{};
  bool ready = false;
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

template <typename F>
bool bind(void* handle, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  if (!slot && missing.empty()) missing = name;
  return slot != nullptr;
}

// Every entry of the table from the library at `handle`, or the name of the
// first one it lacks (a library too old, or not GNU SASL at all).
std::string fill(void* handle, GsaslLibrary& t) {
  std::string missing;
  bind(handle, "gsasl_init", t.init, missing);
  bind(handle, "gsasl_done", t.done, missing);
  bind(handle, "gsasl_client_start", t.clientStart, missing);
  bind(handle, "gsasl_finish", t.finish, missing);
  bind(handle, "gsasl_step", t.step, missing);
  bind(handle, "gsasl_property_set_raw", t.propertySetRaw, missing);
  bind(handle, "gsasl_property_fast", t.propertyFast, missing);
  bind(handle, "gsasl_base64_to", t.base64To, missing);
  bind(handle, "gsasl_base64_from", t.base64From, missing);
  bind(handle, "gsasl_free", t.free, missing);
  bind(handle, "gsasl_strerror", t.strerror, missing);
  return missing;
}

#ifndef TAVRO_GSASL_SONAME
GsaslLibrary linkedTable() {
  return GsaslLibrary{&::gsasl_init,          &::gsasl_done,      &::gsasl_client_start,
                      &::gsasl_finish,        &::gsasl_step,      &::gsasl_property_set_raw,
                      &::gsasl_property_fast, &::gsasl_base64_to, &::gsasl_base64_from,
                      &::gsasl_free,          &::gsasl_strerror};
}
#endif

}  // namespace

const char* gsaslFile() { return kBuildFile; }

const GsaslLibrary* gsaslLibrary(std::string& error) {
  Loaded& l = loaded();
  const std::lock_guard<std::mutex> held(l.lock);
  if (l.ready) return &l.table;
  if (l.file.empty()) {
#ifdef TAVRO_GSASL_SONAME
    l.file = kBuildFile;
#else
    l.table = linkedTable();
    l.ready = true;
    return &l.table;
#endif
  }
  // RTLD_LOCAL: its names stay out of the process's, as if it were not there.
  void* handle = ::dlopen(l.file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    error = "GNU SASL (" + l.file + ") cannot be loaded" + (why ? std::string(": ") + why : "");
    return nullptr;
  }
  GsaslLibrary table{};
  const std::string missing = fill(handle, table);
  if (!missing.empty()) {
    ::dlclose(handle);  // nothing of it has run
    error = "GNU SASL (" + l.file + ") has no " + missing;
    return nullptr;
  }
  // Never closed: the mechanisms' state and GNU SASL's own live as long as
  // any client may use them.
  l.table = table;
  l.ready = true;
  return &l.table;
}

void loadGsaslFrom(std::string file) {
  Loaded& l = loaded();
  const std::lock_guard<std::mutex> held(l.lock);
  l.file = file.empty() ? std::string(kBuildFile) : std::move(file);
  l.ready = false;
  l.table = GsaslLibrary{};
}

}  // namespace tavro::sasl
