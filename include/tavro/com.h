// The component surface: 128-bit ids, result codes and the interfaces that a
// host uses on objects of the library, whether it links the library or loads
// it by name (tavro/host.h).
//
// Every interface lists its slots in a fixed order and has no virtual
// destructor, so that a slot's place in the virtual table is part of the
// contract: IUnknown's three slots (QueryInterface, AddRef, Release), then
// IDispatch's four (GetTypeInfoCount, GetTypeInfo, GetIDsOfNames, Invoke), then
// the operations of the dual interface in the order of the type library.
// Objects are reference counted: Release the last reference and the object
// goes away.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavro/export.h"
#include "tavro/variant.h"

namespace tavro {

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];

  bool operator==(const Guid&) const = default;

  // "{6B29FC40-CA47-1067-B31D-00DD010662DA}"
  std::string toString() const {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1,
                  data2, data3, data4[0], data4[1], data4[2], data4[3], data4[4], data4[5],
                  data4[6], data4[7]);
    return buf;
  }

  // The inverse of toString (hex digits in either case); nothing when the
  // text is not exactly in that form.
  static std::optional<Guid> parse(std::string_view s) {
    static constexpr int kGroups[] = {8, 4, 4, 4, 12};
    if (s.size() != 38 || s.front() != '{' || s.back() != '}') return std::nullopt;
    uint8_t bytes[16];
    size_t pos = 1, n = 0;
    for (int g = 0; g < 5; ++g) {
      if (g > 0 && s[pos++] != '-') return std::nullopt;
      for (int i = 0; i < kGroups[g]; i += 2, pos += 2) {
        int hi = hexDigit(s[pos]), lo = hexDigit(s[pos + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
      }
    }
    auto be = [&](size_t at, size_t len) {
      uint32_t v = 0;
      for (size_t i = 0; i < len; ++i) v = v << 8 | bytes[at + i];
      return v;
    };
    Guid g{be(0, 4), static_cast<uint16_t>(be(4, 2)), static_cast<uint16_t>(be(6, 2)), {}};
    for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
    return g;
  }

 private:
  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
};

// Result codes of the component surface (negative: failure).
using HResult = int32_t;
namespace hr {
constexpr HResult kOk = 0;
constexpr HResult kFalse = 1;
constexpr HResult kNotImplemented = static_cast<HResult>(0x80004001);
constexpr HResult kNoInterface = static_cast<HResult>(0x80004002);
constexpr HResult kPointer = static_cast<HResult>(0x80004003);
constexpr HResult kFail = static_cast<HResult>(0x80004005);
constexpr HResult kInvalidArg = static_cast<HResult>(0x80070057);
constexpr HResult kMemberNotFound = static_cast<HResult>(0x80020003);
constexpr HResult kParamNotFound = static_cast<HResult>(0x80020004);
constexpr HResult kTypeMismatch = static_cast<HResult>(0x80020005);
constexpr HResult kUnknownName = static_cast<HResult>(0x80020006);
constexpr HResult kException = static_cast<HResult>(0x80020009);
constexpr HResult kBadIndex = static_cast<HResult>(0x8002000B);
constexpr HResult kBadParamCount = static_cast<HResult>(0x8002000E);
constexpr HResult kNoAggregation = static_cast<HResult>(0x80040110);
constexpr HResult kClassNotAvailable = static_cast<HResult>(0x80040111);
constexpr HResult kClassNotRegistered = static_cast<HResult>(0x80040154);
constexpr HResult kRegistrationFailed = static_cast<HResult>(0x80040200);
constexpr bool failed(HResult h) { return h < 0; }
}  // namespace hr

using DispId = int32_t;

// What a failed call reports (Invoke returns hr::kException and fills this).
struct ExcepInfo {
  int32_t number = 0;  // the library's failure number (tavro::Error::number)
  std::string source;
  std::string description;
};

// Arguments of Invoke, in the order of the parameter list (first parameter
// first). Each is passed by reference: the callee may write the caller's
// Variant. Fewer arguments than parameters, or an argument holding
// Variant::missing(), leave an optional parameter out; its default comes from
// the type library.
struct DispParams {
  std::span<Variant*> args;
};

// Invoke flags. An operation may be called with either or both, as script
// hosts call operations that have a result.
constexpr uint16_t kDispatchMethod = 1;
constexpr uint16_t kDispatchPropertyGet = 2;

// GetIDsOfNames's id for a name it does not know.
constexpr DispId kDispIdUnknown = -1;

struct InterfaceDesc;  // tavro/typelib.h
struct TypeLibDesc;

class IUnknown {
 public:
  virtual HResult QueryInterface(const Guid& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

class IDispatch : public IUnknown {
 public:
  // 1: the object describes itself.
  virtual HResult GetTypeInfoCount(uint32_t* count) = 0;
  // index 0: the description of the default interface (static data).
  virtual HResult GetTypeInfo(uint32_t index, const InterfaceDesc** out) = 0;
  // Member ids by name, case-insensitive. Only the member name (names[0]) is
  // looked up; parameter names are not bound by name.
  virtual HResult GetIDsOfNames(std::span<const std::string_view> names, std::span<DispId> ids) = 0;
  virtual HResult Invoke(DispId member, uint16_t flags, DispParams& params, Variant* result,
                         ExcepInfo* excep) = 0;

 protected:
  ~IDispatch() = default;
};

class IClassFactory : public IUnknown {
 public:
  virtual HResult CreateInstance(IUnknown* outer, const Guid& iid, void** out) = 0;
  virtual HResult LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// The engine's dual interface. The operations behind the seven standard slots
// take every argument by reference, as the type library declares, and give
// their result through the last pointer. A Variant argument holding
// Variant::missing() takes its default (port 25 or 110, debugWindow False).
// Failures come back as hr::kException with `excep` filled.
class _tavroEngine : public IDispatch {
 public:
  virtual HResult sendMail(std::string& recipient, std::string& fromAddress, std::string& msgBody,
                           std::string& Server, Variant& port, Variant& debugWindow,
                           ExcepInfo* excep) = 0;
  virtual HResult checkMail(std::string& Server, std::string& username, std::string& pass,
                            Variant& port, Variant& debugWindow, StringArray* result,
                            ExcepInfo* excep) = 0;
  virtual HResult parseMail(std::string& msg, parsed* result, ExcepInfo* excep) = 0;

 protected:
  ~_tavroEngine() = default;
};

// The converter's dual interface, after the same conventions.
class _b64convert : public IDispatch {
 public:
  virtual HResult b64FileEncode(std::string& path, ExcepInfo* excep) = 0;
  virtual HResult b64FileDecode(std::string& path, std::string& SaveAs, ExcepInfo* excep) = 0;
  virtual HResult b64EncodeEngine(Variant& it, Variant* result, ExcepInfo* excep) = 0;
  virtual HResult b64DecodeEngine(Variant& it, Variant* result, ExcepInfo* excep) = 0;
  virtual HResult prepMIME(std::string& pthOrStr, int32_t& prepFile, Variant* result,
                           ExcepInfo* excep) = 0;

 protected:
  ~_b64convert() = default;
};

// The dual interface of the limits class, through which a host that speaks
// only IDispatch reads and sets the calling thread's session limits
// (tavro/limits.h) by name, any case: "idleTimeout", "replyTimeout" and
// "floorTime" in seconds, kept to the nearest millisecond; "floorBytes" and
// "maxMessageSize" in whole bytes. Both kinds read back as a Double, since the
// Variant has no 64-bit integer. Zero is no limit. A value may be any number
// or a text that reads as one. An unknown name fails with 5 "Invalid
// procedure call or argument"; a value that is no number (Empty, Null and
// Booleans included), negative, NaN or infinite, a time over 366 days, a
// positive time that rounds to 0 ms (which would become no limit), a
// fraction of a byte or a byte count over 2^53 (which a Double would not give
// back exactly) fails with 380 "Invalid property value", and the limits stay
// as they were. The limits set are those the thread's next sendMail and
// checkMail start with.
class _tavroLimits : public IDispatch {
 public:
  virtual HResult getLimit(std::string& name, Variant* result, ExcepInfo* excep) = 0;
  virtual HResult setLimit(std::string& name, Variant& value, ExcepInfo* excep) = 0;

 protected:
  ~_tavroLimits() = default;
};

// The dual interface of the mail class: the secure sessions of tavro/mail.h
// for hosts that speak only IDispatch. Unlike the other classes, each object
// holds state of its own: the options of its sessions and how its last one
// ended.
//
// setOption(name, value) and getOption(name), names in any case:
//   "security"     "default", "tls", "starttls" or "none" (any case)
//   "user"         the login name; empty sends without AUTH
//   "password"     the password; "token" an OAuth 2.0 bearer token instead.
//                  Both can be set, never read: getOption gives "".
//   "mechanism"    a SASL mechanism to use, or "USER"; empty: the strongest
//   "verifyHost", "caFile", "fingerprint"   how the certificate is checked
//   "insecure"     True: the certificate is not checked at all
//   "helloName"    the name given in EHLO
// An unknown name fails with 5 "Invalid procedure call or argument"; a value
// of the wrong kind (a Boolean for a text, a text for "insecure"), a security
// that is none of the four or a fingerprint that is not 64 hex digits fails
// with 380 "Invalid property value", and the option stays as it was.
//
// submitMail sends one message on a connection of its own and returns the
// state of its Result (tavro::Result::State as a Long: 2 Done when the server
// accepted it). recipients is a String of addresses separated by "," or ";",
// or an Array of them. retrieveMail retrieves and deletes every message as
// checkMail does and returns them as checkMail's list does. Neither shows a
// window or a message box: lastResult(field) tells how the last session
// ended: "state", "tls" (tavro::TlsProblem), "count", "retrieved", "deleted"
// as a Long, "detail" and "command" as a String. The port left out is the
// default for the security (587 or 465; 110 or 995). useRealWindows(on)
// turns the library's windows on the desktop on or off (tavro/windows.h) and
// returns True when they are drawn; `on` left out is True.
class _tavroMail : public IDispatch {
 public:
  virtual HResult setOption(std::string& name, Variant& value, ExcepInfo* excep) = 0;
  virtual HResult getOption(std::string& name, Variant* result, ExcepInfo* excep) = 0;
  virtual HResult submitMail(std::string& Server, std::string& fromAddress, Variant& recipients,
                             std::string& msgBody, Variant& port, Variant* result,
                             ExcepInfo* excep) = 0;
  virtual HResult retrieveMail(std::string& Server, Variant& port, StringArray* result,
                               ExcepInfo* excep) = 0;
  virtual HResult lastResult(std::string& field, Variant* result, ExcepInfo* excep) = 0;
  virtual HResult useRealWindows(bool& on, bool* result, ExcepInfo* excep) = 0;

 protected:
  ~_tavroMail() = default;
};

// Well-known interface ids.
inline constexpr Guid IID_IUnknown{0x00000000, 0x0000, 0x0000,
                                   {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr Guid IID_IDispatch{0x00020400, 0x0000, 0x0000,
                                    {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr Guid IID_IClassFactory{0x00000001, 0x0000, 0x0000,
                                        {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The library's own ids, fixed for all builds.
inline constexpr Guid LIBID_tavro{0x7A3C1E20, 0x5B4D, 0x4E61,
                                  {0x9F, 0x12, 0x3C, 0x8A, 0x61, 0xD0, 0x4B, 0x01}};
inline constexpr Guid CLSID_tavroEngine{0x7A3C1E21, 0x5B4D, 0x4E61,
                                        {0x9F, 0x12, 0x3C, 0x8A, 0x61, 0xD0, 0x4B, 0x01}};
inline constexpr Guid IID_tavroEngineInterface{0x7A3C1E22, 0x5B4D, 0x4E61,
                                       {0x9F, 0x12, 0x3C, 0x8A, 0x61, 0xD0, 0x4B, 0x01}};
inline constexpr Guid CLSID_b64convert{0x7A3C1E23, 0x5B4D, 0x4E61,
                                       {0x9F, 0x12, 0x3C, 0x8A, 0x61, 0xD0, 0x4B, 0x01}};
inline constexpr Guid IID_b64convertInterface{0x7A3C1E24, 0x5B4D, 0x4E61,
                                      {0x9F, 0x12, 0x3C, 0x8A, 0x61, 0xD0, 0x4B, 0x01}};
inline constexpr Guid RECID_parsed{0x7A3C1E25, 0x5B4D, 0x4E61,
                                   {0x9F, 0x12, 0x3C, 0x8A, 0x61, 0xD0, 0x4B, 0x01}};
inline constexpr Guid RECID_lib{0x7A3C1E26, 0x5B4D, 0x4E61,
                                {0x9F, 0x12, 0x3C, 0x8A, 0x61, 0xD0, 0x4B, 0x01}};
inline constexpr Guid ENUMID_ArgType{0x7A3C1E27, 0x5B4D, 0x4E61,
                                     {0x9F, 0x12, 0x3C, 0x8A, 0x61, 0xD0, 0x4B, 0x01}};
inline constexpr Guid CLSID_tavroLimits{0x7A3C1E28, 0x5B4D, 0x4E61,
                                        {0x9F, 0x12, 0x3C, 0x8A, 0x61, 0xD0, 0x4B, 0x01}};
inline constexpr Guid IID_tavroLimitsInterface{0x7A3C1E29, 0x5B4D, 0x4E61,
                                               {0x9F, 0x12, 0x3C, 0x8A, 0x61, 0xD0, 0x4B, 0x01}};

inline constexpr Guid CLSID_tavroMail{0x7A3C1E2A, 0x5B4D, 0x4E61,
                                      {0x9F, 0x12, 0x3C, 0x8A, 0x61, 0xD0, 0x4B, 0x01}};
inline constexpr Guid IID_tavroMailInterface{0x7A3C1E2B, 0x5B4D, 0x4E61,
                                             {0x9F, 0x12, 0x3C, 0x8A, 0x61, 0xD0, 0x4B, 0x01}};

// Member ids of _tavroEngine.
inline constexpr DispId DISPID_sendMail = 0x60030000;
inline constexpr DispId DISPID_checkMail = 0x60030001;
inline constexpr DispId DISPID_parseMail = 0x60030002;

// Member ids of _b64convert: they begin at 0x60030001, and prepMIME stands apart.
inline constexpr DispId DISPID_b64FileEncode = 0x60030001;
inline constexpr DispId DISPID_b64FileDecode = 0x60030002;
inline constexpr DispId DISPID_b64EncodeEngine = 0x60030003;
inline constexpr DispId DISPID_b64DecodeEngine = 0x60030004;
inline constexpr DispId DISPID_prepMIME = 0x60030010;

// Member ids of _tavroLimits.
inline constexpr DispId DISPID_getLimit = 0x60030000;
inline constexpr DispId DISPID_setLimit = 0x60030001;

// Member ids of _tavroMail.
inline constexpr DispId DISPID_setOption = 0x60030000;
inline constexpr DispId DISPID_getOption = 0x60030001;
inline constexpr DispId DISPID_submitMail = 0x60030002;
inline constexpr DispId DISPID_retrieveMail = 0x60030003;
inline constexpr DispId DISPID_lastResult = 0x60030004;
inline constexpr DispId DISPID_useRealWindows = 0x60030005;

}  // namespace tavro

// The entry points of the library file. Hosts that load the library by name
// resolve them with dlsym (tavro/host.h) and call them through these types.
extern "C" {
// Writes the records of the library's classes and type library to the
// per-user registry ($XDG_DATA_HOME/tavro/registry.ini); DllUnregisterServer
// removes exactly those records. hr::kRegistrationFailed when the file cannot
// be written.
TAVRO_API tavro::HResult DllRegisterServer(void);
TAVRO_API tavro::HResult DllUnregisterServer(void);
// The class factory of a class of the library; hr::kClassNotAvailable for any
// other class id.
TAVRO_API tavro::HResult DllGetClassObject(const tavro::Guid& clsid, const tavro::Guid& iid,
                                           void** out);
// hr::kOk when no object of the library is referenced and no LockServer lock
// is held, so that the file may be unloaded; hr::kFalse otherwise.
TAVRO_API tavro::HResult DllCanUnloadNow(void);
// The predeclared global tavroEngine instance, as IDispatch (AddRef'ed), for
// hosts that call its operations like free functions.
TAVRO_API tavro::HResult tavroGetGlobalEngine(void** out);
// The type library that the file carries (static data, valid while the file
// is loaded): what a host reads to find a class by its programmatic name in a
// library it has loaded without registering it.
TAVRO_API const tavro::TypeLibDesc* tavroGetTypeLibrary(void);
}
