// The component object of the tavroEngine class: the dual interface
// _tavroEngine over tavro::tavroEngine. Like the engine it keeps no state;
// the typed slots and Invoke run the same code.
#pragma once

#include <span>
#include <string>

#include "component/dispatch.h"
#include "component/object.h"
#include "tavro/com.h"

namespace tavro::surface {

class EngineObject final
    : public com::Object<EngineObject, com::Dispatch<EngineObject, _tavroEngine>> {
 public:
  static constexpr Guid kInterfaces[] = {IID_IUnknown, IID_IDispatch, IID_tavroEngineInterface};

  explicit EngineObject(com::Lifetime lifetime = com::Lifetime::Heap) : Object(lifetime) {}

  // The predeclared global instance, answering `iid` (com::ClassEntry::getGlobal).
  static HResult getGlobal(const Guid& iid, void** out);

  HResult sendMail(std::string& recipient, std::string& fromAddress, std::string& msgBody,
                   std::string& Server, Variant& port, Variant& debugWindow,
                   ExcepInfo* excep) override;
  HResult checkMail(std::string& Server, std::string& username, std::string& pass, Variant& port,
                    Variant& debugWindow, StringArray* result, ExcepInfo* excep) override;
  HResult parseMail(std::string& msg, parsed* result, ExcepInfo* excep) override;

  // For com::Dispatch.
  static const InterfaceDesc& description();
  Variant call(const FuncDesc& func, std::span<Variant* const> args);
};

}  // namespace tavro::surface
