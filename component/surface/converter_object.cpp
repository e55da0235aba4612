#include "component/surface/converter_object.h"

#include "component/surface/type_library.h"

namespace tavro::surface {
namespace {

const std::string& text(const Variant* v) { return *v->get<std::string>(); }

}  // namespace

const InterfaceDesc& ConverterObject::description() { return b64convertInterface(); }

HResult ConverterObject::b64FileEncode(std::string& path, ExcepInfo* excep) {
  return com::guard(excep, [&] { converter_.b64FileEncode(path); });
}

HResult ConverterObject::b64FileDecode(std::string& path, std::string& SaveAs, ExcepInfo* excep) {
  return com::guard(excep, [&] { converter_.b64FileDecode(path, SaveAs); });
}

HResult ConverterObject::b64EncodeEngine(Variant& it, Variant* result, ExcepInfo* excep) {
  if (!result) return hr::kPointer;
  return com::guard(excep, [&] { *result = converter_.b64EncodeEngine(it); });
}

HResult ConverterObject::b64DecodeEngine(Variant& it, Variant* result, ExcepInfo* excep) {
  if (!result) return hr::kPointer;
  return com::guard(excep, [&] { *result = converter_.b64DecodeEngine(it); });
}

HResult ConverterObject::prepMIME(std::string& pthOrStr, int32_t& prepFile, Variant* result,
                                  ExcepInfo* excep) {
  if (!result) return hr::kPointer;
  return com::guard(excep, [&] { *result = converter_.prepMIME(pthOrStr, prepFile); });
}

Variant ConverterObject::call(const FuncDesc& func, std::span<Variant* const> args) {
  switch (func.id) {
    case DISPID_b64FileEncode:
      converter_.b64FileEncode(text(args[0]));
      break;
    case DISPID_b64FileDecode:
      converter_.b64FileDecode(text(args[0]), text(args[1]));
      break;
    case DISPID_b64EncodeEngine:
      return converter_.b64EncodeEngine(*args[0]);  // writes the caller's array
    case DISPID_b64DecodeEngine:
      return converter_.b64DecodeEngine(*args[0]);
    case DISPID_prepMIME:
      return converter_.prepMIME(text(args[0]), args[1]->toInt32());
  }
  return {};
}

}  // namespace tavro::surface
