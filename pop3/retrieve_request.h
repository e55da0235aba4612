// What a host asks of the secure retrieval, and how it ended.
#pragma once

#include <cstdint>
#include <string>

#include "net/tls.h"
#include "tavro/mail_types.h"

namespace tavro::pop3 {

struct RetrieveRequest {
  std::string host;
  int32_t port = 0;
  Security security = Security::Tls;  // Default: StartTls
  net::TlsOptions tls;
  std::string user;
  std::string secret;  // wiped by start()
  bool token = false;
  // A SASL mechanism (any case), "USER" for USER/PASS, empty for the
  // strongest both sides speak.
  std::string mechanism;
};

struct RetrieveOutcome {
  // The public Result's states: the session ends with them as they are.
  using Kind = SessionEnd::State;

  Kind kind = Kind::Idle;
  std::string detail;
  std::string command;
  // TlsFailed: the transport's reason, or the server's answer to STLS
  // (NotOffered, Refused).
  TlsProblem tls = TlsProblem::None;
  using Waited = SessionEnd::Waited;
  Waited waited = Waited::Nothing;  // TimedOut: what was awaited
  int32_t count = 0;      // what STAT announced
  int32_t retrieved = 0;  // received whole and kept
  int32_t deleted = 0;    // DELE answered +OK, counted only once QUIT was answered +OK
  int32_t skipped = 0;    // the plan's Skip choices
  int signal = 0;         // Stopped: what stop() was given
};

}  // namespace tavro::pop3
