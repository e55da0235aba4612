#include "tavro/engine.h"

#include "smtp/frm_send.h"

namespace tavro {

void tavroEngine::sendMail(std::string_view recipient, std::string_view fromAddress,
                           std::string_view msgBody, std::string_view Server, const Variant& port,
                           const Variant& debugWindow) const {
  smtp::FrmSend& window = smtp::FrmSend::forThisThread();
  window.Show();  // a failure to load reaches the caller; nothing is sent then
  window.sendMail(recipient, fromAddress, msgBody, Server,
                  port.isMissing() ? Variant(int16_t{25}) : port,
                  debugWindow.isMissing() ? Variant(false) : debugWindow);
}

tavroEngine& globalEngine() {
  static tavroEngine engine;
  return engine;
}

}  // namespace tavro
