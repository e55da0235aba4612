/*
 * Answers the library's entry points from a class table. Registration hands the table to the
 * registry together with the path of this library, and object requests find the class by CLSID and
 * forward to its function pointers. Exceptions from the registry stop here and become a result
 * code.
 */
#include "component/server.h"

#include "component/object.h"
#include "component/registry.h"

namespace tavro::com {
namespace {

const ClassEntry* findEntry(const ClassTable& table, const Guid& clsid) {
  for (const ClassEntry& c : table.classes)
    if (c.desc->clsid == clsid) return &c;
  return nullptr;
}

// This function's own file is the one the classes are served from.
void anchor() {}

}  // namespace

HResult registerServer(const ClassTable& table) {
  try {
    // The address of a function linked into this file leads to the file itself, whichever program
    // has loaded it.
    std::filesystem::path library = fileHolding(reinterpret_cast<const void*>(&anchor));
    if (library.empty()) return hr::kRegistrationFailed;
    writeRecords(table, library);
    return hr::kOk;
  } catch (...) {
    return hr::kRegistrationFailed;
  }
}

HResult unregisterServer(const ClassTable& table) {
  try {
    removeRecords(table);
    return hr::kOk;
  } catch (...) {
    return hr::kRegistrationFailed;
  }
}

HResult getClassObject(const ClassTable& table, const Guid& clsid, const Guid& iid, void** out) {
  if (!out) return hr::kPointer;
  *out = nullptr;
  // The caller's pointer is already null here, so an unknown class leaves no stale value behind.
  const ClassEntry* c = findEntry(table, clsid);
  return c ? c->getFactory(iid, out) : hr::kClassNotAvailable;
}

HResult canUnloadNow() { return canUnload() ? hr::kOk : hr::kFalse; }

HResult getGlobalInstance(const ClassTable& table, const Guid& clsid, const Guid& iid, void** out) {
  if (!out) return hr::kPointer;
  *out = nullptr;
  const ClassEntry* c = findEntry(table, clsid);
  return c && c->getGlobal ? c->getGlobal(iid, out) : hr::kClassNotAvailable;
}

}  // namespace tavro::com
