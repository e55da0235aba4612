// tavro::retrieveMail and tavro::listMail: the secure retrieval session over
// TCP, run on the calling thread's loop until it is over, with the stop
// signals of setStopSignals caught meanwhile.
#include <algorithm>
#include <functional>
#include <memory>

#include "engine/driven_window.h"
#include "engine/mail_options.h"
#include "platform/signals.h"
#include "net/transport.h"
#include "pop3/frm_check_mail.h"
#include "pop3/retrieve_session.h"
#include "tavro/loop.h"
#include "tavro/mail.h"

namespace tavro {
namespace {

using pop3::RetrieveOutcome;
using pop3::RetrieveRequest;

// The check-mail window while ServerOptions::window asks for it, with the
// bar over the mailbox.
class CheckWindow final
    : public engine::DrivenWindow<pop3::FrmCheckMail, pop3::RetrieveSession> {
 public:
  using DrivenWindow::DrivenWindow;
  // Message n of count under way: the bar by messages, until it goes by bytes.
  void messages(int32_t n, int32_t count) {
    if (shown() && !byBytes_) window().showDrivenProgress(std::max(0, n - 1), count);
  }
  void bytes(const RetrieveProgress& p) {
    if (!shown() || p.totalBytes == 0) return;
    byBytes_ = true;
    window().showDrivenProgress(static_cast<double>(p.bytes), static_cast<double>(p.totalBytes));
  }

 private:
  bool byBytes_ = false;
};

// Passes what the session reports to the window first, if there is one, and then to the caller's
// callbacks, if set. It is made before the window, which run() lends to it through show() and
// takes back before the window is destroyed.
class CallbackView final : public pop3::RetrieveView {
 public:
  explicit CallbackView(const ServerOptions& server) : server_(server) {}
  void show(CheckWindow* window) { window_ = window; }
  CheckWindow* window() const { return window_; }
  void transcript(std::string_view line) override {
    if (window_) window_->transcript(line);
    if (server_.transcript) server_.transcript(line);
  }
  void status(std::string_view text) override {
    if (window_) window_->status(text);
    if (server_.status) server_.status(text);
  }
  void progress(int32_t n, int32_t count) override {
    if (window_) window_->messages(n, count);
  }

 private:
  // Held by reference, so the options must outlive the view; each caller keeps both for the whole
  // session.
  const ServerOptions& server_;
  CheckWindow* window_ = nullptr;
};

RetrieveRequest requestFor(const ServerOptions& server) {
  return RetrieveRequest{.host = server.host,
                         .port = effectivePort(server, false),
                         .security = effectiveSecurity(server, false),
                         .tls = engine::tlsOptions(server),
                         .user = server.user,
                         .secret = server.secret,
                         .token = server.token,
                         .mechanism = server.mechanism};
}

void fill(Result& result, const RetrieveOutcome& o) {
  result.state = o.kind;
  result.detail = o.detail;
  result.command = o.command;
  result.signal = o.signal;
  result.waited = o.waited;
  if (o.kind == Result::TlsFailed) result.tls = o.tls;
}

void fill(RetrieveResult& result, const RetrieveOutcome& o) {
  // The cast selects the overload for the base class; without it this function would call itself
  // without end.
  fill(static_cast<Result&>(result), o);
  result.count = o.count;
  result.retrieved = o.retrieved;
  result.deleted = o.deleted;
  result.skipped = o.skipped;
}

// Whether there is a server to ask; if not, `result` says so.
bool hasServer(const ServerOptions& server, Result& result) {
  // Runs before the session and window are made, so a call without a host has no effect beyond its
  // result.
  if (!server.host.empty()) return true;
  result.state = Result::Failed;
  result.detail = "no server given";
  return false;
}

// Starts the session with `begin` and pumps the loop until it is over, in
// the check-mail window when the options ask for it.
template <typename Begin>
RetrieveOutcome run(const ServerOptions& server, CallbackView& view,
                    pop3::RetrieveSession& session, Begin begin) {
  CheckWindow window(server, session);  // before the connection: a window that fails stops it
  std::unique_ptr<net::Transport> transport = net::makeTcpTransport();
  session.setLimits(sessionLimits());
  session.attach(transport.get());
  view.show(&window);
  {
    platform::StopSignals stops(platform::stopSignalList(), [&session](int s) { session.stop(s); });
    if (begin(requestFor(server))) engine::pumpUntil([&session] { return session.over(); });
  }
  view.show(nullptr);
  session.attach(nullptr);
  transport->close();
  RetrieveOutcome o = session.outcome();
  if (o.kind == RetrieveOutcome::Kind::Stopped && window.stopped() && o.signal == 0)
    o.detail = "stopped from the check-mail window";
  return o;
}

}  // namespace

RetrieveResult retrieveMail(const ServerOptions& server, const MessageKeeper& keeper) {
  RetrieveResult result;
  if (!hasServer(server, result)) return result;
  CallbackView view(server);
  pop3::RetrieveSession session(view);
  MessageKeeper keep;
  if (keeper) keep = std::cref(keeper);
  fill(result, run(server, view, session, [&](RetrieveRequest r) {
         return session.start(std::move(r), std::move(keep));
       }));
  return result;
}

RetrieveResult retrieveMail(const ServerOptions& server, const RetrieveOptions& options,
                            const InfoKeeper& keeper) {
  RetrieveResult result;
  if (!hasServer(server, result)) return result;
  CallbackView view(server);
  pop3::RetrieveSession session(view);
  pop3::RetrievePlan plan;
  plan.keep = options.keep;
  // The caller's own functions, called where they are (std::cref), not copied.
  if (options.choose) plan.choose = std::cref(options.choose);
  if (options.progress || server.window)
    plan.progress = [&options, &view](const RetrieveProgress& p) {
      if (view.window()) view.window()->bytes(p);
      if (options.progress) options.progress(p);
    };
  if (keeper) plan.keeper = std::cref(keeper);
  // The caller's sinks, made where they are (std::cref), not copied.
  if (options.sink) plan.sink = std::cref(options.sink);
  plan.element = options.element;
  fill(result, run(server, view, session, [&](RetrieveRequest r) {
         return session.start(std::move(r), std::move(plan));
       }));
  return result;
}

ListResult listMail(const ServerOptions& server, bool headers) {
  ListResult result;
  if (!hasServer(server, result)) return result;
  CallbackView view(server);
  pop3::RetrieveSession session(view);
  fill(result, run(server, view, session, [&](RetrieveRequest r) {
         return session.list(std::move(r), headers);
       }));
  // What was listed stands even when the session ended early.
  result.messages = session.listed();
  return result;
}

void setStopSignals(std::vector<int> signals) { platform::setStopSignalList(std::move(signals)); }

}  // namespace tavro
