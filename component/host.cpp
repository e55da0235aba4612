/*
 * Loads component libraries into the process, creates their objects and calls members by name or
 * id. Library::load() opens a file, or finds it already open, and makes it the current library,
 * which the free functions pump(), wait() and setMessageBoxHandler() then use; before a first load
 * they throw. A call by name goes through memberId() to invokeArgs(), where a failed result
 * becomes a HostError. The list of libraries and the current one are shared by all threads under
 * one mutex.
 */
#include "tavro/host.h"
#include "tavro/typelib.h"

#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "component/registry.h"
#include "tavro/loop.h"

namespace tavro::host {
namespace fs = std::filesystem;
namespace {

// `mu` guards both other members. The libraries are held by pointer so that their addresses
// survive growth of the vector: load() hands out references to them, and `current` points to one.
struct Loaded {
  std::mutex mu;
  std::vector<std::unique_ptr<Library>> libraries;
  Library* current = nullptr;
};

// Never destroyed: a library's message box handler points into its Library
// for as long as the process lives.
Loaded& loaded() {
  static Loaded* l = new Loaded;
  return *l;
}

std::string hex(HResult h) {
  char buf[16];
  // The cast makes a negative result print as its 32-bit pattern: -2147467259 becomes 0x80004005.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(h));
  return buf;
}

// The text of a failed dispatch call that is not the object's own failure.
std::string describe(HResult h) {
  switch (h) {
    case hr::kMemberNotFound: return "Member not found";
    case hr::kParamNotFound: return "Parameter not optional";
    case hr::kBadParamCount: return "Wrong number of arguments";
    case hr::kTypeMismatch: return "Type mismatch";
    case hr::kUnknownName: return "Unknown name";
    default: return "Call failed with " + hex(h);
  }
}

// Never returns null, since symbol() throws for a missing name. The type comes from the host's own
// declaration and nothing checks it against the library, so both must agree on the signature.
template <class Fn>
Fn* entry(const Library& lib, const char* name) {
  return reinterpret_cast<Fn*>(lib.symbol(name));
}

Variant invokeArgs(IDispatch& obj, DispId member, std::span<Variant> args) {
  // The pointers refer to the caller's own elements, so what an operation writes to an argument
  // shows in `args` after the call.
  std::vector<Variant*> ptrs;
  ptrs.reserve(args.size());
  for (Variant& a : args) ptrs.push_back(&a);
  DispParams params{ptrs};
  Variant result;
  ExcepInfo excep;
  HResult h = obj.Invoke(member, kDispatchMethod, params, &result, &excep);
  // Tested before the other failures, because only with this code does `excep` carry the object's
  // own message, number and source.
  if (h == hr::kException) throw HostError(h, excep.description, excep.number, excep.source);
  if (hr::failed(h)) throw HostError(h, describe(h));
  return result;
}

}  // namespace

Library& Library::load(const fs::path& file) {
  // An absolute path holds a slash, so dlopen() opens just this file and does not search the
  // library folders. The ".." parts are removed as text: /opt/a/../b.so becomes /opt/b.so.
  fs::path path = fs::absolute(file).lexically_normal();
  Loaded& l = loaded();
  // Held across the open and the search, so that two threads loading one file end up with one
  // Library. The mutex is not recursive: code that runs while the library is being opened must not
  // call load() or currentLibrary().
  std::lock_guard lock(l.mu);
  // RTLD_NOW makes an unresolved function fail here rather than at its first call. RTLD_LOCAL
  // keeps the library's symbols from resolving those of libraries loaded later, which matters as
  // each exports the same entry point names.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw HostError(hr::kFail, "Cannot load " + path.string() + ": " + (why ? why : "unknown"));
  }
  for (auto& lib : l.libraries) {
    // dlopen() returns the same handle for a file that is already open, even when reached through
    // another path such as a symbolic link, so handles are compared and not paths. The Library
    // keeps the path of its first load.
    if (lib->handle_ == handle) {
      ::dlclose(handle);  // the first load's reference keeps it loaded
      return *(l.current = lib.get());
    }
  }
  l.libraries.push_back(std::unique_ptr<Library>(new Library(handle, path)));
  return *(l.current = l.libraries.back().get());
}

void* Library::symbol(const char* name) const {
  if (void* p = ::dlsym(handle_, name)) return p;
  throw HostError(hr::kFail, std::string(name) + " not found in " + file_.string());
}

HResult Library::registerServer() const {
  // The library's result is passed on as it is, failures included; only a missing entry point
  // throws.
  return entry<decltype(DllRegisterServer)>(*this, "DllRegisterServer")();
}

HResult Library::unregisterServer() const {
  return entry<decltype(DllUnregisterServer)>(*this, "DllUnregisterServer")();
}

HResult Library::canUnloadNow() const {
  return entry<decltype(DllCanUnloadNow)>(*this, "DllCanUnloadNow")();
}

HResult Library::getClassObject(const Guid& clsid, const Guid& iid, void** out) const {
  return entry<decltype(DllGetClassObject)>(*this, "DllGetClassObject")(clsid, iid, out);
}

