// For hosts that load the library by name instead of linking it (link
// tavro_host, not tavro): creating registered objects, calling their members
// with Variants, pumping the library's message loop, and what the library's
// C entry points give beyond that (windows, outcomes, keeper, timers).
//
//   tavro::host::DispatchRef engine = tavro::host::createObject("tavro.tavroEngine");
//   tavro::host::call(*engine, "sendMail", {to, from, body, server});
//   while (...) { tavro::host::wait(50ms); tavro::host::pump(); }
//
// Library files are loaded once and stay loaded for the life of the process:
// an object handed out may outlive any reference the host still knows of.
// Failures throw HostError. Objects are apartment threaded: use each on the
// thread that created it, and pump that thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "tavro/com.h"
#include "tavro/converter.h"
#include "tavro/engine.h"
#include "tavro/msgbox.h"
#include "tavro/variant.h"
#include "tavro/windows.h"

namespace tavro::host {

// code: the result code of the failed step. For a failure raised by the
// object (hr::kException) number, source and description are those of its
// ExcepInfo, and what() is the description.
class HostError : public std::runtime_error {
 public:
  HostError(HResult code, const std::string& description, int number = 0, std::string source = {})
      : std::runtime_error(description), code_(code), number_(number), source_(std::move(source)) {}
  HResult code() const noexcept { return code_; }
  int number() const noexcept { return number_; }
  const std::string& source() const noexcept { return source_; }

 private:
  HResult code_;
  int number_;
  std::string source_;
};

// Owns one reference to an interface and releases it when it goes.
template <class I>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference that the caller holds.
  static Ref adopt(I* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { reset(); }

  void reset() {
    if (I* p = std::exchange(p_, nullptr)) p->Release();
  }
  I* get() const { return p_; }
  I* operator->() const { return p_; }
  I& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  I* p_ = nullptr;
};

using DispatchRef = Ref<IDispatch>;

// One loaded library file and its entry points.
class Library {
 public:
  // Loads the file, or finds it loaded already. Throws HostError.
  static Library& load(const std::filesystem::path& file);

  const std::filesystem::path& file() const { return file_; }
  // The address of an exported symbol; throws HostError when there is none.
  void* symbol(const char* name) const;

  HResult registerServer() const;
  HResult unregisterServer() const;
  HResult canUnloadNow() const;
  HResult getClassObject(const Guid& clsid, const Guid& iid, void** out) const;
  // A new object of the class, through its factory. Throws HostError.
  DispatchRef createObject(const Guid& clsid) const;
  // A new object of the class that the file's own type library names `progId`
  // (any case), registered or not. Throws HostError, hr::kClassNotAvailable
  // when the file has no such class.
  DispatchRef createObject(std::string_view progId) const;
  // The predeclared global tavroEngine. Throws HostError.
  DispatchRef globalEngine() const;

  // The library's message loop on this thread (tavro/loop.h).
  int pump() const;
  int wait(std::chrono::milliseconds timeout) const;
  // The library's message boxes go to `handler` while it is set; an empty one
  // restores the library's default. Returns the previous handler.
  MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler);

  // What tavro/windows.h, tavro/engine.h, tavro/converter.h and tavro/loop.h
  // give a host that links the library, through the file's C entry points
  // and with the same contracts: they act on this thread's windows, sessions
  // and loop. The observer and the keeper are kept per thread, as the
  // library keeps them; each replaces any other set on this thread through
  // the same file. Throws HostError when the file lacks the entry point.
  WindowObserver setWindowObserver(WindowObserver observer) const;
  bool pressButton(std::string_view window, std::string_view button) const;
  bool pressCloseBox(std::string_view window) const;
  SendStatus sendStatus() const;
  CheckStatus checkStatus() const;
  ConversionStatus conversionStatus() const;
  void setMessageKeeper(MessageKeeper keeper) const;
  unsigned long long setTimer(std::chrono::milliseconds delay, std::function<void()> fn) const;
  void killTimer(unsigned long long id) const;
  // The limits this thread's next sessions start with (tavro/limits.h).
  // Throws HostError (hr::kInvalidArg), and changes nothing, for a negative
  // time, which the library refuses.
  void setSessionLimits(const SessionLimits& limits) const;
  SessionLimits sessionLimits() const;

 private:
  Library(void* handle, std::filesystem::path file) : handle_(handle), file_(std::move(file)) {}
  static void showMessageBox(void* self, const char* title, const char* prompt,
                             unsigned long length);

  void* handle_;
  std::filesystem::path file_;
  MessageBoxHandler handler_;
};

// Creates an object of a registered class by its programmatic name (any case),
// e.g. "tavro.tavroEngine": finds its record in the per-user registry, loads
// the library file and asks the class's factory. Throws HostError, with
// hr::kClassNotRegistered when there is no record.
DispatchRef createObject(std::string_view progId);

// The library file that createObject or Library::load loaded last; throws
// HostError when none has been loaded. The functions below act on it.
Library& currentLibrary();
int pump();
int wait(std::chrono::milliseconds timeout);
MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler);

// Calls a member, by id or by name (any case). The arguments are passed by
// reference in parameter order: the member may write them. Fewer arguments
// than parameters, or Variant::missing(), leave optional ones out. Returns the
// member's result; throws HostError.
//
// The forms with {...} pass copies, which nobody can read afterwards: a call
// in which the member wrote one of them (b64EncodeEngine writes its array)
// throws HostError (hr::kInvalidArg) naming the member and the argument once
// the member has returned, so that the write is never lost silently. Pass a
// span of your own Variants to see what the member wrote.
DispId memberId(IDispatch& obj, std::string_view name);
Variant invoke(IDispatch& obj, DispId member, std::span<Variant> args);
Variant invoke(IDispatch& obj, DispId member, std::initializer_list<Variant> args);
Variant call(IDispatch& obj, std::string_view name, std::span<Variant> args);
Variant call(IDispatch& obj, std::string_view name, std::initializer_list<Variant> args);

}  // namespace tavro::host
