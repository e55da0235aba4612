// The in-process server side of the component runtime: what the library's
// entry points hand their class table to.
#pragma once

#include <span>

#include "tavro/com.h"
#include "tavro/typelib.h"

namespace tavro::com {

// One class that the library serves.
struct ClassEntry {
  const ClassDesc* desc;
  // A new class factory for the class, answering `iid` (com::classFactory<T>).
  HResult (*getFactory)(const Guid& iid, void** out);
  // The predeclared global instance (AddRef'ed, answering `iid`), or null for a
  // class without one.
  HResult (*getGlobal)(const Guid& iid, void** out) = nullptr;
};

struct ClassTable {
  const TypeLibDesc* typeLib;
  std::span<const ClassEntry> classes;
};

// The four entry points of the library file.
HResult registerServer(const ClassTable& table);
HResult unregisterServer(const ClassTable& table);
HResult getClassObject(const ClassTable& table, const Guid& clsid, const Guid& iid, void** out);
HResult canUnloadNow();

// The global instance of a predeclared class; hr::kClassNotAvailable when the
// class is not in the table or has none.
HResult getGlobalInstance(const ClassTable& table, const Guid& clsid, const Guid& iid, void** out);

}  // namespace tavro::com