DispatchRef Library::createObject(const Guid& clsid) const {
  void* p = nullptr;
  HResult h = getClassObject(clsid, IID_IClassFactory, &p);
  if (hr::failed(h))
    throw HostError(h, "No class factory for " + clsid.toString() + " in " + file_.string() +
                           " (" + hex(h) + ")");
  // The factory is taken over here, before `p` is used again for the object.
  Ref<IClassFactory> factory = Ref<IClassFactory>::adopt(static_cast<IClassFactory*>(p));
  h = factory->CreateInstance(nullptr, IID_IDispatch, &p);
  if (hr::failed(h))
    throw HostError(h, "Cannot create an object of " + clsid.toString() + " (" + hex(h) + ")");
  return DispatchRef::adopt(static_cast<IDispatch*>(p));
}

DispatchRef Library::createObject(std::string_view progId) const {
  const TypeLibDesc* lib = entry<decltype(tavroGetTypeLibrary)>(*this, "tavroGetTypeLibrary")();
  // Searches the library's own class list, so the class need not be registered. Case is ignored,
  // and classes that are not creatable are passed over.
  for (const ClassDesc& c : lib->classes)
    if (c.creatable && detail::equalsNoCase(c.progId, progId)) return createObject(c.clsid);
  throw HostError(hr::kClassNotAvailable,
                  "No class " + std::string(progId) + " in " + file_.string());
}

DispatchRef Library::globalEngine() const {
  void* p = nullptr;
  HResult h = entry<decltype(tavroGetGlobalEngine)>(*this, "tavroGetGlobalEngine")(&p);
  if (hr::failed(h)) throw HostError(h, "No global tavroEngine (" + hex(h) + ")");
  return DispatchRef::adopt(static_cast<IDispatch*>(p));
}

int Library::pump() const {
  return entry<decltype(tavroPumpMessages)>(*this, "tavroPumpMessages")();
}

int Library::wait(std::chrono::milliseconds timeout) const {
  return entry<decltype(tavroWaitMessage)>(*this, "tavroWaitMessage")(timeout.count());
}

// The plain function that the library calls back; `self` is the `this` that setMessageBoxHandler()
// passed along with it. The prompt comes with its length, so it is copied whole even with a zero
// byte in it.
void Library::showMessageBox(void* self, const char* title, const char* prompt,
                             unsigned long length) {
  // A copy, so that the handler may replace itself while it runs.
  if (MessageBoxHandler h = static_cast<Library*>(self)->handler_)
    h(MessageBox{title, std::string(prompt, length)});
}

MessageBoxHandler Library::setMessageBoxHandler(MessageBoxHandler handler) {
  // Looked up before handler_ changes, so that a missing entry point throws with the old handler
  // still in place.
  auto set = entry<decltype(tavroSetMessageBoxHandler)>(*this, "tavroSetMessageBoxHandler");
  MessageBoxHandler previous = std::exchange(handler_, std::move(handler));
  set(handler_ ? &Library::showMessageBox : nullptr, this);
  return previous;
}

DispatchRef createObject(std::string_view progId) {
  std::optional<com::ClassRecord> record;
  try {
    // A registry that cannot be read and a class that is not in it give the same code; only the
    // message tells them apart.
    record = com::findClass(progId);
  } catch (const std::exception& e) {
    throw HostError(hr::kClassNotRegistered, e.what());
  }
  if (!record)
    throw HostError(hr::kClassNotRegistered, "Class not registered: " + std::string(progId));
  // Loading also makes this the current library, so creating an object can change which library
  // the free pump() and wait() serve.
  return Library::load(record->library).createObject(record->clsid);
}

Library& currentLibrary() {
  Loaded& l = loaded();
  std::lock_guard lock(l.mu);
  if (!l.current) throw HostError(hr::kFail, "No library loaded");
  return *l.current;
}

// The lock is released when currentLibrary() returns, so a handler run by the pump may load
// libraries or create objects.
int pump() { return currentLibrary().pump(); }
int wait(std::chrono::milliseconds timeout) { return currentLibrary().wait(timeout); }
MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler) {
  return currentLibrary().setMessageBoxHandler(std::move(handler));
}

DispId memberId(IDispatch& obj, std::string_view name) {
  std::string_view names[] = {name};
  DispId id = kDispIdUnknown;
  HResult h = obj.GetIDsOfNames(names, std::span<DispId>(&id, 1));
  if (hr::failed(h)) throw HostError(h, describe(h) + ": " + std::string(name));
  return id;
}

Variant invoke(IDispatch& obj, DispId member, std::span<Variant> args) {
  return invokeArgs(obj, member, args);
}

Variant invoke(IDispatch& obj, DispId member, std::initializer_list<Variant> args) {
  // The elements of an initializer list are const, so the call works on copies, and what the
  // operation writes to them is lost. The span overload keeps such writes.
  std::vector<Variant> copies(args);
  return invokeArgs(obj, member, copies);
}

Variant call(IDispatch& obj, std::string_view name, std::span<Variant> args) {
  // The name is looked up again on every call; for repeated calls, keep the id from memberId() and
  // use invoke().
  return invokeArgs(obj, memberId(obj, name), args);
}

Variant call(IDispatch& obj, std::string_view name, std::initializer_list<Variant> args) {
  std::vector<Variant> copies(args);
  return invokeArgs(obj, memberId(obj, name), copies);
}

}  // namespace tavro::host
