// The component object of the tavroLimits class: the dual interface
// _tavroLimits over the calling thread's session limits (tavro/limits.h). It
// keeps no state of its own: every object reads and writes the limits of the
// thread that calls it.
#pragma once

#include <span>
#include <string>

#include "component/dispatch.h"
#include "component/object.h"
#include "tavro/com.h"

namespace tavro::surface {

class LimitsObject final
    : public com::Object<LimitsObject, com::Dispatch<LimitsObject, _tavroLimits>> {
 public:
  static constexpr Guid kInterfaces[] = {IID_IUnknown, IID_IDispatch, IID_tavroLimitsInterface};

  LimitsObject() = default;

  HResult getLimit(std::string& name, Variant* result, ExcepInfo* excep) override;
  HResult setLimit(std::string& name, Variant& value, ExcepInfo* excep) override;

  // For com::Dispatch.
  static const InterfaceDesc& description();
  Variant call(const FuncDesc& func, std::span<Variant* const> args);
};

}  // namespace tavro::surface
