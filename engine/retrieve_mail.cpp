// tavro::retrieveMail: the secure retrieval session over TCP, run on the
// calling thread's loop until it is over.
#include <memory>

#include "engine/mail_options.h"
#include "platform/transport.h"
#include "pop3/retrieve_session.h"
#include "tavro/loop.h"
#include "tavro/mail.h"

namespace tavro {
namespace {

using pop3::RetrieveOutcome;
using pop3::RetrieveRequest;

class CallbackView final : public pop3::RetrieveView {
 public:
  explicit CallbackView(const ServerOptions& server) : server_(server) {}
  void transcript(std::string_view line) override {
    if (server_.transcript) server_.transcript(line);
  }
  void status(std::string_view text) override {
    if (server_.status) server_.status(text);
  }
  void progress(int32_t, int32_t) override {}

 private:
  const ServerOptions& server_;
};

Result::State publicState(RetrieveOutcome::Kind k) {
  using K = RetrieveOutcome::Kind;
  switch (k) {
    case K::Idle:
      return Result::Idle;
    case K::Running:
      return Result::Running;
    case K::Done:
      return Result::Done;
    case K::Refused:
      return Result::Refused;
    case K::Failed:
      return Result::Failed;
    case K::ConnectionLost:
      return Result::ConnectionLost;
    case K::TimedOut:
      return Result::TimedOut;
    case K::LimitExceeded:
      return Result::LimitExceeded;
    case K::NotKept:
      return Result::NotKept;
    case K::TlsFailed:
      return Result::TlsFailed;
    case K::LoginDenied:
      return Result::LoginDenied;
    case K::LoginUnavailable:
      return Result::LoginUnavailable;
  }
  return Result::Failed;
}

RetrieveRequest::Security sessionSecurity(Security s) {
  switch (s) {
    case Security::Tls:
      return RetrieveRequest::Security::Tls;
    case Security::None:
      return RetrieveRequest::Security::None;
    case Security::Default:
    case Security::StartTls:
      break;
  }
  return RetrieveRequest::Security::StartTls;
}

}  // namespace

RetrieveResult retrieveMail(const ServerOptions& server, const MessageKeeper& keeper) {
  RetrieveResult result;
  RetrieveRequest request{.host = server.host,
                          .port = effectivePort(server, false),
                          .security = sessionSecurity(effectiveSecurity(server, false)),
                          .tls = engine::tlsOptions(server),
                          .user = server.user,
                          .secret = server.secret,
                          .token = server.token,
                          .mechanism = server.mechanism};
  if (server.host.empty()) {
    result.state = Result::Failed;
    result.detail = "no server given";
    return result;
  }
  CallbackView view(server);
  std::unique_ptr<platform::Transport> transport = platform::makeTcpTransport();
  pop3::RetrieveSession session(view);
  session.setLimits(sessionLimits());
  session.attach(transport.get());
  pop3::Keeper keep;
  if (keeper) keep = [&keeper](int32_t n, std::string_view message) { return keeper(n, message); };
  if (session.start(std::move(request), std::move(keep))) {
    // As checkMail does: three rounds of event handling per test of the end,
    // each wait blocking on the loop until an event has arrived.
    while (!session.over()) {
      waitMessage();
      for (int round = 0; round < 3; ++round) pumpMessages();
    }
  }
  session.attach(nullptr);
  transport->close();
  const RetrieveOutcome& o = session.outcome();
  result.state = publicState(o.kind);
  result.detail = o.detail;
  result.command = o.command;
  if (o.kind == RetrieveOutcome::Kind::TlsFailed) {
    using U = RetrieveOutcome::Upgrade;
    result.tls = o.upgrade == U::NotOffered ? TlsProblem::NotOffered
                 : o.upgrade == U::Refused  ? TlsProblem::Refused
                                            : engine::publicTlsProblem(o.tls);
  }
  result.count = o.count;
  result.retrieved = o.retrieved;
  result.deleted = o.deleted;
  return result;
}

}  // namespace tavro
