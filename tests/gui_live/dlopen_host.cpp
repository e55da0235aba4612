// A host that links neither libtavro nor any GUI library: it loads the
// library file by name, asks for real windows through the C entry point, and
// runs the classic checkMail through IDispatch, as a host written against the
// type library alone does.
//
//   dlopen_host LIBRARY PORT
//
// prints "real windows: 0|1", then how the retrieval ended and each element
// of the list it returned, so that a run with windows can be compared with
// one without. Exits 0 when it got that far, 2 when the library failed it.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/com.h"
#include "tavro/engine.h"
#include "tavro/typelib.h"
#include "tavro/windows.h"

namespace {

void* library;

template <class Fn>
Fn* entry(const char* name) {
  void* p = ::dlsym(library, name);
  if (!p) std::fprintf(stderr, "dlopen_host: %s is not exported\n", name), std::exit(2);
  return reinterpret_cast<Fn*>(p);
}

// decltype only: naming the function any other way would link it.
#define TAVRO_ENTRY(fn) entry<decltype(fn)>(#fn)

tavro::IDispatch* createEngine() {
  using namespace tavro;
  const TypeLibDesc* types = TAVRO_ENTRY(tavroGetTypeLibrary)();
  for (const ClassDesc& c : types->classes) {
    if (c.progId != "tavro.tavroEngine") continue;
    void* p = nullptr;
    if (TAVRO_ENTRY(DllGetClassObject)(c.clsid, IID_IClassFactory, &p) != hr::kOk) return nullptr;
    auto* factory = static_cast<IClassFactory*>(p);
    const HResult made = factory->CreateInstance(nullptr, IID_IDispatch, &p);
    factory->Release();
    return made == hr::kOk ? static_cast<IDispatch*>(p) : nullptr;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavro;
  if (argc != 3) return std::fputs("usage: dlopen_host LIBRARY PORT\n", stderr), 2;
  library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) return std::fprintf(stderr, "dlopen_host: %s\n", ::dlerror()), 2;

  std::printf("real windows: %d\n", TAVRO_ENTRY(tavroUseRealWindows)(1));
  std::fflush(stdout);

  IDispatch* engine = createEngine();
  if (!engine) return std::fputs("dlopen_host: no engine\n", stderr), 2;
  std::string_view names[] = {"checkMail"};
  DispId id = kDispIdUnknown;
  if (engine->GetIDsOfNames(names, std::span<DispId>(&id, 1)) != hr::kOk) return 2;
  std::vector<Variant> args = {"127.0.0.1", "ann", "pw", int32_t{std::stoi(argv[2])}};
  std::vector<Variant*> refs;
  for (Variant& a : args) refs.push_back(&a);
  DispParams params{refs};
  Variant list;
  ExcepInfo excep;
  // The call runs the session to its end, pumping the loop (and the
  // renderer's Qt events with it) itself.
  if (engine->Invoke(id, kDispatchMethod, params, &list, &excep) != hr::kOk)
    return std::fprintf(stderr, "dlopen_host: %s\n", excep.description.c_str()), 2;

  tavroCheckOutcome outcome{};
  TAVRO_ENTRY(tavroCheckStatus)(&outcome);
  std::printf("state: %d\n", static_cast<int>(outcome.state));
  for (const std::string& m : list.toArray().items) std::printf("message: [%s]\n", m.c_str());
  engine->Release();
  return 0;
}
