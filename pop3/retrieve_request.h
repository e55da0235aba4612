// What a host asks of the secure retrieval, and how it ended.
#pragma once

#include <cstdint>
#include <string>

#include "net/tls.h"

namespace tavro::pop3 {

struct RetrieveRequest {
  enum class Security { Tls, StartTls, None };

  std::string host;
  int32_t port = 0;
  Security security = Security::Tls;
  platform::TlsOptions tls;
  std::string user;
  std::string secret;  // wiped by start()
  bool token = false;
  // A SASL mechanism (any case), "USER" for USER/PASS, empty for the
  // strongest both sides speak.
  std::string mechanism;
};

struct RetrieveOutcome {
  enum class Kind {
    Idle,
    Running,
    Done,              // every message retrieved, kept and deleted; QUIT answered
    Refused,           // -ERR to a command (command says which)
    Failed,            // the arguments, or a failure of this side; detail says why
    ConnectionLost,
    TimedOut,
    LimitExceeded,
    NotKept,           // the keeper did not keep message `detail` names
    TlsFailed,         // see tls / upgrade
    LoginDenied,       // the server refused the credentials: detail is its reply
    LoginUnavailable,  // no login possible on this connection: detail says why
    Stopped,           // stop() ended it (signal says which)
    ProtocolError,     // a reply that breaks the protocol: detail says which
    ServerUnproven,    // the SCRAM exchange did not prove the server: detail says how
  };
  // Why TlsFailed when the transport did not say it.
  enum class Upgrade { None, NotOffered, Refused };

  Kind kind = Kind::Idle;
  std::string detail;
  std::string command;
  platform::TlsFailure tls = platform::TlsFailure::None;
  Upgrade upgrade = Upgrade::None;
  int32_t count = 0;      // what STAT announced
  int32_t retrieved = 0;  // received whole and kept
  int32_t deleted = 0;    // DELE answered +OK, counted only once QUIT was answered +OK
  int32_t skipped = 0;    // the plan's Skip choices
  int signal = 0;         // Stopped: what stop() was given
};

}  // namespace tavro::pop3
