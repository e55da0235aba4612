// The type library: what the library publishes about its classes, interfaces,
// records and enumerations. Static data, read by the dispatch layer (member
// lookup, argument checks, defaults of optional arguments) and by hosts
// (IDispatch::GetTypeInfo).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tavro/com.h"

namespace tavro {

enum class ParamKind { String, Variant, Int16, Int32, Bool, Enum, Array, Record, None };

struct ParamDesc {
  std::string_view name;
  ParamKind kind;
  bool optional = false;
  // The default of an optional parameter, supplied when the caller leaves it
  // out. A parameter without one receives Variant::missing().
  std::optional<Variant> defaultValue = std::nullopt;
};

struct FuncDesc {
  DispId id;
  std::string_view name;
  // Place in the virtual table of the dual interface; the standard slots
  // take 0 to 6, so the first operation has slot 7.
  int slot;
  std::span<const ParamDesc> params;
  ParamKind result;
};

struct InterfaceDesc {
  Guid iid;
  std::string_view name;
  bool dual;
  bool hidden;
  bool nonExtensible;
  std::span<const FuncDesc> funcs;

  const FuncDesc* find(DispId id) const {
    for (const FuncDesc& f : funcs)
      if (f.id == id) return &f;
    return nullptr;
  }
  // Case-insensitive, as dispatch hosts look members up.
  const FuncDesc* find(std::string_view member) const {
    for (const FuncDesc& f : funcs)
      if (detail::equalsNoCase(f.name, member)) return &f;
    return nullptr;
  }
};

struct FieldDesc {
  std::string_view name;
  ParamKind kind;
};

struct RecordDesc {
  Guid id;
  std::string_view name;
  std::span<const FieldDesc> fields;
};

struct EnumValue {
  std::string_view name;
  int32_t value;
};

struct EnumDesc {
  Guid id;
  std::string_view name;
  std::span<const EnumValue> values;
};

struct ClassDesc {
  Guid clsid;
  std::string_view name;
  std::string_view progId;
  const InterfaceDesc* defaultInterface;
  bool creatable;
  bool predeclared;  // the library offers one global instance
};

struct TypeLibDesc {
  Guid libid;
  std::string_view name;
  uint16_t majorVersion;
  uint16_t minorVersion;
  uint32_t lcid;  // 0: locale neutral
  std::span<const ClassDesc> classes;
  std::span<const InterfaceDesc* const> interfaces;
  std::span<const RecordDesc> records;
  std::span<const EnumDesc> enums;
};

}  // namespace tavro
