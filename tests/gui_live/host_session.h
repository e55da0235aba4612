// What the tests of hosts that load libtavro by name share: the POP3
// dialogue a classic checkMail plays with one message, and the output that
// tests/gui_live/dlopen_host prints for it when the retrieval went as it
// does without any windows.
#pragma once

#include <string>

#include "tavro/engine.h"
#include "tests/support/scripted_server.h"

namespace tavro::gui_test {

inline const std::string kReply = "+OK 9 octets\r\nFrom: Ann\r\nSubject: Hi\r\n.\r\n";

inline testing::Script oneMessage() {
  return testing::Script()
      .send("+OK ready\r\n").expect("USER ann\r\n").send("+OK\r\n")
      .expect("PASS pw\r\n").send("+OK\r\n").expect("STAT\r\n").send("+OK 1 9\r\n")
      .expect("RETR 1\r\n").send(kReply).expect("DELE 1\r\n").send("+OK\r\n")
      .expect("QUIT\r\n").send("+OK bye\r\n");
}

// dlopen_host's account of that retrieval, after its "real windows:" line.
inline std::string retrievedOneMessage() {
  return "state: " + std::to_string(static_cast<int>(CheckStatus::Done)) +
         "\nmessage: []\nmessage: [" + kReply + "]\n";
}

}  // namespace tavro::gui_test
