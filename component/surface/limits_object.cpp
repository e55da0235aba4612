#include "component/surface/limits_object.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "component/surface/type_library.h"
#include "tavro/error.h"
#include "tavro/limits.h"

namespace tavro::surface {
namespace {

using std::chrono::milliseconds;

enum class Unit { Seconds, Bytes };

struct Field {
  std::string_view name;
  Unit unit;
  milliseconds SessionLimits::* time;
  uint64_t SessionLimits::* bytes;
};

constexpr Field kFields[] = {
    {"idleTimeout", Unit::Seconds, &SessionLimits::idleTimeout, nullptr},
    {"replyTimeout", Unit::Seconds, &SessionLimits::replyTimeout, nullptr},
    {"floorTime", Unit::Seconds, &SessionLimits::floorTime, nullptr},
    {"floorBytes", Unit::Bytes, nullptr, &SessionLimits::floorBytes},
    {"maxMessageSize", Unit::Bytes, nullptr, &SessionLimits::maxMessageSize},
};

// The sessions themselves cap a time at 366 days; a longer one is more likely
// a mistaken unit than a wish, so it is refused rather than shortened.
constexpr double kLongestSeconds = 366.0 * 24 * 60 * 60;
// The largest count that a Double, the only number getLimit can return,
// holds exactly: every accepted count reads back as it was set.
constexpr double kLargestBytes = 9007199254740992.0;  // 2^53

const Field& field(std::string_view name) {
  for (const Field& f : kFields)
    if (detail::equalsNoCase(f.name, name)) return f;
  throw Error(Error::kInvalidArgument, "Invalid procedure call or argument");
}

[[noreturn]] void invalidValue() {
  throw Error(Error::kInvalidPropertyValue, "Invalid property value");
}

// The number a value holds. Empty and Booleans are refused although they
// convert: an unset variable reading as 0 would lift the limit silently, and
// True reads as -1.
double number(const Variant& value) {
  switch (value.type()) {
    case VarType::I2:
    case VarType::I4:
    case VarType::R8:
    case VarType::String:
      break;
    default:
      invalidValue();
  }
  try {
    return value.toDouble();
  } catch (const Error&) {
    invalidValue();
  }
}

Variant get(const std::string& name) {
  const Field& f = field(name);
  const SessionLimits limits = sessionLimits();
  if (f.unit == Unit::Seconds) return Variant(static_cast<double>((limits.*f.time).count()) / 1000);
  return Variant(static_cast<double>(limits.*f.bytes));
}

void set(const std::string& name, const Variant& value) {
  const Field& f = field(name);
  const double v = number(value);
  if (!std::isfinite(v) || v < 0) invalidValue();
  SessionLimits limits = sessionLimits();
  if (f.unit == Unit::Seconds) {
    if (v > kLongestSeconds) invalidValue();
    const double ms = std::nearbyint(v * 1000);
    if (v > 0 && ms == 0) invalidValue();
    limits.*f.time = milliseconds(static_cast<int64_t>(ms));
  } else {
    if (v > kLargestBytes || v != std::floor(v)) invalidValue();
    limits.*f.bytes = static_cast<uint64_t>(v);
  }
  setSessionLimits(limits);
}

}  // namespace

const InterfaceDesc& LimitsObject::description() { return tavroLimitsInterface(); }

HResult LimitsObject::getLimit(std::string& name, Variant* result, ExcepInfo* excep) {
  if (!result) return hr::kPointer;
  return com::guard(excep, [&] { *result = get(name); });
}

HResult LimitsObject::setLimit(std::string& name, Variant& value, ExcepInfo* excep) {
  return com::guard(excep, [&] { set(name, value); });
}

Variant LimitsObject::call(const FuncDesc& func, std::span<Variant* const> args) {
  switch (func.id) {
    case DISPID_getLimit:
      return get(*args[0]->get<std::string>());
    case DISPID_setLimit:
      set(*args[0]->get<std::string>(), *args[1]);
      break;
  }
  return {};
}

}  // namespace tavro::surface
