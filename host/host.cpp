/*
 * Loads library files at run time and lets a host create and call their objects through IDispatch,
 * with failures thrown as HostError. A load goes into a process-wide list under a mutex and
 * becomes the current library, which the free functions at the end work on. Library's methods look
 * up a C entry point by name, call it and turn its plain result into C++ values. In the other
 * direction, static functions here receive the library's callbacks and find the host's function
 * through a context pointer. Observers, message keepers and timers are held per thread, so they
 * belong to the thread that set them.
 */
#include "tavro/host.h"

#include <dlfcn.h>

#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "component/registry.h"
#include "tavro/loop.h"
#include "tavro/typelib.h"

namespace tavro::host {
namespace fs = std::filesystem;
namespace {

// Nothing is taken out of `libraries`, so a Library reference handed out under the lock stays
// valid after the lock is released. `current` is the library of the latest successful load, null
// before the first.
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

// Failure codes are negative as int32_t; the cast gives their bit pattern, so hr::kFail prints as
// 0x80004005.
std::string hex(HResult h) {
  char buf[16];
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

// The function type comes from the header's own declaration by decltype, so the cast follows the
// signature declared there. A missing name throws in symbol(), so the result is not null.
template <class Fn>
Fn* entry(const Library& lib, const char* name) {
  return reinterpret_cast<Fn*>(lib.symbol(name));
}

// The member's name as its object describes it, for reports.
std::string memberName(IDispatch& obj, DispId member) {
  // An object that gives no description, or one without this id, still gets a usable name: id
  // 0x60030000 becomes "member 0x60030000".
  const InterfaceDesc* iface = nullptr;
  if (obj.GetTypeInfo(0, &iface) == hr::kOk && iface)
    if (const FuncDesc* f = iface->find(member)) return std::string(f->name);
  return "member " + hex(member);
}

// Passes pointers to the caller's own Variants, so whatever the member writes to an argument is in
// `args` afterwards. A return without an exception means the code was not negative; hr::kFalse
// therefore counts as success.
Variant invokeArgs(IDispatch& obj, DispId member, std::span<Variant> args) {
  std::vector<Variant*> ptrs;
  ptrs.reserve(args.size());
  for (Variant& a : args) ptrs.push_back(&a);
  DispParams params{ptrs};
  Variant result;
  ExcepInfo excep;
  HResult h = obj.Invoke(member, kDispatchMethod, params, &result, &excep);
  // Tested before the general failure check: kException is negative too, and would otherwise lose
  // the object's own number, source and description.
  if (h == hr::kException) throw HostError(h, excep.description, excep.number, excep.source);
  if (hr::failed(h)) throw HostError(h, describe(h));
  return result;
}

}  // namespace

Library& Library::load(const fs::path& file) {
  // An absolute path contains a slash, so dlopen opens that very file; a bare name such as "x.so"
  // would be searched for in the system's library directories instead.
  fs::path path = fs::absolute(file).lexically_normal();
  Loaded& l = loaded();
  std::lock_guard lock(l.mu);
  // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a later call.
  // RTLD_LOCAL keeps the file's symbols out of the global scope, so they are reached through this
  // handle.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // Read once into a variable, because dlerror clears its message when called.
    const char* why = ::dlerror();
    throw HostError(hr::kFail, "Cannot load " + path.string() + ": " + (why ? why : "unknown"));
  }
  for (auto& lib : l.libraries) {
    // dlopen gives the same handle for a file that is already loaded, even under another spelling
    // of its path, so comparing handles keeps one Library per file.
    if (lib->handle_ == handle) {
      ::dlclose(handle);  // the first load's reference keeps it loaded
      return *(l.current = lib.get());
    }
  }
  // The vector holds pointers, so its growth moves no Library, and `current` and earlier
  // references stay good.
  l.libraries.push_back(std::unique_ptr<Library>(new Library(handle, path)));
  return *(l.current = l.libraries.back().get());
}

void* Library::symbol(const char* name) const {
  if (void* p = ::dlsym(handle_, name)) return p;
  throw HostError(hr::kFail, std::string(name) + " not found in " + file_.string());
}

HResult Library::registerServer() const {
  return entry<decltype(DllRegisterServer)>(*this, "DllRegisterServer")();
}

HResult Library::unregisterServer() const {
  return entry<decltype(DllUnregisterServer)>(*this, "DllUnregisterServer")();
}

// The "not yet" answer, hr::kFalse, is not negative: compare with hr::kOk, since hr::failed() is
// false for both answers.
HResult Library::canUnloadNow() const {
  return entry<decltype(DllCanUnloadNow)>(*this, "DllCanUnloadNow")();
}

HResult Library::getClassObject(const Guid& clsid, const Guid& iid, void** out) const {
  return entry<decltype(DllGetClassObject)>(*this, "DllGetClassObject")(clsid, iid, out);
}

// Works in two steps, as COM does: the class factory first, then an object from it asked for as
// IDispatch. Both pointers arrive with a reference already counted, so they are adopted.
DispatchRef Library::createObject(const Guid& clsid) const {
  void* p = nullptr;
  HResult h = getClassObject(clsid, IID_IClassFactory, &p);
  if (hr::failed(h))
    throw HostError(h, "No class factory for " + clsid.toString() + " in " + file_.string() +
                           " (" + hex(h) + ")");
  Ref<IClassFactory> factory = Ref<IClassFactory>::adopt(static_cast<IClassFactory*>(p));
  // `p` can be used again because `factory` has taken over its first value. The null first
  // argument means no outer object, that is, no aggregation.
  h = factory->CreateInstance(nullptr, IID_IDispatch, &p);
  if (hr::failed(h))
    throw HostError(h, "Cannot create an object of " + clsid.toString() + " (" + hex(h) + ")");
  return DispatchRef::adopt(static_cast<IDispatch*>(p));
}

// Finds the class in the type library the file itself carries, so the file need not be registered.
// Case is ignored, and a class that is not creatable is passed over as if it were absent.
DispatchRef Library::createObject(std::string_view progId) const {
  const TypeLibDesc* lib = entry<decltype(tavroGetTypeLibrary)>(*this, "tavroGetTypeLibrary")();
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

void Library::showMessageBox(void* self, const char* title, const char* prompt,
                             unsigned long length) {
  // A copy, so that the handler may replace itself while it runs.
  if (MessageBoxHandler h = static_cast<Library*>(self)->handler_)
    h(MessageBox{title, std::string(prompt, length)});
}

// The entry point is looked up first, so a library without it throws before the handler changes.
// The new handler is stored before the library is told, so a callback finds it in place. An empty
// handler registers a null callback.
MessageBoxHandler Library::setMessageBoxHandler(MessageBoxHandler handler) {
  auto set = entry<decltype(tavroSetMessageBoxHandler)>(*this, "tavroSetMessageBoxHandler");
  MessageBoxHandler previous = std::exchange(handler_, std::move(handler));
  set(handler_ ? &Library::showMessageBox : nullptr, this);
  return previous;
}

namespace {

// What the library's C callbacks call back into: one observer and one keeper
// per library and thread, as the library keeps one of each per thread. Their
// addresses are the callbacks' contexts, so they must not move: map nodes.
struct ThreadHooks {
  WindowObserver observer;
  MessageKeeper keeper;
};
ThreadHooks& hooks(const Library* lib) {
  // The first use for a library on a thread creates an empty entry, whose address then serves as
  // the callback context.
  thread_local std::map<const Library*, ThreadHooks> perLibrary;
  return perLibrary[lib];
}

void observe(void* context, const tavroWindowView* w, int change, const tavroControlView* c) {
  // A copy, so that the observer may replace itself while it runs.
  WindowObserver observer = *static_cast<WindowObserver*>(context);
  if (!observer) return;
  WindowView window{w->name, w->caption, w->loaded != 0, w->visible != 0, w->minimized != 0,
                    w->left, w->top,     w->height,      w->clientWidth,  w->clientHeight};
  // A null control is passed on as null, so an observer must test the pointer before it reads it.
  if (!c) return observer(window, static_cast<WindowChange>(change), nullptr);
  ControlView control{c->name,
                      static_cast<ControlView::Kind>(c->kind),
                      std::string_view(c->text, c->textLength),
                      c->max,
                      c->value,
                      c->left,
                      c->top,
                      c->width,
                      c->height,
                      c->fontName,
                      c->fontSize};
  // `control` lives on this stack frame, so an observer must not keep the pointer after it
  // returns.
  observer(window, static_cast<WindowChange>(change), &control);
}

// The copy is made inside the try as well, so that no exception from it or from the keeper passes
// into the library's C code.
int keep(void* context, int32_t n, const char* data, size_t length) {
  try {
    // A copy, so that the keeper may replace itself while it runs.
    MessageKeeper keeper = *static_cast<MessageKeeper*>(context);
    return keeper(n, std::string_view(data, length)) ? 1 : 0;
  } catch (...) {
    return 0;  // as the library takes a keeper that throws
  }
}

// Timers that have not run yet, with the functions they run; a list, so that
// an element's address (the callback's context) stays put. A host keeps a
// handful at a time, so finding one by a walk is fine.
struct Timer {
  // Stays 0 until setTimer has the library's answer.
  unsigned long long id = 0;
  std::function<void()> fn;
};
std::list<Timer>& timers() {
  thread_local std::list<Timer> pending;
  return pending;
}

// The context is only compared with the addresses in this thread's list, not dereferenced, so one
// that is no longer listed does nothing.
void fire(void* context) {
  auto& pending = timers();
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (&*it != context) continue;
    // Moved out and erased before it runs: the function may then set or kill timers, its own
    // included, without destroying itself, and leaves no entry behind if it throws.
    std::function<void()> fn = std::move(it->fn);
    pending.erase(it);
    fn();
    return;
  }
}

}  // namespace

// Const because the observer is kept in the calling thread's hooks, not in the Library. Replacing
// it assigns in place, so the context address the library holds stays the same.
WindowObserver Library::setWindowObserver(WindowObserver observer) const {
  auto set = entry<decltype(tavroSetWindowObserver)>(*this, "tavroSetWindowObserver");
  WindowObserver& kept = hooks(this).observer;
  WindowObserver previous = std::exchange(kept, std::move(observer));
  set(kept ? &observe : nullptr, &kept);
  return previous;
}

bool Library::pressButton(std::string_view window, std::string_view button) const {
  // A string_view need not end in a NUL, so the C function gets copies that do; the temporaries
  // last until the call has returned.
  return entry<decltype(tavroPressButton)>(*this, "tavroPressButton")(
             std::string(window).c_str(), std::string(button).c_str()) != 0;
}

bool Library::pressCloseBox(std::string_view window) const {
  return entry<decltype(tavroPressCloseBox)>(
             *this, "tavroPressCloseBox")(std::string(window).c_str()) != 0;
}

SendStatus Library::sendStatus() const {
  tavroSendOutcome o{};
  entry<decltype(tavroSendStatus)>(*this, "tavroSendStatus")(&o);
  // The detail is copied by its length into a string of its own, so the result does not depend on
  // the library's buffer later.
  return SendStatus{static_cast<SendStatus::State>(o.state), std::string(o.detail, o.detailLength)};
}

CheckStatus Library::checkStatus() const {
  tavroCheckOutcome o{};
  entry<decltype(tavroCheckStatus)>(*this, "tavroCheckStatus")(&o);
  return CheckStatus{static_cast<CheckStatus::State>(o.state),
                     std::string(o.detail, o.detailLength), o.command};
}

ConversionStatus Library::conversionStatus() const {
  tavroConversionOutcome o{};
  entry<decltype(tavroConversionStatus)>(*this, "tavroConversionStatus")(&o);
  return ConversionStatus{static_cast<ConversionStatus::State>(o.state),
                          std::string(o.detail, o.detailLength)};
}

// Unlike setWindowObserver, this drops the previous keeper instead of returning it.
void Library::setMessageKeeper(MessageKeeper keeper) const {
  auto set = entry<decltype(tavroSetMessageKeeper)>(*this, "tavroSetMessageKeeper");
  MessageKeeper& kept = hooks(this).keeper;
  kept = std::move(keeper);
  set(kept ? &keep : nullptr, &kept);
}

unsigned long long Library::setTimer(std::chrono::milliseconds delay,
                                     std::function<void()> fn) const {
  auto set = entry<decltype(tavroSetTimer)>(*this, "tavroSetTimer");
  // The element must exist before the library is called, since its address is the context passed
  // along; the id can only be filled in afterwards.
  Timer& t = timers().emplace_back(Timer{0, std::move(fn)});
  // The timer runs only while the loop is pumped, never before this returns.
  t.id = set(delay.count(), &fire, &t);
  return t.id;
}

void Library::killTimer(unsigned long long id) const {
  // The library is told first, while the element whose address it was given still exists. An id
  // that is not in the list removes nothing from it.
  entry<decltype(tavroKillTimer)>(*this, "tavroKillTimer")(id);
  timers().remove_if([id](const Timer& t) { return t.id == id; });
}

void Library::setSessionLimits(const SessionLimits& limits) const {
  // Filled by position, so the order must match tavroLimits. Times cross as counts of
  // milliseconds: a limit of two seconds is passed as 2000.
  const tavroLimits c{limits.idleTimeout.count(), limits.replyTimeout.count(), limits.floorBytes,
                      limits.floorTime.count(), limits.maxMessageSize};
  if (entry<decltype(tavroSetSessionLimits)>(*this, "tavroSetSessionLimits")(&c) != 0)
    throw HostError(hr::kInvalidArg, "A session's time limit cannot be negative");
}

SessionLimits Library::sessionLimits() const {
  tavroLimits c{};
  entry<decltype(tavroSessionLimits)>(*this, "tavroSessionLimits")(&c);
  using std::chrono::milliseconds;
  return {milliseconds(c.idleTimeoutMs), milliseconds(c.replyTimeoutMs), c.floorBytes,
          milliseconds(c.floorTimeMs), c.maxMessageSize};
}

// Goes by the registry: the program id gives a library file and a class id. Loading that file also
// makes it the current library, so later free calls such as pump() go to it. A lookup that throws
// is reported as a class that is not registered.
DispatchRef createObject(std::string_view progId) {
  std::optional<com::ClassRecord> record;
  try {
    record = com::findClass(progId);
  } catch (const std::exception& e) {
    throw HostError(hr::kClassNotRegistered, e.what());
  }
  if (!record)
    throw HostError(hr::kClassNotRegistered, "Class not registered: " + std::string(progId));
  return Library::load(record->library).createObject(record->clsid);
}

Library& currentLibrary() {
  Loaded& l = loaded();
  std::lock_guard lock(l.mu);
  if (!l.current) throw HostError(hr::kFail, "No library loaded");
  return *l.current;
}

// These ask for the current library at each call, so a load in between, on whatever thread,
// redirects the next one.
int pump() { return currentLibrary().pump(); }
int wait(std::chrono::milliseconds timeout) { return currentLibrary().wait(timeout); }
MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler) {
  return currentLibrary().setMessageBoxHandler(std::move(handler));
}

