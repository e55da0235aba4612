// Reference-counted objects and class factories of the component runtime.
//
// Every object of the library (class factories included) counts as alive
// while it has at least one reference; together with LockServer locks this
// decides DllCanUnloadNow. The counts are process-wide and atomic, although
// objects themselves belong to the thread that made them (apartment model).
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

#include "tavro/com.h"

namespace tavro::com {

// Objects with at least one reference, and LockServer(true) calls not yet
// undone, in this process.
long liveObjects();
long serverLocks();
// Neither of the above: the library file may be unloaded.
bool canUnload();

namespace detail {
void objectGained();
void objectLost();
void lockChanged(bool lock);
}  // namespace detail

// What becomes of an object when its last reference goes.
enum class Lifetime {
  Heap,    // made with new: deleted
  Static,  // lives as long as the library: only stops counting as alive
};

// IUnknown for a class whose interfaces form one chain (Interface derives from
// IDispatch, which derives from IUnknown), so that one pointer serves them all.
// Derived lists the interface ids it answers in `static constexpr Guid
// kInterfaces[]`. An object starts with no reference; the first AddRef makes
// it count as alive.
template <class Derived, class Interface>
class Object : public Interface {
 public:
  HResult QueryInterface(const Guid& iid, void** out) override {
    if (!out) return hr::kPointer;
    for (const Guid& g : Derived::kInterfaces) {
      if (g == iid) {
        *out = static_cast<Interface*>(this);
        AddRef();
        return hr::kOk;
      }
    }
    *out = nullptr;
    return hr::kNoInterface;
  }

  uint32_t AddRef() override {
    uint32_t n = refs_.fetch_add(1) + 1;
    if (n == 1) detail::objectGained();
    return n;
  }

  uint32_t Release() override {
    uint32_t n = refs_.fetch_sub(1) - 1;
    if (n == 0) {
      detail::objectLost();
      if (lifetime_ == Lifetime::Heap) delete static_cast<Derived*>(this);
    }
    return n;
  }

 protected:
  explicit Object(Lifetime lifetime = Lifetime::Heap) : lifetime_(lifetime) {}
  ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

 private:
  std::atomic<uint32_t> refs_{0};
  const Lifetime lifetime_;
};

// Makes a new T and answers `iid` on it; the object is gone again when it
// does not answer.
template <class T>
HResult createInstance(const Guid& iid, void** out) {
  if (!out) return hr::kPointer;
  *out = nullptr;
  T* obj = new (std::nothrow) T();
  if (!obj) return hr::kFail;
  obj->AddRef();
  HResult h = obj->QueryInterface(iid, out);
  obj->Release();
  return h;
}

// The class factory of T: makes plain instances; aggregation is refused.
template <class T>
class ClassFactory final : public Object<ClassFactory<T>, IClassFactory> {
 public:
  static constexpr Guid kInterfaces[] = {IID_IUnknown, IID_IClassFactory};

  HResult CreateInstance(IUnknown* outer, const Guid& iid, void** out) override {
    if (out) *out = nullptr;
    if (outer) return hr::kNoAggregation;
    return createInstance<T>(iid, out);
  }

  HResult LockServer(bool lock) override {
    detail::lockChanged(lock);
    return hr::kOk;
  }
};

// A new factory of T, answering `iid`: the shape of ClassEntry::getFactory.
template <class T>
HResult classFactory(const Guid& iid, void** out) {
  return createInstance<ClassFactory<T>>(iid, out);
}

}  // namespace tavro::com
