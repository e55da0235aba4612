// tavro::submitMail: the submission session on a TCP transport, run on the
// calling thread's loop until it is over.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/driven_window.h"
#include "engine/mail_options.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "net/transport.h"
#include "platform/wire_text.h"
#include "smtp/frm_send.h"
#include "smtp/submit_session.h"
#include "tavro/limits.h"
#include "tavro/loop.h"
#include "tavro/mail.h"

namespace tavro {
namespace {

using smtp::SubmitOutcome;

// The sending window while ServerOptions::window asks for it.
using SendWindow = engine::DrivenWindow<smtp::FrmSend, smtp::SubmitSession>;

class CallbackView final : public smtp::SubmitView {
 public:
  explicit CallbackView(const ServerOptions& server) : server_(server) {}
  void show(SendWindow* window) { window_ = window; }
  void transcript(std::string_view line) override {
    if (window_) window_->transcript(line);
    if (server_.transcript) server_.transcript(line);
  }
  void status(std::string_view text) override {
    if (window_) window_->status(text);
    if (server_.status) server_.status(text);
  }
  void sending(size_t message, uint64_t sent, uint64_t total) override {
    if (server_.sending) server_.sending(message, sent, total);
  }
  void accepted(size_t message) override {
    if (server_.accepted) server_.accepted(message);
  }

 private:
  const ServerOptions& server_;
  SendWindow* window_ = nullptr;
};

// Gives the result one default entry per message although none was sent, so a caller can index it
// by message even on early failure: three mails give three entries.
SubmitResult failed(std::string detail, size_t messages) {
  SubmitResult r;
  r.state = Result::Failed;
  r.detail = std::move(detail);
  r.messages.resize(messages);
  return r;
}

// A message's file, read where the session asks: opened at its first read
// and closed once the session is done with it, so that a session of many
// files keeps one open at a time; the files of a session share one buffer.
class FileText final : public smtp::MessageText {
 public:
  // Throws when the file cannot be opened now.
  FileText(std::string path, std::string& buffer) : path_(std::move(path)), buffer_(buffer) {
    platform::InputFile check(path_);
  }
  std::string_view read(uint64_t offset, size_t max) override {
    if (!file_) file_.emplace(path_);
    if (buffer_.size() < max) buffer_.resize(max);
    return {buffer_.data(), file_->readAt(buffer_.data(), max, offset)};
  }
  void release() override { file_.reset(); }

 private:
  std::string path_;
  std::string& buffer_;
  std::optional<platform::InputFile> file_;
};

// Either submitMail; `wires`, when not empty, holds each message's data on
// the wire, which the session takes instead of making its own.
SubmitResult submit(const ServerOptions& server, std::span<const OutgoingMail> mails,
                    std::span<std::string> wires) {
  if (server.host.empty()) return failed("no server given", mails.size());
  if (platform::hasLineBreak(server.host) || server.host.find('\0') != std::string::npos)
    return failed("the server's name holds a line break", mails.size());
  if (mails.empty()) return failed("no message to send", mails.size());
  if (!server.user.empty() && server.secret.empty())
    return failed("a user was given without a password or token", mails.size());

  smtp::SubmitOptions options;
  options.host = server.host;
  options.port = effectivePort(server, true);
  options.security = effectiveSecurity(server, true);
  options.tls = engine::tlsOptions(server);
  options.user = server.user;
  options.secret = sasl::Secret(server.secret);
  options.token = server.token;
  options.mechanism = server.mechanism;
  options.helloName = server.helloName;

  // Every file is opened before anything is connected.
  std::string buffer;
  std::vector<std::unique_ptr<FileText>> files(mails.size());
  for (size_t i = 0; i < mails.size(); ++i) {
    if (mails[i].file.empty()) continue;
    if (!mails[i].message.empty())
      return failed("message " + std::to_string(i + 1) + " has both a text and a file",
                    mails.size());
    try {
      files[i] = std::make_unique<FileText>(mails[i].file, buffer);
    } catch (const std::exception& e) {
      return failed(e.what(), mails.size());
    }
  }
  std::vector<smtp::SubmitMail> envelopes;
  envelopes.reserve(mails.size());
  for (size_t i = 0; i < mails.size(); ++i) {
    const OutgoingMail& m = mails[i];
    std::string* wire = wires.empty() || files[i] ? nullptr : &wires[i];
    envelopes.push_back({m.from, m.recipients, wire ? std::string_view(*wire) : m.message, wire,
                         m.partial, files[i].get(), m.notify, m.ret, m.envid});
  }

  CallbackView view(server);
  std::unique_ptr<net::Transport> transport = net::makeTcpTransport();
  smtp::SubmitSession session(view);
  session.attach(transport.get());
  session.setLimits(sessionLimits());
  SendWindow window(server, session);
  view.show(&window);
  {
    platform::StopSignals stops(platform::stopSignalList(), [&session](int s) { session.stop(s); });
    session.start(std::move(options), envelopes);
    engine::pumpUntil([&session] { return session.over(); });
  }
  view.show(nullptr);

  const SubmitOutcome& o = session.outcome();
  SubmitResult result;
  result.state = o.kind;
  result.detail = o.detail;
  if (o.kind == SubmitOutcome::Kind::Stopped && window.stopped() && o.signal == 0)
    result.detail = "stopped from the sending window";
  result.command = o.command;
  result.tls = o.tls;
  result.signal = o.signal;
  result.waited = o.waited;
  result.messages = o.messages;
  return result;
}

}  // namespace

// The empty span makes each envelope carry a null wire, so the session prepares the data itself
// from the caller's messages.
SubmitResult submitMail(const ServerOptions& server, std::span<const OutgoingMail> mails) {
  return submit(server, mails, {});
}

SubmitResult submitMail(const ServerOptions& server, std::vector<OutgoingMail>&& mails) {
  std::vector<std::string> wires;
  wires.reserve(mails.size());
  for (OutgoingMail& m : mails)
    wires.push_back(m.file.empty() ? smtp::wireData(std::move(m.message)) : std::string());
  return submit(server, mails, wires);
}

}  // namespace tavro
