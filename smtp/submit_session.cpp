#include "smtp/submit_session.h"

#include <algorithm>
#include <exception>

#include "platform/wire_text.h"
#include "session/admission.h"
#include "session/upgrade.h"
#include "smtp/message_data.h"

namespace tavro::smtp {
namespace {

using Kind = SubmitOutcome::Kind;

// The reply's code, or 0 when it does not begin with three digits.
int replyCode(std::string_view reply) {
  // A short or malformed reply gives 0, which matches no accepted code, so the callers that check
  // a code treat it as a refusal. For "250-SIZE" the loop makes 2, 25, 250 and ignores the rest.
  if (reply.size() < 3) return 0;
  int code = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (reply[i] < '0' || reply[i] > '9') return 0;
    code = code * 10 + (reply[i] - '0');
  }
  return code;
}

// A 3xx reply is not positive here: a 354 to MAIL or RCPT counts as a refusal, while 251 to RCPT
// is accepted.
bool positive(int code) { return code >= 200 && code < 300; }

// The reply as a result holds it: its final line end left off.
std::string trimmed(std::string_view reply) {
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.remove_suffix(1);
  return std::string(reply);
}

// The cast matters where char is signed: the byte 0xC3 would be negative there and never reach
// 0x80.
bool hasEightBit(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// A value that would end a command line early, or an address that would end
// its angle brackets early: either lets the caller's text become commands.
bool breaksLine(std::string_view value, bool address) {
  // The lengths are given because the literals contain a NUL; a view built without them would stop
  // there and lose the NUL and the brackets.
  return value.find_first_of(address ? std::string_view("\r\n\0<>", 5)
                                     : std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Turns an index from zero into a count from one: n = 0 with of = 3 gives "1 of 3".
std::string countText(size_t n, size_t of) {
  return std::to_string(n + 1) + " of " + std::to_string(of);
}

}  // namespace

// Gives the same bytes as submitData but works inside the message's own buffer when its capacity
// suffices, so a large message need not exist twice. It first counts the growth, then spreads the
// text out from the back.
std::string wireData(std::string&& message) {
  std::string text = std::move(message);  // freed here whatever happens
  if (text.ends_with("\r\n"))
    text.resize(text.size() - 2);
  else if (text.ends_with('\n') || text.ends_with('\r'))
    text.pop_back();
  // A position starts a line after an LF, or after a CR that no LF follows.
  const size_t n = text.size();
  auto lineStart = [&text](size_t i) {
    return i == 0 || text[i - 1] == '\n' || (text[i - 1] == '\r' && text[i] != '\n');
  };
  // What messageData adds: a CR or an LF for each bare LF or CR, a stop for
  // each line that begins with one.
  size_t extra = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    // Each test adds 0 or 1. The halves of a CR LF pair add nothing, a lone CR or LF adds one.
    // "a\n.b" has n = 4 and extra = 2 (one CR, one stop), so size is 4 + 2 + 5 = 11.
    if (c == '\n')
      extra += i == 0 || text[i - 1] != '\r';
    else if (c == '\r')
      extra += i + 1 == n || text[i + 1] != '\n';
    else if (c == '.')
      extra += lineStart(i);
  }
  static constexpr std::string_view kEnd = "\r\n.\r\n";
  const size_t size = n + extra + kEnd.size();
  // The last line end is already gone, so this must be messageData: submitData would take off a
  // second one and lose an empty last line.
  if (size > text.capacity()) return messageData(text);
  // Within the capacity, so this does not reallocate.
  text.resize(size);
  // The end mark starts at n + extra, which is never below n, so it covers no byte still to be
  // read.
  std::copy(kEnd.begin(), kEnd.end(), text.end() - static_cast<ptrdiff_t>(kEnd.size()));
  // Filled from the back: the data of the text before any byte is at least
  // as long as that text, so each byte is read before its place is written,
  // and once the two lengths meet the rest is in place already.
  for (size_t i = n, w = n + extra; w > i;) {
    // With "a\n.b", i starts at 4 and w at 6: "b" goes to 5, the stop and its double to 4 and 3,
    // LF and CR to 2 and 1. Then w and i are both 1 and "a" already stands in its place.
    const char c = text[--i];
    if (c == '\n' || c == '\r') {
      // Steps over the CR of a pair, so that the pair is written as one line break and not two.
      if (c == '\n' && i > 0 && text[i - 1] == '\r') --i;
      text[--w] = '\n';
      text[--w] = '\r';
      continue;
    }
    const bool stuffed = c == '.' && lineStart(i);
    text[--w] = c;
    if (stuffed) text[--w] = '.';
  }
  return text;
}

class SubmitSession::ViewText final : public MessageText {
 public:
  std::string_view text;
  std::string_view read(uint64_t offset, size_t max) override {
    return offset >= text.size() ? std::string_view() : text.substr(offset, max);
  }
};

SubmitSession::SubmitSession(SubmitView& view)
    : view_(view), clock_([this](std::string detail) { onExpired(std::move(detail)); }) {}

SubmitSession::~SubmitSession() { detach(); }

void SubmitSession::setTimers(platform::Timers* timers) {
  greeting_.setTimers(timers);
  clock_.setTimers(timers);
}

void SubmitSession::enter(Phase next) {
  phase_ = next;
  switch (next) {
    case Phase::Connecting:
      return clock_.enter(session::Stage::connecting());
    case Phase::Upgrading:
      return clock_.enter(session::Stage::awaiting("the TLS handshake"));
    case Phase::Quitting:
      return clock_.enter(session::Stage::awaiting("the reply to QUIT"));
    case Phase::Over:
      greeting_.stop();
      return clock_.enter(session::Stage::stopped());
    case Phase::Idle:
    case Phase::Dialogue:
      // Each command names the reply it waits for.
      return;
  }
}

void SubmitSession::start(SubmitOptions options, std::span<const SubmitMail> mails) {
  options_ = std::move(options);
  if (options_.security == Security::Default) options_.security = Security::StartTls;
  mails_ = mails;
  enter(Phase::Idle);
  outcome_ = {};
  outcome_.kind = Kind::Running;
  outcome_.messages.assign(mails.size(), {});
  pending_.clear();
  upgraded_ = false;
  nextFrom_ = 0;
  dataSize_.assign(mails.size(), 0);
  eightBit_.assign(mails.size(), false);
  data_.clear();
  streaming_.reset();
  auto refuse = [this](std::string detail) { end(Kind::Failed, std::move(detail), false); };
  if (!transport_) return refuse("no transport to connect with");
  if (breaksLine(options_.helloName, false))
    return refuse("the name for EHLO holds a line break or a NUL");
  if (breaksLine(options_.user, false) || breaksLine(options_.mechanism, false))
    return refuse("the user name or the mechanism holds a line break or a NUL");
  for (size_t m = 0; m < mails.size(); ++m) {
    const std::string which = "message " + countText(m, mails.size());
    if (breaksLine(mails[m].from, true))
      return refuse("the address of the sender of " + which +
                    " holds a line break, a NUL or an angle bracket");
    if (mails[m].recipients.empty()) return refuse(which + " has no recipient");
    for (const std::string& r : mails[m].recipients)
      if (r.empty() || breaksLine(r, true))
        return refuse("the address of a recipient of " + which +
                      " is empty or holds a line break, a NUL or an angle bracket");
  }
  try {
    view_.status("Connecting to " + options_.host);
    transport_->close();
    framer_.reset();
    enter(Phase::Connecting);
    if (options_.security == Security::Tls)
      transport_->connectTls(options_.host, options_.port, options_.tls);
    else
      transport_->connect(options_.host, options_.port);
  } catch (const std::exception& e) {
    end(Kind::Failed, e.what(), false);
  }
}

void SubmitSession::onConnected() {
  if (phase_ != Phase::Connecting) return;
  framer_.reset();
  handed_ = written_ = 0;
  outgoing_.clear();
  enter(Phase::Dialogue);
  pending_.push_back({Cmd::Greeting});
  if (options_.security == Security::Tls) return;
  greeting_.start(limits_, [this](std::string detail) {
    if (phase_ != Phase::Dialogue) return;
    outcome_.waited = SessionEnd::Waited::Greeting;
    end(Kind::TimedOut, std::move(detail), false);
  });
}

void SubmitSession::onSecured() {
  if (phase_ != Phase::Upgrading) return;
  upgraded_ = true;
  framer_.reset();
  caps_ = {};
  enter(Phase::Dialogue);
  sendEhlo();
}

void SubmitSession::onReceived(std::string_view bytes) {
  clock_.bytesArrived(bytes.size());
  if (!bytes.empty()) greeting_.heard();
  if (phase_ != Phase::Dialogue && phase_ != Phase::Quitting) return;
  framer_.append(bytes);
  while (phase_ == Phase::Dialogue || phase_ == Phase::Quitting) {
    std::optional<std::string> reply = framer_.next();
    if (!reply) break;
    onReply(std::move(*reply));
  }
  if ((phase_ == Phase::Dialogue || phase_ == Phase::Quitting) &&
      framer_.breach() != ReplyFramer::Breach::None) {
    if (phase_ == Phase::Quitting) return endNow();
    end(Kind::LimitExceeded, std::string(ReplyFramer::describe(framer_.breach())), true);
  }
}

void SubmitSession::onReply(std::string reply) {
  for (size_t from = 0; from < reply.size();) {
    const size_t nl = reply.find('\n', from);
    const size_t to = nl == std::string::npos ? reply.size() : nl + 1;
    view_.transcript(std::string_view(reply).substr(from, to - from));
    from = to;
  }
  if (pending_.empty()) {
    if (phase_ == Phase::Quitting) return endNow();
    return end(Kind::ProtocolError, "the server sent a reply to nothing: " + trimmed(reply), true);
  }
  const Pending p = pending_.front();
  pending_.pop_front();
  if (phase_ == Phase::Quitting) {
    // Replies to what went out before QUIT no longer change anything.
    if (p.cmd == Cmd::Quit) endNow();
    return;
  }
  if (replyCode(reply) == 421)
    return end(Kind::ConnectionLost, "the server is closing the connection: " + trimmed(reply),
               false);
  switch (p.cmd) {
    case Cmd::Greeting:
      return onGreeting(reply);
    case Cmd::Ehlo:
      return onEhlo(reply, false);
    case Cmd::Helo:
      return onEhlo(reply, true);
    case Cmd::StartTls:
      return onStartTls(reply);
    case Cmd::Auth:
      return onAuth(reply);
    case Cmd::Mail:
      return onMail(p, reply);
    case Cmd::Rcpt:
      return onRcpt(p, reply);
    case Cmd::Data:
      return onData(p, reply);
    case Cmd::Message:
      return onMessage(p, reply);
    case Cmd::Rset:
      return afterMessage();
    case Cmd::Quit:
      return endNow();
  }
}

// The pending entry is added before the bytes go out, so a reply can never find the queue without
// it. A non-empty shown replaces the line in the transcript.
void SubmitSession::command(std::string line, Pending pending, std::string_view shown) {
  line.append("\r\n");
  view_.transcript(shown.empty() ? std::string_view(line) : shown);
  pending_.push_back(pending);
  put(line);
}

void SubmitSession::put(std::string_view bytes) {
  transport_->send(bytes);
  handed_ += bytes.size();
}

void SubmitSession::put(std::string&& bytes) {
  // Read before the move, after which the string's size is unspecified.
  const size_t n = bytes.size();
  transport_->send(std::move(bytes));
  handed_ += n;
}

void SubmitSession::onWrote(size_t bytes) {
  if (phase_ == Phase::Over || phase_ == Phase::Idle) return;
  written_ += bytes;
  tellSending();
  pumpData();
}

// Turns the running total of written bytes into progress per message. One write may finish a
// message and reach into the next, hence the loop; it stops at the first message that is not fully
// out.
void SubmitSession::tellSending() {
  while (!outgoing_.empty() && phase_ != Phase::Over) {
    Outgoing& o = outgoing_.front();
    // With start 500, size 1000 and 800 bytes written, done is 300. The comparison comes first
    // because the subtraction is unsigned and would wrap while only earlier bytes are out.
    const uint64_t done = written_ > o.start ? std::min(written_ - o.start, o.size) : 0;
    if (done < o.size && done <= o.told) return;
    const Outgoing now = o;
    if (done == o.size)
      outgoing_.pop_front();
    else
      o.told = done;
    // The view may stop the session, which clears the queue.
    view_.sending(now.msg, done, now.size);
    if (done < now.size) return;
  }
}

void SubmitSession::sendEhlo() {
  std::string name = options_.helloName.empty() ? transport_->localHostName() : options_.helloName;
  // start has checked a name from the options, so this catches one that comes from the machine.
  if (breaksLine(name, false))
    return end(Kind::Failed, "this machine's name holds a line break or a NUL", true);
  clock_.awaitingReply("the reply to EHLO");
  command("EHLO " + name, {Cmd::Ehlo});
}

void SubmitSession::onGreeting(const std::string& reply) {
  if (replyCode(reply) != 220) return end(Kind::Refused, trimmed(reply), true);
  sendEhlo();
}

void SubmitSession::onEhlo(const std::string& reply, bool helo) {
  const int code = replyCode(reply);
  if (!helo && (code == 500 || code == 502)) {
    std::string name =
        options_.helloName.empty() ? transport_->localHostName() : options_.helloName;
    clock_.awaitingReply("the reply to HELO");
    return command("HELO " + name, {Cmd::Helo});
  }
  if (code != 250) return end(Kind::Refused, trimmed(reply), true, helo ? "HELO" : "EHLO");
  caps_ = helo ? Capabilities{} : parseEhlo(reply);
  if (options_.security == Security::StartTls && !upgraded_) {
    if (!caps_.startTls)
      return endTls(TlsProblem::NotOffered, "the server does not offer STARTTLS");
    clock_.awaitingReply("the reply to STARTTLS");
    return command("STARTTLS", {Cmd::StartTls});
  }
  if (!options_.user.empty()) return beginLogin();
  startMessages();
}

void SubmitSession::onStartTls(const std::string& reply) {
  if (replyCode(reply) != 220)
    return endTls(TlsProblem::Refused, "the server refused STARTTLS: " + trimmed(reply));
  if (auto refusal = session::refuseUpgrade(framer_.empty() ? 0 : 1))
    return endTls(refusal->failure, std::string(refusal->detail));
  try {
    view_.status("Securing the connection");
    enter(Phase::Upgrading);
    transport_->startTls(options_.tls);
  } catch (const std::exception& e) {
    end(Kind::Failed, e.what(), false);
  }
}

void SubmitSession::beginLogin() {
  if (!transport_->secure() && options_.security != Security::None)
    return end(Kind::LoginUnavailable, "the connection is not encrypted", true);
  if (caps_.auth.empty())
    return end(Kind::LoginUnavailable, "the server offers no login (AUTH)", true);
  const sasl::Credentials creds =
      options_.token ? sasl::Credentials::token(options_.user, options_.secret.view())
                     : sasl::Credentials::password(options_.user, options_.secret.view());
  std::string mechanism;
  if (!options_.mechanism.empty()) {
    auto offered = std::find_if(caps_.auth.begin(), caps_.auth.end(), [&](const std::string& m) {
      return platform::equalsIgnoringCase(m, options_.mechanism);
    });
    if (offered == caps_.auth.end())
      return end(Kind::LoginUnavailable,
                 "the server does not offer the login " + options_.mechanism, true);
    mechanism = *offered;
  } else {
    std::optional<std::string> chosen = sasl::Client::choose(caps_.auth, creds);
    if (!chosen) {
      std::string offered;
      for (const std::string& m : caps_.auth) offered += " " + m;
      return end(Kind::LoginUnavailable,
                 "no login in common with the server, which offers" + offered, true);
    }
    mechanism = *chosen;
  }
  view_.status("Logging in");
  sasl::Exchange::Step s = auth_.start(mechanism, creds);
  if (s.kind == sasl::Exchange::Kind::Failed) return end(Kind::Failed, s.detail, true);
  clock_.awaitingReply("the reply to AUTH");
  sendAuth(s);
}

void SubmitSession::sendAuth(const sasl::Exchange::Step& step) {
  view_.transcript(step.shown);
  pending_.push_back({Cmd::Auth});
  put(step.line.view());
}

void SubmitSession::onAuth(const std::string& reply) {
  using X = sasl::Exchange;
  X::Step s = auth_.reply(reply);
  switch (s.kind) {
    case X::Kind::Send:
      clock_.awaitingReply("the reply to the login");
      return sendAuth(s);
    case X::Kind::LoggedIn:
      return startMessages();
    case X::Kind::Failed:
      break;
  }
  switch (s.failure) {
    case X::Failure::TooManyRounds:
      return end(Kind::LimitExceeded, s.detail, true, "AUTH");
    case X::Failure::Unproven:
      return end(Kind::ServerUnproven, s.detail, true, "AUTH");
    case X::Failure::None:
    case X::Failure::Local:
    case X::Failure::Protocol:
      return end(Kind::ProtocolError, s.detail, true, "AUTH");
    case X::Failure::Refused:
      break;
  }
  // The mechanism had given up on this side: a refusal of the server's own
  // says more than the mechanism's words only when it refused inside them.
  if (!s.error.empty() && s.fault != sasl::Client::Fault::Refused)
    return end(Kind::Failed, s.error, true, "AUTH");
  if (!s.error.empty())
    return end(Kind::LoginDenied, s.reply + " (" + s.error + ")", true, "AUTH");
  if (replyCode(reply) >= 400 && replyCode(reply) < 500)
    return end(Kind::LoginDenied, "the login failed for now: " + s.reply, true, "AUTH");
  end(Kind::LoginDenied, s.reply, true, "AUTH");
}

void SubmitSession::startMessages() {
  if (std::optional<size_t> m = nextMail()) return sendEnvelope(*m);
  finish();
}

std::optional<size_t> SubmitSession::nextMail() {
  for (; nextFrom_ < mails_.size(); ++nextFrom_) {
    const size_t m = nextFrom_;
    const SubmitMail& mail = mails_[m];
    SubmitOutcome::Message& result = outcome_.messages[m];
    bool wide = hasEightBit(mail.from);
    for (const std::string& r : mail.recipients) wide = wide || hasEightBit(r);
    if (wide && !caps_.smtpUtf8) {
      result.command = "MAIL";
      result.reply = "an address beyond ASCII needs SMTPUTF8, which the server does not offer";
      continue;
    }
    if (mail.wire) {
      dataSize_[m] = mail.wire->size();
      eightBit_[m] = hasEightBit(*mail.wire);
    } else {
      // Read once through for the size of the data that SIZE needs before
      // MAIL; stuffed without being kept.
      MessageText& text = textOf(m);
      DataStuffer counter;
      uint64_t size = 0, offset = 0;
      bool eight = false;
      try {
        for (std::string_view piece; !(piece = text.read(offset, kDataPiece)).empty();) {
          offset += piece.size();
          size += counter.count(piece);
          eight = eight || hasEightBit(piece);
        }
      } catch (const std::exception& e) {
        text.release();
        end(Kind::Failed, e.what(), true);
        return std::nullopt;
      }
      dataSize_[m] = size + counter.finishCount();
      eightBit_[m] = eight;
    }
    const uint64_t dataSize = dataSize_[m];
    if (auto refused = session::SizeAdmission::serverRefuses(dataSize, caps_.size.value_or(0))) {
      result.command = "SIZE";
      result.reply = std::move(*refused);
      if (mail.text) mail.text->release();
      continue;
    }
    ++nextFrom_;
    return m;
  }
  return std::nullopt;
}

namespace {

// A DSN keyword list as it may go on the wire: letters and commas only.
bool dsnWords(std::string_view v) {
  return !v.empty() && v.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ,") ==
                           std::string_view::npos;
}

// ENVID's xtext (RFC 3461): printable ASCII but "+" and "=" as is, the rest +HH.
std::string xtext(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (c >= 33 && c <= 126 && c != '+' && c != '=') {
      out += static_cast<char>(c);
    } else {
      out += '+';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string SubmitSession::rcptLine(size_t m, size_t r) const {
  const SubmitMail& mail = mails_[m];
  std::string line = "RCPT TO:<" + mail.recipients[r] + ">";
  if (caps_.has("DSN") && dsnWords(mail.notify)) line.append(" NOTIFY=").append(mail.notify);
  return line;
}

void SubmitSession::sendEnvelope(size_t m) {
  const SubmitMail& mail = mails_[m];
  view_.status("Sending message " + countText(m, mails_.size()));
  std::string line = "MAIL FROM:<" + std::string(mail.from) + ">";
  if (caps_.has("SIZE"))
    line += " SIZE=" + std::to_string(dataSize_[m]);
  if (caps_.eightBitMime && eightBit_[m]) line += " BODY=8BITMIME";
  bool wide = hasEightBit(mail.from);
  for (const std::string& r : mail.recipients) wide = wide || hasEightBit(r);
  if (wide) line += " SMTPUTF8";
  if (caps_.has("DSN")) {
    if (dsnWords(mail.ret)) line.append(" RET=").append(mail.ret);
    if (!mail.envid.empty()) line += " ENVID=" + xtext(mail.envid);
  }
  envLeft_ = 1 + mail.recipients.size();
  envRefused_ = mailRefused_ = false;
  envAccepted_ = 0;
  clock_.awaitingReply("the reply to MAIL FROM");
  if (!caps_.pipelining) return command(std::move(line), {Cmd::Mail, m});
  // One write for the whole envelope; the transcript still gets a line each.
  line += "\r\n";
  view_.transcript(line);
  pending_.push_back({Cmd::Mail, m});
  for (size_t r = 0; r < mail.recipients.size(); ++r) {
    const size_t at = line.size();
    line.append(rcptLine(m, r)).append("\r\n");
    view_.transcript(std::string_view(line).substr(at));
    pending_.push_back({Cmd::Rcpt, m, r});
  }
  put(std::move(line));
}

void SubmitSession::sendRcpt(size_t m, size_t r) {
  clock_.awaitingReply("the reply to RCPT TO");
  command(rcptLine(m, r), {Cmd::Rcpt, m, r});
}

void SubmitSession::onMail(const Pending& p, const std::string& reply) {
  const int code = replyCode(reply);
  SubmitOutcome::Message& result = outcome_.messages[p.msg];
  if (!positive(code)) {
    result.command = "MAIL";
    result.reply = trimmed(reply);
    envRefused_ = mailRefused_ = true;
    // Nothing will be sent without a login: the other messages would only
    // be refused the same way.
    if (code == 530 && options_.user.empty())
      return end(Kind::Refused, result.reply, true, "MAIL");
  }
  --envLeft_;
  if (!caps_.pipelining) {
    if (!positive(code)) envLeft_ = 0;
    else return sendRcpt(p.msg, 0);
  }
  if (envLeft_ == 0) envelopeDone(p.msg);
}

void SubmitSession::onRcpt(const Pending& p, const std::string& reply) {
  SubmitOutcome::Message& result = outcome_.messages[p.msg];
  if (!positive(replyCode(reply))) {
    result.refusedRecipients.push_back(mails_[p.msg].recipients[p.rcpt]);
    result.recipientReplies.push_back(trimmed(reply));
    if (result.command.empty()) {
      result.command = "RCPT";
      result.reply = trimmed(reply);
    }
    envRefused_ = true;
  } else {
    ++envAccepted_;
  }
  --envLeft_;
  if (!caps_.pipelining && p.rcpt + 1 < mails_[p.msg].recipients.size())
    return sendRcpt(p.msg, p.rcpt + 1);
  if (envLeft_ == 0) envelopeDone(p.msg);
}

void SubmitSession::envelopeDone(size_t m) {
  const bool someWillDo = mails_[m].partial && !mailRefused_ && envAccepted_ > 0;
  if (envRefused_ && !someWillDo) {
    clock_.awaitingReply("the reply to RSET");
    return command("RSET", {Cmd::Rset, m});
  }
  clock_.awaitingReply("the reply to DATA");
  command("DATA", {Cmd::Data, m});
}

void SubmitSession::onData(const Pending& p, const std::string& reply) {
  SubmitOutcome::Message& result = outcome_.messages[p.msg];
  if (replyCode(reply) != 354) {
    result.command = "DATA";
    result.reply = trimmed(reply);
    clock_.awaitingReply("the reply to RSET");
    return command("RSET", {Cmd::Rset, p.msg});
  }
  const SubmitMail& mail = mails_[p.msg];
  pending_.push_back({Cmd::Message, p.msg});
  clock_.awaitingReply("the reply to the message");
  const Outgoing out{p.msg, handed_, dataSize_[p.msg], 0};
  outgoing_.push_back(out);
  if (mail.wire) {
    data_ = std::move(*mail.wire);
    put(std::move(data_));
    data_ = std::string();
    view_.sending(p.msg, 0, out.size);
    if (phase_ == Phase::Over) return;  // the view stopped it
    return dataHanded(p.msg);
  }
  streaming_.emplace(p.msg);
  view_.sending(p.msg, 0, out.size);
  if (phase_ == Phase::Over) return;  // the view stopped it
  pumpData();
}

MessageText& SubmitSession::textOf(size_t m) {
  if (mails_[m].text) return *mails_[m].text;
  if (!viewText_) viewText_ = std::make_unique<ViewText>();
  viewText_->text = mails_[m].message;
  return *viewText_;
}

void SubmitSession::pumpData() {
  while (streaming_ && phase_ == Phase::Dialogue && handed_ - written_ < kDataAhead) {
    Streaming& s = *streaming_;
    const size_t m = s.msg;
    const uint64_t size = dataSize_[m];
    MessageText& text = textOf(m);
    std::string piece;
    bool last = false;
    try {
      const std::string_view in = text.read(s.offset, kDataPiece);
      piece.reserve(in.size() + in.size() / 16 + DataStuffer::kEnd.size());
      s.stuffer.add(in, piece);
      s.offset += in.size();
      // A short piece may be the last: the end of the data then goes with
      // it, in one write.
      last = in.empty() || (in.size() < kDataPiece && text.read(s.offset, kDataPiece).empty());
    } catch (const std::exception& e) {
      text.release();
      return end(Kind::Failed, e.what(), false);
    }
    if (last) {
      s.stuffer.finish(piece);
      text.release();
    }
    s.made += piece.size();
    if (s.made > size || (last && s.made != size))
      return end(Kind::Failed,
                 "message " + countText(m, mails_.size()) +
                     " changed while it was sent: it was not finished",
                 false);
    put(std::move(piece));
    if (last) {
      streaming_.reset();
      return dataHanded(m);
    }
  }
}

void SubmitSession::dataHanded(size_t m) {
  (void)m;
  // The end of the data ends the transaction whatever its reply, so the next
  // envelope may follow it at once.
  envelopeQueued_ = false;
  if (caps_.pipelining) {
    if (std::optional<size_t> next = nextMail()) {
      envelopeQueued_ = true;
      sendEnvelope(*next);
    }
  }
}

void SubmitSession::onMessage(const Pending& p, const std::string& reply) {
  SubmitOutcome::Message& result = outcome_.messages[p.msg];
  result.reply = trimmed(reply);
  if (streaming_) {
    // The server cannot have read the end of the data, which has not gone
    // out: the two sides no longer agree where the dialogue is.
    result.command = "DATA";
    return end(Kind::ProtocolError,
               "the server answered before the end of the message's data: " + result.reply,
               false, "DATA");
  }
  // 250 is the only reply that says the data was taken; any other, even a
  // 221 from a server going away, leaves the message unsent.
  if (replyCode(reply) == 250) {
    result.sent = true;
    view_.accepted(p.msg);
  } else {
    result.command = "DATA";
  }
  // Any reply to the data comes after all of it: whatever the transport has
  // yet to tell of it is out. The count of what it tells stays its own, for
  // the data behind.
  if (!outgoing_.empty() && outgoing_.front().msg == p.msg) {
    const Outgoing o = outgoing_.front();
    outgoing_.pop_front();
    view_.sending(o.msg, o.size, o.size);
    if (phase_ == Phase::Over) return;  // the view stopped it
  }
  if (envelopeQueued_) {
    envelopeQueued_ = false;
    return;
  }
  afterMessage();
}

void SubmitSession::afterMessage() {
  if (std::optional<size_t> m = nextMail()) return sendEnvelope(*m);
  finish();
}

void SubmitSession::finish() {
  if (phase_ != Phase::Dialogue) return;  // a message's text could not be read
  // A message sent to some of its recipients only is not all done either.
  const auto refused = std::find_if(
      outcome_.messages.begin(), outcome_.messages.end(),
      [](const SubmitOutcome::Message& m) { return !m.sent || !m.refusedRecipients.empty(); });
  if (refused == outcome_.messages.end()) {
    outcome_.kind = Kind::Done;
  } else {
    const size_t n = static_cast<size_t>(refused - outcome_.messages.begin());
    outcome_.kind = Kind::Refused;
    outcome_.command = refused->command;
    outcome_.detail = "message " + countText(n, mails_.size()) +
                      (refused->sent ? " was refused by some recipients: " +
                                           refused->recipientReplies.front()
                                     : " was refused: " + refused->reply);
  }
  quit();
}

void SubmitSession::quit() {
  view_.status("Closing the connection");
  try {
    enter(Phase::Quitting);
    command("QUIT", {Cmd::Quit});
  } catch (const std::exception&) {
    endNow();
  }
}

void SubmitSession::end(Kind kind, std::string detail, bool sayQuit, std::string cmd) {
  if (phase_ == Phase::Over) return;
  outcome_.kind = kind;
  outcome_.detail = std::move(detail);
  outcome_.command = std::move(cmd);
  if (sayQuit && transport_ && transport_->state() == net::Transport::State::Connected)
    return quit();
  endNow();
}

void SubmitSession::endTls(TlsProblem why, std::string detail) {
  outcome_.tls = why;
  // A refused or missing STARTTLS leaves a plain connection on which QUIT
  // says nothing; after bytes slipped in, the connection is not to be used.
  end(Kind::TlsFailed, std::move(detail),
      why == TlsProblem::NotOffered || why == TlsProblem::Refused);
}

void SubmitSession::onTransportFailed(const std::string& description) {
  if (phase_ == Phase::Over || phase_ == Phase::Idle) return;
  if (phase_ == Phase::Quitting) return endNow();
  const TlsProblem tls = transport_->tlsFailure();
  if (tls != TlsProblem::None) {
    outcome_.tls = tls;
    return end(Kind::TlsFailed, description, false);
  }
  end(Kind::ConnectionLost, description, false);
}

void SubmitSession::onClosedByPeer() {
  if (phase_ == Phase::Over || phase_ == Phase::Idle) return;
  if (phase_ == Phase::Quitting) return endNow();
  end(Kind::ConnectionLost, "the server closed the connection", false);
}

void SubmitSession::onExpired(std::string detail) {
  if (phase_ == Phase::Over) return;
  if (phase_ == Phase::Quitting) return endNow();
  outcome_.waited = greeting_.silent() ? SessionEnd::Waited::Greeting : SessionEnd::Waited::Reply;
  end(Kind::TimedOut, greeting_.expired(std::move(detail)), false);
}

// Ends at once without a QUIT and writes the outcome directly. Verdicts already recorded for
// single messages are kept.
void SubmitSession::stop(int signal) {
  if (phase_ == Phase::Over || phase_ == Phase::Idle) return;
  // With QUIT out every message has its verdict: that outcome stands.
  if (phase_ == Phase::Quitting) return endNow();
  outcome_.kind = Kind::Stopped;
  outcome_.signal = signal;
  outcome_.detail = "stopped by signal " + std::to_string(signal);
  outcome_.command.clear();
  endNow();
}

void SubmitSession::endNow() {
  enter(Phase::Over);
  pending_.clear();
  outgoing_.clear();
  auth_.release();
  data_ = std::string();
  streaming_.reset();
  if (transport_) transport_->close();
  framer_.reset();
}

}  // namespace tavro::smtp
