// The IDispatch slots of a dual object, driven by its interface description.
//
// Invoke checks the arguments against the description before the operation
// runs, so an operation always receives one argument per parameter:
// - an unknown member id is hr::kMemberNotFound, more arguments than
//   parameters hr::kBadParamCount;
// - an argument left out (fewer arguments, a null pointer or one holding
//   Variant::missing()) takes the parameter's default from the type library;
//   a required one left out is hr::kParamNotFound; an optional one without a
//   default is passed as Variant::missing();
// - a String, Int16, Int32, Bool or Enum parameter receives the caller's own
//   Variant when it already holds that type, so that a write by the operation
//   reaches the caller; any other value is converted into a copy
//   (hr::kTypeMismatch when it cannot be) and writes to the copy are lost;
//   Variant parameters always receive the caller's Variant.
// A failure thrown by the operation becomes hr::kException with the ExcepInfo
// filled. Nothing throws out of these functions.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "tavro/com.h"
#include "tavro/typelib.h"

namespace tavro::com {

// Source of every ExcepInfo that the library fills.
inline constexpr std::string_view kExceptionSource = "tavro";

// Runs the operation `fn`; a failure it throws becomes hr::kException with
// `excep` (when given) filled: a tavro::Error with its number and
// description, anything else with a generic one.
HResult guard(ExcepInfo* excep, const std::function<void()>& fn);

// The value an optional parameter takes: `arg` itself unless it holds
// Variant::missing() and the parameter has a default.
const Variant& orDefault(const ParamDesc& param, const Variant& arg);

// The operation behind one member: receives exactly one argument per
// parameter, in parameter order, and returns the result (ignored for members
// without one).
using Member = std::function<Variant(const FuncDesc& func, std::span<Variant* const> args)>;

HResult getTypeInfoCount(uint32_t* count);
HResult getTypeInfo(const InterfaceDesc& iface, uint32_t index, const InterfaceDesc** out);
HResult getIDsOfNames(const InterfaceDesc& iface, std::span<const std::string_view> names,
                      std::span<DispId> ids);
HResult invoke(const InterfaceDesc& iface, DispId member, uint16_t flags, DispParams& params,
               Variant* result, ExcepInfo* excep, const Member& call);

// The four IDispatch slots for Derived, which provides
//   static const InterfaceDesc& description();
//   Variant call(const FuncDesc&, std::span<Variant* const> args);
template <class Derived, class Interface>
class Dispatch : public Interface {
 public:
  HResult GetTypeInfoCount(uint32_t* count) override { return getTypeInfoCount(count); }
  HResult GetTypeInfo(uint32_t index, const InterfaceDesc** out) override {
    return getTypeInfo(Derived::description(), index, out);
  }
  HResult GetIDsOfNames(std::span<const std::string_view> names, std::span<DispId> ids) override {
    return getIDsOfNames(Derived::description(), names, ids);
  }
  HResult Invoke(DispId member, uint16_t flags, DispParams& params, Variant* result,
                 ExcepInfo* excep) override {
    return invoke(Derived::description(), member, flags, params, result, excep,
                  [this](const FuncDesc& f, std::span<Variant* const> args) {
                    return static_cast<Derived*>(this)->call(f, args);
                  });
  }

 protected:
  ~Dispatch() = default;
};

}  // namespace tavro::com
