#include "component/surface/engine_object.h"

#include "component/surface/type_library.h"
#include "tavro/engine.h"

namespace tavro::surface {
namespace {

// Defaults come from the type library, whichever way the call arrives.
void send(std::string_view recipient, std::string_view fromAddress, std::string_view msgBody,
          std::string_view Server, const Variant& port, const Variant& debugWindow) {
  std::span<const ParamDesc> params = tavroEngineInterface().find(DISPID_sendMail)->params;
  tavroEngine().sendMail(recipient, fromAddress, msgBody, Server, com::orDefault(params[4], port),
                         com::orDefault(params[5], debugWindow));
}

StringArray check(std::string_view Server, std::string_view username, std::string_view pass,
                  const Variant& port, const Variant& debugWindow) {
  std::span<const ParamDesc> params = tavroEngineInterface().find(DISPID_checkMail)->params;
  return tavroEngine().checkMail(Server, username, pass, com::orDefault(params[3], port),
                                 com::orDefault(params[4], debugWindow));
}

// A String parameter's argument, which the dispatcher has made a String.
const std::string& text(const Variant* v) { return *v->get<std::string>(); }

}  // namespace

HResult EngineObject::getGlobal(const Guid& iid, void** out) {
  static EngineObject global(com::Lifetime::Static);
  return global.QueryInterface(iid, out);
}

const InterfaceDesc& EngineObject::description() { return tavroEngineInterface(); }

HResult EngineObject::sendMail(std::string& recipient, std::string& fromAddress,
                               std::string& msgBody, std::string& Server, Variant& port,
                               Variant& debugWindow, ExcepInfo* excep) {
  return com::guard(excep,
                    [&] { send(recipient, fromAddress, msgBody, Server, port, debugWindow); });
}

HResult EngineObject::checkMail(std::string& Server, std::string& username, std::string& pass,
                                Variant& port, Variant& debugWindow, StringArray* result,
                                ExcepInfo* excep) {
  if (!result) return hr::kPointer;
  return com::guard(excep, [&] { *result = check(Server, username, pass, port, debugWindow); });
}

HResult EngineObject::parseMail(std::string& msg, parsed* result, ExcepInfo* excep) {
  if (!result) return hr::kPointer;
  return com::guard(excep, [&] { *result = tavroEngine().parseMail(msg); });
}

Variant EngineObject::call(const FuncDesc& func, std::span<Variant* const> args) {
  switch (func.id) {
    case DISPID_sendMail:
      send(text(args[0]), text(args[1]), text(args[2]), text(args[3]), *args[4], *args[5]);
      break;
    case DISPID_checkMail:
      return Variant(check(text(args[0]), text(args[1]), text(args[2]), *args[3], *args[4]));
    case DISPID_parseMail:
      return Variant(tavroEngine().parseMail(text(args[0])));
  }
  return {};
}

}  // namespace tavro::surface
