// POP3 dialogues for scripted servers: the server's side of a retrieval as
// `tavro check` and `tavro list` play it in clear (--security none: CAPA,
// USER and PASS, CAPA again, STAT, LIST and UIDL, then the messages), built
// from one that accepts everything, so that a table's row says only what
// differs.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scripted_server.h"

namespace tavro::testing {

// One exchange: the command the client sends (empty: nothing, as before the
// greeting), and the server's reply.
struct Pop3Exchange {
  std::string expect, reply;
};

// The accepting dialogue: the greeting of pop.test, CAPA refused (so one
// command at a time), USER ann and PASS secret accepted, CAPA refused again,
// then the mailbox given (none: empty): STAT, LIST and UIDL ("u1", "u2", ...),
// and RETR 1 with message 1. The messages are retrieved from 1 up: after
// Retr comes RETR 2 for a second message, which a caller adds.
class Pop3Dialogue {
 public:
  enum Step { Greeting, Capa, User, Pass, CapaAgain, Stat, List, Uidl, Retr };

  explicit Pop3Dialogue(std::vector<std::string> messages = {}) : messages_(std::move(messages)) {
    steps_[Greeting] = {"", "+OK pop.test ready\r\n"};
    steps_[Capa] = {"CAPA\r\n", "-ERR no CAPA\r\n"};
    steps_[User] = {"USER ann\r\n", "+OK\r\n"};
    steps_[Pass] = {"PASS secret\r\n", "+OK logged in\r\n"};
    steps_[CapaAgain] = steps_[Capa];
    uint64_t octets = 0;
    std::string list = "+OK\r\n", uidl = "+OK\r\n";
    for (size_t i = 0; i < messages_.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      octets += messages_[i].size();
      list += n + " " + std::to_string(messages_[i].size()) + "\r\n";
      uidl += n + " u" + n + "\r\n";
    }
    steps_[Stat] = {"STAT\r\n",
                    "+OK " + std::to_string(messages_.size()) + " " + std::to_string(octets) + "\r\n"};
    steps_[List] = {"LIST\r\n", list + ".\r\n"};
    steps_[Uidl] = {"UIDL\r\n", uidl + ".\r\n"};
    steps_[Retr] = {"RETR 1\r\n", messages_.empty() ? std::string() : retrReply(messages_[0])};
  }

  // Another user and password for USER and PASS.
  Pop3Dialogue& account(std::string_view user, std::string_view password) {
    steps_[User].expect = "USER " + std::string(user) + "\r\n";
    steps_[Pass].expect = "PASS " + std::string(password) + "\r\n";
    return *this;
  }

  // Another reply at a step.
  Pop3Dialogue& reply(Step s, std::string reply) {
    steps_[s].reply = std::move(reply);
    return *this;
  }

  // Every exchange before `s`, then the command of `s` read and not yet
  // answered (for the greeting: nothing at all).
  Script upTo(Step s) const {
    Script script;
    for (size_t k = 0; k < static_cast<size_t>(s); ++k) add(script, steps_[k]);
    if (!steps_[s].expect.empty()) script.expect(steps_[s].expect);
    return script;
  }
  // The same with the reply of `s`.
  Script through(Step s) const {
    Script script = upTo(s);
    script.send(steps_[s].reply);
    return script;
  }
  // What the client has sent by the end of upTo(s).
  std::string sentUpTo(Step s) const {
    std::string sent;
    for (size_t k = 0; k <= static_cast<size_t>(s); ++k) sent += steps_[k].expect;
    return sent;
  }

  // The reply to RETR of a message: its size, its lines dot-stuffed, the
  // terminating line.
  static std::string retrReply(std::string_view message) {
    std::string r = "+OK " + std::to_string(message.size()) + " octets\r\n";
    for (size_t at = 0; at < message.size();) {
      size_t end = message.find("\r\n", at);
      end = end == std::string_view::npos ? message.size() : end + 2;
      if (message[at] == '.') r += '.';
      r.append(message.substr(at, end - at));
      at = end;
    }
    if (!r.ends_with("\r\n")) r += "\r\n";
    return r + ".\r\n";
  }

 private:
  static void add(Script& script, const Pop3Exchange& e) {
    if (!e.expect.empty()) script.expect(e.expect);
    script.send(e.reply);
  }

  std::vector<std::string> messages_;
  std::array<Pop3Exchange, Retr + 1> steps_;
};

}  // namespace tavro::testing
