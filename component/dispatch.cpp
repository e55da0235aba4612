/*
 * Answers the IDispatch calls of an object from its interface description and turns exceptions
 * into result codes. A host gets a member's id from getIDsOfNames() and passes it to invoke(),
 * which finds the member, builds one argument pointer per parameter and runs the operation inside
 * guard(). No state is kept between calls.
 */
#include "component/dispatch.h"

#include <new>
#include <vector>

#include "tavro/error.h"

namespace tavro::com {
namespace {

// What hosts are told of a failure that is not one of the library's own.
constexpr int kInternalError = 51;
constexpr int kOutOfMemory = 7;

void fill(ExcepInfo* excep, int number, std::string description) {
  if (!excep) return;
  excep->number = number;
  excep->source = kExceptionSource;
  excep->description = std::move(description);
}

// Whether `arg` already holds the type of a parameter of `kind`, and if not,
// the value converted to it. Throws tavro::Error when it cannot be converted.
bool holdsKind(const Variant& arg, ParamKind kind, Variant& converted) {
  // `converted` is written only on the way to returning false; after true the caller must use
  // `arg` itself. The type has to match exactly: an I4 for an Int16 parameter is converted even
  // when its value would fit.
  switch (kind) {
    case ParamKind::String:
      if (arg.type() == VarType::String) return true;
      converted = arg.toString();
      return false;
    case ParamKind::Int16:
      if (arg.type() == VarType::I2) return true;
      converted = arg.toInt16();
      return false;
    case ParamKind::Int32:
    case ParamKind::Enum:
      if (arg.type() == VarType::I4) return true;
      converted = arg.toInt32();
      return false;
    case ParamKind::Bool:
      if (arg.type() == VarType::Bool) return true;
      converted = arg.toBool();
      return false;
    default: return true;
  }
}

}  // namespace

HResult guard(ExcepInfo* excep, const std::function<void()>& fn) {
  try {
    fn();
    return hr::kOk;
  } catch (const Error& e) {
    fill(excep, e.number(), e.description());
  } catch (const std::bad_alloc&) {
    fill(excep, kOutOfMemory, "Out of memory");
  } catch (...) {
    fill(excep, kInternalError, "Internal error");
  }
  return hr::kException;
}

const Variant& orDefault(const ParamDesc& param, const Variant& arg) {
  // Returns a reference, either to `arg` or into the description, so the result must not outlive
  // them.
  return arg.isMissing() && param.defaultValue ? *param.defaultValue : arg;
}

HResult getTypeInfoCount(uint32_t* count) {
  if (!count) return hr::kPointer;
  *count = 1;
  return hr::kOk;
}

HResult getTypeInfo(const InterfaceDesc& iface, uint32_t index, const InterfaceDesc** out) {
  if (!out) return hr::kPointer;
  *out = index == 0 ? &iface : nullptr;
  return index == 0 ? hr::kOk : hr::kBadIndex;
}

HResult getIDsOfNames(const InterfaceDesc& iface, std::span<const std::string_view> names,
                      std::span<DispId> ids) {
  if (names.empty() || ids.size() < names.size()) return hr::kInvalidArg;
  // Every requested id gets a value even on failure: a known member followed by one parameter name
  // gives the member's id, kDispIdUnknown and hr::kUnknownName.
  for (DispId& id : ids.first(names.size())) id = kDispIdUnknown;
  const FuncDesc* f = iface.find(names[0]);
  if (!f) return hr::kUnknownName;
  ids[0] = f->id;
  // Parameters are bound by position only.
  return names.size() == 1 ? hr::kOk : hr::kUnknownName;
}

HResult invoke(const InterfaceDesc& iface, DispId member, uint16_t flags, DispParams& params,
               Variant* result, ExcepInfo* excep, const Member& call) {
  try {
    const FuncDesc* f = iface.find(member);
    // One of the two flags is enough, and neither is checked against the kind of member. A call
    // with only other flags is refused as if the member did not exist.
    if (!f || !(flags & (kDispatchMethod | kDispatchPropertyGet))) return hr::kMemberNotFound;
    if (params.args.size() > f->params.size()) return hr::kBadParamCount;

    // Defaults and converted values live here for the length of the call.
    std::vector<Variant> local(f->params.size());
    // `args` points into `local`, which therefore must not be resized after this.
    std::vector<Variant*> args(f->params.size());
    // With three parameters and one argument, the second and third find `given` null and take
    // their defaults, or end the call with hr::kParamNotFound.
    for (size_t i = 0; i < f->params.size(); ++i) {
      const ParamDesc& p = f->params[i];
      Variant* given = i < params.args.size() ? params.args[i] : nullptr;
      if (!given || given->isMissing()) {
        if (!p.optional) return hr::kParamNotFound;
        local[i] = p.defaultValue.value_or(Variant::missing());
        args[i] = &local[i];
        continue;
      }
      try {
        // Only a tavro::Error means a type mismatch; running out of memory in a conversion goes on
        // to the outer handler.
        args[i] = holdsKind(*given, p.kind, local[i]) ? given : &local[i];
      } catch (const Error&) {
        return hr::kTypeMismatch;
      }
    }

    Variant value;
    HResult h = guard(excep, [&] { value = call(*f, args); });
    // On failure *result is left untouched. A member without a result yields an empty Variant,
    // whatever the operation returned.
    if (h == hr::kOk && result)
      *result = f->result == ParamKind::None ? Variant() : std::move(value);
    return h;
  } catch (const std::bad_alloc&) {
    // Reached when the argument vectors or a conversion run out of memory, since these are outside
    // guard().
    fill(excep, kOutOfMemory, "Out of memory");
    return hr::kException;
  }
}

}  // namespace tavro::com
