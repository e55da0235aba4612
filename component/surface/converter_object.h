// The component object of the b64convert class: the dual interface
// _b64convert over tavro::b64convert. Each object owns one converter, and with
// it one set of lookup tables, made when the object is created.
#pragma once

#include <span>
#include <string>

#include "component/dispatch.h"
#include "component/object.h"
#include "tavro/com.h"
#include "tavro/converter.h"

namespace tavro::surface {

class ConverterObject final
    : public com::Object<ConverterObject, com::Dispatch<ConverterObject, _b64convert>> {
 public:
  static constexpr Guid kInterfaces[] = {IID_IUnknown, IID_IDispatch, IID_b64convertInterface};

  ConverterObject() = default;

  HResult b64FileEncode(std::string& path, ExcepInfo* excep) override;
  HResult b64FileDecode(std::string& path, std::string& SaveAs, ExcepInfo* excep) override;
  HResult b64EncodeEngine(Variant& it, Variant* result, ExcepInfo* excep) override;
  HResult b64DecodeEngine(Variant& it, Variant* result, ExcepInfo* excep) override;
  HResult prepMIME(std::string& pthOrStr, int32_t& prepFile, Variant* result,
                   ExcepInfo* excep) override;

  // For com::Dispatch.
  static const InterfaceDesc& description();
  Variant call(const FuncDesc& func, std::span<Variant* const> args);

 private:
  b64convert converter_;
};

}  // namespace tavro::surface
