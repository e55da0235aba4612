// What must hold after any retrieval session, however it ended: no message
// lost, none deleted before it was received whole, none corrupted. Shared by
// the sweeps against Dovecot.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavro::faults {

// Judges one session. `expected[n]` is the server's reply to RETR n of the
// mailbox as it was filled (element 0 empty); `received[n]` what the client
// kept of message n (empty when nothing), a list of any length; `left` the
// server's replies to RETR for the messages it still holds afterwards (any
// order; its element 0 is ignored). Each message must be received whole
// (byte-equal to its RETR reply) or still on the server, or both; a message
// received in part must still be on the server and what arrived must be the
// beginning of its reply. Returns the faults found, one line each; empty
// when all holds.
std::vector<std::string> judgeSession(const std::vector<std::string>& expected,
                                      const std::vector<std::string>& received,
                                      const std::vector<std::string>& left);

// Waits until the Dovecot whose master process is `master` has no mail
// process (one per logged-in session) at work, so that what a session did to
// the mailbox, an expunge after QUIT above all, is done before it is looked
// at. Returns false when some are still at work after the bound.
bool waitForMailProcesses(pid_t master, std::chrono::milliseconds bound);

// Where each reply of an uncut POP3 session with Dovecot ends in the bytes the
// server sent: a status reply at its CR LF, a reply to RETR (its status line
// "+OK n octets") at its terminating line.
std::vector<size_t> pop3ReplyEnds(const std::string& fromServer);

// Where each command line ends in the bytes the client sent.
std::vector<size_t> lineEnds(const std::string& fromClient);

}  // namespace tavro::faults
