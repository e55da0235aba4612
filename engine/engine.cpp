#include "tavro/engine.h"

#include "engine/parse_mail.h"
#include "pop3/frm_check_mail.h"
#include "smtp/frm_send.h"

namespace tavro {

void tavroEngine::sendMail(std::string_view recipient, std::string_view fromAddress,
                           std::string_view msgBody, std::string_view Server, const Variant& port,
                           const Variant& debugWindow) const {
  smtp::FrmSend& window = smtp::FrmSend::forThisThread();
  window.Show();  // a failure to load reaches the caller; nothing is sent then
  window.sendMail(recipient, fromAddress, msgBody, Server,
                  port.isMissing() ? Variant(kSmtpPort) : port,
                  debugWindow.isMissing() ? Variant(false) : debugWindow);
}

StringArray tavroEngine::checkMail(std::string_view Server, std::string_view username,
                                   std::string_view pass, const Variant& port,
                                   const Variant& debugWindow) const {
  pop3::FrmCheckMail& window = pop3::FrmCheckMail::forThisThread();
  window.Show();  // a failure to load reaches the caller; nothing is connected then
  return window.getMail(Server, username, pass, port.isMissing() ? Variant(kPop3Port) : port,
                        debugWindow.isMissing() ? Variant(false) : debugWindow);
}

parsed tavroEngine::parseMail(std::string_view msg) const { return engine::parseMail(msg); }

CheckStatus checkStatus() { return pop3::FrmCheckMail::forThisThread().session().status(); }

void setMessageKeeper(MessageKeeper keeper) {
  pop3::FrmCheckMail::forThisThread().session().setKeeper(std::move(keeper));
}

SendStatus sendStatus() { return smtp::FrmSend::forThisThread().session().status(); }

tavroEngine& globalEngine() {
  static tavroEngine engine;
  return engine;
}

}  // namespace tavro
