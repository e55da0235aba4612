// The component object of the tavroMail class: the dual interface _tavroMail
// over the secure sessions of tavro/mail.h. Each object holds its own options
// and the result of its last session; the secret it holds is wiped when it is
// replaced and when the object goes.
#pragma once

#include <span>
#include <string>

#include "component/dispatch.h"
#include "component/object.h"
#include "tavro/com.h"
#include "tavro/mail.h"

namespace tavro::surface {

class MailObject final : public com::Object<MailObject, com::Dispatch<MailObject, _tavroMail>> {
 public:
  static constexpr Guid kInterfaces[] = {IID_IUnknown, IID_IDispatch, IID_tavroMailInterface};

  MailObject() = default;
  ~MailObject();

  HResult setOption(std::string& name, Variant& value, ExcepInfo* excep) override;
  HResult getOption(std::string& name, Variant* result, ExcepInfo* excep) override;
  HResult submitMail(std::string& Server, std::string& fromAddress, Variant& recipients,
                     std::string& msgBody, Variant& port, Variant* result,
                     ExcepInfo* excep) override;
  HResult retrieveMail(std::string& Server, Variant& port, StringArray* result,
                       ExcepInfo* excep) override;
  HResult lastResult(std::string& field, Variant* result, ExcepInfo* excep) override;
  HResult useRealWindows(bool& on, bool* result, ExcepInfo* excep) override;

  // For com::Dispatch.
  static const InterfaceDesc& description();
  Variant call(const FuncDesc& func, std::span<Variant* const> args);

 private:
  void set(const std::string& name, const Variant& value);
  Variant get(const std::string& name) const;
  Variant submit(const std::string& server, const std::string& from, const Variant& recipients,
                 const std::string& body, const Variant& port);
  StringArray retrieve(const std::string& server, const Variant& port);
  Variant result(const std::string& field) const;

  ServerOptions options_;
  Result last_;
  int32_t count_ = 0, retrieved_ = 0, deleted_ = 0;
};

}  // namespace tavro::surface
