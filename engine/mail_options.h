// What the mail sessions of tavro/mail.h share: the defaults of a server's
// options resolved and the TLS options the transport takes.
#pragma once

#include "net/tls.h"
#include "tavro/loop.h"
#include "tavro/mail.h"

namespace tavro::engine {

net::TlsOptions tlsOptions(const ServerOptions& server);

// Runs the calling thread's loop until `over()` holds, as every call that
// runs a session to its end does (checkMail, submitMail, retrieveMail,
// listMail): three rounds of event handling per test of the end, each wait
// blocking on the loop until an event has arrived, so host events run inside
// the call and nothing spins.
template <typename Over>
void pumpUntil(Over over) {
  while (!over()) {
    waitMessage();
    for (int round = 0; round < 3; ++round) pumpMessages();
  }
}

}  // namespace tavro::engine
