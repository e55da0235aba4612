// SMTP dialogues for scripted servers: the one the sending window must play,
// and a builder of a submission server's side, exchange by exchange.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/scripted_server.h"

namespace tavro::testing {

// The replies of a server that accepts everything, in order: the greeting,
// then the replies to HELO, MAIL FROM, RCPT TO, DATA and the message; and
// what the window ends the command after each with.
inline constexpr const char* kSmtpAccepted[] = {"220 smtp.test ready\r\n", "250 smtp.test\r\n",
                                                "250 sender ok\r\n",       "250 recipient ok\r\n",
                                                "354 go ahead\r\n",        "250 queued\r\n"};
inline constexpr const char* kSmtpCommandEnds[] = {"\r\n", "\r\n",      "\r\n",
                                                   "\r\n", "\r\n.\r\n", "QUIT \r\n\r\n"};

// The accepting server's first n steps (at most 6), each reply followed by
// the end of the command the window sends after it.
inline Script acceptingSmtpSteps(size_t n) {
  Script s;
  for (size_t k = 0; k < n && k < std::size(kSmtpAccepted); ++k)
    s.send(kSmtpAccepted[k]).expect(kSmtpCommandEnds[k]);
  return s;
}

// A server that accepts everything, one reply per command, up to QUIT.
inline Script acceptingSmtpServer() { return acceptingSmtpSteps(std::size(kSmtpAccepted)); }

// The same server as `tavro send` finds it on every route: EHLO in the place
// of HELO, then QUIT answered. The first n steps (at most 6) as above.
inline Script acceptingSubmissionSteps(size_t n) {
  Script s;
  for (size_t k = 0; k < n && k < std::size(kSmtpAccepted); ++k)
    s.send(kSmtpAccepted[k]).expect(k + 1 < std::size(kSmtpAccepted) ? kSmtpCommandEnds[k]
                                                                      : "QUIT\r\n");
  return s;
}
inline Script acceptingSubmissionServer() {
  return acceptingSubmissionSteps(std::size(kSmtpAccepted)).send("221 bye\r\n");
}

// Every byte the window sends for one message; `data` is the message as it
// goes on the wire (dot-stuffed).
inline std::string smtpWire(std::string_view host, std::string_view from, std::string_view to,
                            std::string_view data) {
  return std::string("HELO ").append(host) + "\r\nMAIL FROM: " + std::string(from) +
         "\r\nRCPT TO: <" + std::string(to) + ">\r\nDATA\r\n" + std::string(data) +
         "\r\n.\r\nQUIT \r\n\r\n";
}

// One exchange: what the client has sent by then (empty: nothing, as before
// the greeting), and the server's reply.
struct SmtpExchange {
  std::string expect, reply;
};

// A submission server's side of the dialogue, built from one that accepts a
// message, so that a table's row says only what differs. The steps, as
// accepted: the greeting of mx.test, EHLO c.test answered with the
// capabilities given, MAIL FROM:<ann@a.test>, RCPT TO:<bob@b.test>, DATA, the
// data of "Subject: hi / / .dot", QUIT. Exchanges added after a step go with
// it: a dialogue ended after a step has neither the steps behind it nor what
// was added after them, whatever the order of the calls.
class SmtpDialogue {
 public:
  enum Step { Greeting, Ehlo, Mail, Rcpt, Data, Message, Quit };

  explicit SmtpDialogue(const std::vector<std::string>& keywords = {}) {
    for (size_t k = 0; k < steps_.size(); ++k) steps_[k].exchange = accepted(static_cast<Step>(k));
    steps_[Ehlo].exchange.reply = ehloReply(keywords);
  }

  // A step's exchange in the accepting dialogue (EHLO's offers nothing).
  static SmtpExchange accepted(Step s) {
    switch (s) {
      case Greeting:
        return {"", "220 mx.test ready\r\n"};
      case Ehlo:
        return {"EHLO c.test\r\n", ehloReply({})};
      case Mail:
        return {"MAIL FROM:<ann@a.test>\r\n", "250 ok\r\n"};
      case Rcpt:
        return {"RCPT TO:<bob@b.test>\r\n", "250 ok\r\n"};
      case Data:
        return {"DATA\r\n", "354 go\r\n"};
      case Message:
        return {"Subject: hi\r\n\r\n..dot\r\n.\r\n", "250 queued\r\n"};
      case Quit:
        return {"QUIT\r\n", "221 bye\r\n"};
    }
    return {};
  }

  // mx.test's reply to EHLO offering the keywords, each on a line of its own.
  static std::string ehloReply(const std::vector<std::string>& keywords) {
    std::string r = keywords.empty() ? "250 mx.test\r\n" : "250-mx.test\r\n";
    for (size_t i = 0; i < keywords.size(); ++i)
      r += (i + 1 < keywords.size() ? "250-" : "250 ") + keywords[i] + "\r\n";
    return r;
  }

  // What the step waits for the client to have sent.
  SmtpDialogue& expect(Step s, std::string bytes) {
    steps_[s].exchange.expect = std::move(bytes);
    return *this;
  }
  // The step's reply instead of the accepting one (EHLO's: instead of the
  // capabilities).
  SmtpDialogue& reply(Step s, std::string bytes) {
    steps_[s].exchange.reply = std::move(bytes);
    return *this;
  }
  // Exchanges right after the step (after those added before).
  SmtpDialogue& after(Step s, std::vector<SmtpExchange> more) {
    for (SmtpExchange& e : more) steps_[s].after.push_back(std::move(e));
    return *this;
  }
  // The session ends after the step: the steps behind it are gone but QUIT.
  SmtpDialogue& quitAfter(Step s) {
    for (size_t k = s + 1; k < Quit; ++k) steps_[k].kept = false;
    return *this;
  }
  // The dialogue stops after the step, QUIT and all: the server closes or
  // keeps silent.
  SmtpDialogue& cutAfter(Step s) {
    for (size_t k = s + 1; k <= Quit; ++k) steps_[k].kept = false;
    return *this;
  }

  std::vector<SmtpExchange> exchanges() const {
    std::vector<SmtpExchange> out;
    for (size_t k = 0; k < steps_.size(); ++k) {
      const Part& p = steps_[k];
      if (!p.kept) continue;
      out.push_back(p.exchange);
      out.insert(out.end(), p.after.begin(), p.after.end());
    }
    return out;
  }

 private:
  struct Part {
    SmtpExchange exchange;
    std::vector<SmtpExchange> after;
    bool kept = true;
  };
  std::array<Part, Quit + 1> steps_;
};

}  // namespace tavro::testing
