// The entry points of the library file. They only hand the class table to the
// component runtime.
#include "component/surface/class_table.h"
#include "component/server.h"
#include "tavro/com.h"

using tavro::surface::classTable;

extern "C" {

TAVRO_API tavro::HResult DllRegisterServer(void) {
  return tavro::com::registerServer(classTable());
}

TAVRO_API tavro::HResult DllUnregisterServer(void) {
  return tavro::com::unregisterServer(classTable());
}

TAVRO_API tavro::HResult DllGetClassObject(const tavro::Guid& clsid, const tavro::Guid& iid,
                                           void** out) {
  return tavro::com::getClassObject(classTable(), clsid, iid, out);
}

TAVRO_API tavro::HResult DllCanUnloadNow(void) { return tavro::com::canUnloadNow(); }

TAVRO_API tavro::HResult tavroGetGlobalEngine(void** out) {
  return tavro::com::getGlobalInstance(classTable(), tavro::CLSID_tavroEngine, tavro::IID_IDispatch,
                                       out);
}

TAVRO_API const tavro::TypeLibDesc* tavroGetTypeLibrary(void) { return classTable().typeLib; }

}  // extern "C"
