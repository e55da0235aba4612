#include "tavro/engine.h"

#include <optional>
#include <vector>

#include "engine/mail_options.h"
#include "engine/parse_mail.h"
#include "platform/signals.h"
#include "pop3/frm_check_mail.h"
#include "smtp/frm_send.h"
#include "tavro/loop.h"

namespace tavro {
namespace {

// The limits that setSessionLimits gave this thread.
SessionLimits& threadLimits() {
  // Returned by reference, so setSessionLimits assigns to the very object that later calls on this
  // thread read; other threads keep their own.
  thread_local SessionLimits limits;
  return limits;
}

bool& threadRetainsKept() {
  // A thread that never calls setRetainKeptMessages works with true.
  thread_local bool retain = true;
  return retain;
}

// The keeper that setMessageKeeper gave this thread.
MessageKeeper& threadKeeper() {
  thread_local MessageKeeper keeper;
  return keeper;
}

SendStatus::State publicState(smtp::Outcome::Kind k) {
  using K = smtp::Outcome::Kind;
  switch (k) {
    case K::Idle:
      return SendStatus::Idle;
    case K::Running:
      return SendStatus::Running;
    case K::Sent:
      return SendStatus::Sent;
    case K::Refused:
      return SendStatus::Refused;
    case K::Failed:
      return SendStatus::Failed;
    case K::Cancelled:
      return SendStatus::Cancelled;
    case K::ConnectionLost:
      return SendStatus::ConnectionLost;
    case K::TimedOut:
      return SendStatus::TimedOut;
    case K::LimitExceeded:
      return SendStatus::LimitExceeded;
  }
  // The switch has no default label, which lets a compiler warn about a kind without a case; this
  // return covers a value outside the enum.
  return SendStatus::Idle;
}

CheckStatus::State publicState(pop3::Outcome::Kind k) {
  using K = pop3::Outcome::Kind;
  switch (k) {
    case K::Idle:
      return CheckStatus::Idle;
    case K::Running:
      return CheckStatus::Running;
    case K::Done:
      return CheckStatus::Done;
    case K::ServerError:
      return CheckStatus::ServerError;
    case K::Failed:
      return CheckStatus::Failed;
    case K::ConnectionLost:
      return CheckStatus::ConnectionLost;
    case K::Closed:
      return CheckStatus::Closed;
    case K::NotKept:
      return CheckStatus::NotKept;
    case K::TimedOut:
      return CheckStatus::TimedOut;
    case K::LimitExceeded:
      return CheckStatus::LimitExceeded;
    case K::Stopped:
      return CheckStatus::Stopped;
  }
  return CheckStatus::Idle;
}

}  // namespace

void tavroEngine::sendMail(std::string_view recipient, std::string_view fromAddress,
                           std::string_view msgBody, std::string_view Server, const Variant& port,
                           const Variant& debugWindow) const {
  smtp::FrmSend& window = smtp::FrmSend::forThisThread();
  window.Show();  // a failure to load reaches the caller; nothing is sent then
  // Given anew on each call, so limits changed on this thread reach the session at the next send.
  window.session().setLimits(threadLimits());
  // Only missing optional arguments are replaced: without a port kSmtpPort is used, without
  // debugWindow false; a given value passes through as it is.
  window.sendMail(recipient, fromAddress, msgBody, Server,
                  port.isMissing() ? Variant(kSmtpPort) : port,
                  debugWindow.isMissing() ? Variant(false) : debugWindow);
}

StringArray tavroEngine::checkMail(std::string_view Server, std::string_view username,
                                   std::string_view pass, const Variant& port,
                                   const Variant& debugWindow) const {
  pop3::FrmCheckMail& window = pop3::FrmCheckMail::forThisThread();
  window.Show();  // a failure to load reaches the caller; nothing is connected then
  pop3::CheckSession& session = window.session();
  session.setLimits(threadLimits());
  session.setRetainKept(threadRetainsKept());
  // The keeper in force when a message is complete decides, as the host may
  // set another one from inside an event.
  MessageKeeper keeper = [](int32_t n, std::string_view message) {
    const MessageKeeper& k = threadKeeper();
    return !k || k(n, message);
  };
  if (!session.start(Server, username, pass, port.isMissing() ? Variant(kPop3Port) : port,
                     debugWindow.isMissing() ? Variant(false) : debugWindow, std::move(keeper)))
    return StringArray{};
  {
    // Only a host that asked for stop signals has them caught: for any other
    // every signal keeps its disposition, as it always had.
    std::optional<platform::StopSignals> stops;
    if (std::vector<int> signals = platform::stopSignalList(); !signals.empty())
      stops.emplace(signals, [&session](int s) { session.stop(s); });
    engine::pumpUntil([&session] { return session.over(); });
  }
  return session.finish();
}

parsed tavroEngine::parseMail(std::string_view msg) const { return engine::parseMail(msg); }

CheckStatus checkStatus() {
  // The session is looked up by thread, so a check made on another thread does not show here.
  const pop3::Outcome& o = pop3::FrmCheckMail::forThisThread().session().outcome();
  return {publicState(o.kind), o.detail, o.command, o.signal, o.deleted};
}

// An empty keeper takes away the one in force; tavroSetMessageKeeper passes nullptr for that.
void setMessageKeeper(MessageKeeper keeper) { threadKeeper() = std::move(keeper); }

void setRetainKeptMessages(bool retain) { threadRetainsKept() = retain; }

void setSessionLimits(const SessionLimits& limits) { threadLimits() = limits; }
SessionLimits sessionLimits() { return threadLimits(); }

SendStatus sendStatus() {
  const smtp::Outcome& o = smtp::FrmSend::forThisThread().session().outcome();
  return {publicState(o.kind), o.detail};
}

tavroEngine& globalEngine() {
  // Created on the first call; the language guarantees a single initialisation even when several
  // threads arrive at once.
  static tavroEngine engine;
  return engine;
}

}  // namespace tavro
