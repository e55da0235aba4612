#include "sasl/exchange.h"

namespace tavro::sasl {
namespace {

constexpr std::string_view kShownSecret = "<secret>";

// The reply as an outcome holds it: its final line end left off.
std::string trimmed(std::string_view reply) {
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.remove_suffix(1);
  return std::string(reply);
}

bool alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

Exchange::Form Exchange::form(std::string_view reply) const {
  if (reply.starts_with(dialect_.continuation) &&
      (reply.size() == dialect_.continuation.size() ||
       !alnum(reply[dialect_.continuation.size()])))
    return Form::Continuation;
  if (reply.starts_with(dialect_.success)) return Form::Success;
  for (std::string_view refusal : dialect_.refusals)
    if (!refusal.empty() && reply.starts_with(refusal)) return Form::Refusal;
  return Form::Other;
}

Exchange::Step Exchange::send(std::string_view line, bool secret, std::string_view shownPrefix) {
  Step s;
  s.kind = Kind::Send;
  s.secret = secret;
  std::string bytes;
  bytes.reserve(shownPrefix.size() + line.size() + 2);
  bytes.append(shownPrefix).append(line).append("\r\n");
  s.line = Secret::adopt(bytes);
  if (secret) s.shownPrefix = std::string(shownPrefix);
  if (secret)
    s.shown = std::string(shownPrefix).append(kShownSecret).append("\r\n");
  else
    s.shown = std::string(s.line.view());
  return s;
}

Exchange::Step Exchange::start(std::string_view mechanism, const Credentials& credentials) {
  held_.reset();
  failed_ = cancelled_ = false;
  error_.clear();
  fault_ = Client::Fault::None;
  rounds_ = 0;
  Client::Step c = client_.start(mechanism, credentials);
  if (c.outcome == Client::Outcome::Failed) {
    Step s;
    s.kind = Kind::Failed;
    s.failure = Failure::Local;
    s.detail = std::move(c.error);
    return s;
  }
  const std::string head = "AUTH " + client_.mechanism();
  if (!c.response) return send(head, false);
  const std::string_view initial = c.response->empty() ? "=" : c.response->view();
  if (head.size() + 1 + initial.size() + 2 > dialect_.maxAuthLine) {
    held_ = std::move(c.response);
    return send(head, false);
  }
  return send(initial, true, head + " ");
}

Exchange::Step Exchange::cancel() {
  cancelled_ = true;
  return send("*", false);
}

Exchange::Step Exchange::reply(std::string_view reply) {
  const Form f = form(reply);
  // After "*" the server owes a refusal (RFC 4954 4, RFC 5034 4); whatever
  // else it says ends the exchange.
  if (cancelled_ && f != Form::Refusal) return mechanismFailed(reply, f);
  if (f == Form::Continuation) {
    if (++rounds_ > dialect_.maxRounds) {
      Step s;
      s.kind = Kind::Failed;
      s.failure = Failure::TooManyRounds;
      s.detail = "the server's login went on past " + std::to_string(dialect_.maxRounds) +
                 " challenges";
      return s;
    }
    if (held_) {
      Secret response = std::move(*held_);
      held_.reset();
      return send(response.empty() ? std::string_view("=") : response.view(), true);
    }
    if (failed_) return cancel();
    std::string_view challenge = reply.substr(std::min(reply.size(), dialect_.continuation.size() + 1));
    challenge = challenge.substr(0, challenge.find_first_of("\r\n"));
    Client::Step c = client_.step(challenge);
    if (c.outcome == Client::Outcome::Failed) {
      failed_ = true;
      error_ = std::move(c.error);
      fault_ = c.fault;
      if (!c.response) return cancel();
    }
    return send(c.response ? c.response->view() : std::string_view(), true);
  }
  if (failed_) return mechanismFailed(reply, f);
  if (f == Form::Success) {
    Client::Step c = client_.accepted();
    if (c.outcome != Client::Outcome::Done) {
      failed_ = true;
      error_ = std::move(c.error);
      fault_ = c.fault;
      return mechanismFailed(reply, f);
    }
    Step s;
    s.kind = Kind::LoggedIn;
    return s;
  }
  Step s;
  s.kind = Kind::Failed;
  if (f == Form::Refusal || dialect_.otherRefuses) {
    s.failure = Failure::Refused;
    s.reply = trimmed(reply);
  } else {
    s.failure = Failure::Protocol;
    s.detail = "the server's answer to AUTH is none: " + trimmed(reply);
  }
  return s;
}

Exchange::Step Exchange::mechanismFailed(std::string_view reply, Form f) {
  Step s;
  s.kind = Kind::Failed;
  s.fault = fault_;
  if (fault_ == Client::Fault::Unproven || fault_ == Client::Fault::Protocol) {
    s.failure = fault_ == Client::Fault::Unproven ? Failure::Unproven : Failure::Protocol;
    s.detail = error_;
  } else if (f == Form::Refusal) {
    s.failure = Failure::Refused;
    s.reply = trimmed(reply);
    s.error = error_;
  } else {
    s.failure = Failure::Protocol;
    s.detail = "the server went on with a login that was " +
               std::string(cancelled_ ? "cancelled" : "given up") + ": " + trimmed(reply);
  }
  return s;
}

}  // namespace tavro::sasl
