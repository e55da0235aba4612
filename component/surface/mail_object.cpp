#include "component/surface/mail_object.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "component/surface/type_library.h"
#include "net/tls.h"
#include "tavro/error.h"
#include "tavro/windows.h"

namespace tavro::surface {
namespace {

// The bytes of a secret are overwritten before its memory goes back.
void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

[[noreturn]] void invalidArgument() {
  throw Error(Error::kInvalidArgument, "Invalid procedure call or argument");
}

[[noreturn]] void invalidValue() {
  throw Error(Error::kInvalidPropertyValue, "Invalid property value");
}

// The text a value holds: a String, or a number a host gave for a text.
// Booleans, Empty and Null are refused, as they would read as "True" or "".
std::string text(const Variant& value) {
  switch (value.type()) {
    case VarType::String:
    case VarType::I2:
    case VarType::I4:
    case VarType::R8:
      return value.toString();
    default:
      invalidValue();
  }
}

struct SecurityName {
  std::string_view name;
  Security security;
};
constexpr SecurityName kSecurities[] = {{"default", Security::Default},
                                        {"tls", Security::Tls},
                                        {"starttls", Security::StartTls},
                                        {"none", Security::None}};

enum class Field { Security, User, Password, Token, Mechanism, VerifyHost, CaFile, Fingerprint,
                   Insecure, HelloName };

struct OptionName {
  std::string_view name;
  Field field;
};
constexpr OptionName kOptions[] = {
    {"security", Field::Security},     {"user", Field::User},
    {"password", Field::Password},     {"token", Field::Token},
    {"mechanism", Field::Mechanism},   {"verifyHost", Field::VerifyHost},
    {"caFile", Field::CaFile},         {"fingerprint", Field::Fingerprint},
    {"insecure", Field::Insecure},     {"helloName", Field::HelloName},
};

Field field(std::string_view name) {
  for (const OptionName& o : kOptions)
    if (detail::equalsNoCase(o.name, name)) return o.field;
  invalidArgument();
}

// The addresses of a recipients argument: an Array of them, or a String of
// them separated by "," or ";", blanks around each left out and empty ones
// dropped.
std::vector<std::string> recipientList(const Variant& recipients) {
  std::vector<std::string> list;
  auto add = [&](std::string_view address) {
    const size_t first = address.find_first_not_of(" \t");
    if (first == std::string_view::npos) return;
    const size_t last = address.find_last_not_of(" \t");
    list.emplace_back(address.substr(first, last - first + 1));
  };
  if (recipients.type() == VarType::Array) {
    for (const std::string& r : recipients.toArray().items) add(r);
  } else {
    const std::string all = text(recipients);
    std::string_view rest = all;
    while (!rest.empty()) {
      const size_t end = rest.find_first_of(",;");
      add(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return list;
}

int32_t portOf(const Variant& port) {
  if (port.isMissing()) return 0;
  return port.toInt32();
}

}  // namespace

MailObject::~MailObject() { wipe(options_.secret); }

const InterfaceDesc& MailObject::description() { return tavroMailInterface(); }

void MailObject::set(const std::string& name, const Variant& value) {
  switch (field(name)) {
    case Field::Security: {
      const std::string s = text(value);
      for (const SecurityName& n : kSecurities)
        if (detail::equalsNoCase(n.name, s)) {
          options_.security = n.security;
          return;
        }
      invalidValue();
    }
    case Field::User:
      options_.user = text(value);
      return;
    case Field::Password:
    case Field::Token: {
      std::string secret = text(value);
      wipe(options_.secret);
      options_.secret = std::move(secret);
      options_.token = field(name) == Field::Token;
      return;
    }
    case Field::Mechanism:
      options_.mechanism = text(value);
      return;
    case Field::VerifyHost:
      options_.verifyHost = text(value);
      return;
    case Field::CaFile:
      options_.caFile = text(value);
      return;
    case Field::Fingerprint: {
      std::string f = text(value);
      if (!f.empty() && !net::parseFingerprint(f)) invalidValue();
      options_.fingerprint = std::move(f);
      return;
    }
    case Field::Insecure:
      if (value.type() != VarType::Bool && value.type() != VarType::I2 &&
          value.type() != VarType::I4)
        invalidValue();
      options_.insecure = value.toBool();
      return;
    case Field::HelloName:
      options_.helloName = text(value);
      return;
  }
}

Variant MailObject::get(const std::string& name) const {
  switch (field(name)) {
    case Field::Security:
      for (const SecurityName& n : kSecurities)
        if (n.security == options_.security) return Variant(n.name);
      return Variant("default");
    case Field::User:
      return Variant(options_.user);
    case Field::Password:
    case Field::Token:
      return Variant("");
    case Field::Mechanism:
      return Variant(options_.mechanism);
    case Field::VerifyHost:
      return Variant(options_.verifyHost);
    case Field::CaFile:
      return Variant(options_.caFile);
    case Field::Fingerprint:
      return Variant(options_.fingerprint);
    case Field::Insecure:
      return Variant(options_.insecure);
    case Field::HelloName:
      return Variant(options_.helloName);
  }
  return {};
}

Variant MailObject::submit(const std::string& server, const std::string& from,
                           const Variant& recipients, const std::string& body,
                           const Variant& port) {
  OutgoingMail mail{from, recipientList(recipients), body};
  ServerOptions options = options_;
  options.host = server;
  options.port = portOf(port);
  SubmitResult r = tavro::submitMail(options, std::span<const OutgoingMail>(&mail, 1));
  wipe(options.secret);
  last_ = r;
  count_ = 1;
  retrieved_ = deleted_ = 0;
  return Variant(static_cast<int32_t>(last_.state));
}

StringArray MailObject::retrieve(const std::string& server, const Variant& port) {
  ServerOptions options = options_;
  options.host = server;
  options.port = portOf(port);
  StringArray list;
  list.items.emplace_back();
  RetrieveResult r = tavro::retrieveMail(options, [&](int32_t n, std::string_view message) {
    if (n < 1) return false;
    if (static_cast<size_t>(n) >= list.items.size()) list.items.resize(static_cast<size_t>(n) + 1);
    list.items[static_cast<size_t>(n)] = std::string(message);
    return true;
  });
  wipe(options.secret);
  last_ = r;
  count_ = r.count;
  retrieved_ = r.retrieved;
  deleted_ = r.deleted;
  return list;
}

Variant MailObject::result(const std::string& name) const {
  if (detail::equalsNoCase(name, "state")) return Variant(static_cast<int32_t>(last_.state));
  if (detail::equalsNoCase(name, "detail")) return Variant(last_.detail);
  if (detail::equalsNoCase(name, "command")) return Variant(last_.command);
  if (detail::equalsNoCase(name, "tls")) return Variant(static_cast<int32_t>(last_.tls));
  if (detail::equalsNoCase(name, "count")) return Variant(count_);
  if (detail::equalsNoCase(name, "retrieved")) return Variant(retrieved_);
  if (detail::equalsNoCase(name, "deleted")) return Variant(deleted_);
  invalidArgument();
}

HResult MailObject::setOption(std::string& name, Variant& value, ExcepInfo* excep) {
  return com::guard(excep, [&] { set(name, value); });
}

HResult MailObject::getOption(std::string& name, Variant* result, ExcepInfo* excep) {
  if (!result) return hr::kPointer;
  return com::guard(excep, [&] { *result = get(name); });
}

HResult MailObject::submitMail(std::string& Server, std::string& fromAddress, Variant& recipients,
                               std::string& msgBody, Variant& port, Variant* result,
                               ExcepInfo* excep) {
  if (!result) return hr::kPointer;
  return com::guard(excep,
                    [&] { *result = submit(Server, fromAddress, recipients, msgBody, port); });
}

HResult MailObject::retrieveMail(std::string& Server, Variant& port, StringArray* result,
                                 ExcepInfo* excep) {
  if (!result) return hr::kPointer;
  return com::guard(excep, [&] { *result = retrieve(Server, port); });
}

HResult MailObject::lastResult(std::string& field, Variant* result, ExcepInfo* excep) {
  if (!result) return hr::kPointer;
  return com::guard(excep, [&] { *result = this->result(field); });
}

HResult MailObject::useRealWindows(bool& on, bool* result, ExcepInfo* excep) {
  if (!result) return hr::kPointer;
  return com::guard(excep, [&] { *result = tavro::useRealWindows(on); });
}

Variant MailObject::call(const FuncDesc& func, std::span<Variant* const> args) {
  auto str = [&](size_t i) -> const std::string& { return *args[i]->get<std::string>(); };
  switch (func.id) {
    case DISPID_setOption:
      set(str(0), *args[1]);
      break;
    case DISPID_getOption:
      return get(str(0));
    case DISPID_submitMail:
      return submit(str(0), str(1), *args[2], str(3), *args[4]);
    case DISPID_retrieveMail:
      return Variant(retrieve(str(0), *args[1]));
    case DISPID_lastResult:
      return result(str(0));
    case DISPID_useRealWindows:
      return Variant(tavro::useRealWindows(args[0]->toBool()));
  }
  return {};
}

}  // namespace tavro::surface