DispId memberId(IDispatch& obj, std::string_view name) {
  std::string_view names[] = {name};
  DispId id = kDispIdUnknown;
  HResult h = obj.GetIDsOfNames(names, std::span<DispId>(&id, 1));
  // The name is added to the text, as in "Unknown name: foo".
  if (hr::failed(h)) throw HostError(h, describe(h) + ": " + std::string(name));
  return id;
}

Variant invoke(IDispatch& obj, DispId member, std::span<Variant> args) {
  return invokeArgs(obj, member, args);
}

// A call with copies of `args`, refused once the member has written one of
// them: nobody could read that write.
Variant invokeCopies(IDispatch& obj, DispId member, std::initializer_list<Variant> args) {
  // The elements of an initializer_list are const, so the member is given copies it can write to.
  std::vector<Variant> copies(args);
  Variant result = invokeArgs(obj, member, copies);
  size_t n = 0;
  for (const Variant& given : args) {
    // The check comes after the call, so the member's effects stand even when this throws. Writing
    // back an equal value passes. With n at 1, the message names argument 2.
    if (!(copies[n] == given))
      throw HostError(hr::kInvalidArg, memberName(obj, member) + " wrote its argument " +
                                           std::to_string(n + 1) +
                                           ", which a call with {...} loses: pass a span");
    ++n;
  }
  return result;
}

Variant invoke(IDispatch& obj, DispId member, std::initializer_list<Variant> args) {
  return invokeCopies(obj, member, args);
}

// Looks the name up at each call, and an unknown name throws before anything is invoked. For
// repeated calls, take the id once from memberId and use invoke.
Variant call(IDispatch& obj, std::string_view name, std::span<Variant> args) {
  return invokeArgs(obj, memberId(obj, name), args);
}

Variant call(IDispatch& obj, std::string_view name, std::initializer_list<Variant> args) {
  return invokeCopies(obj, memberId(obj, name), args);
}

}  // namespace tavro::host
