// The SMTP dialogue that the sending window must play, for scripted servers.
#pragma once

#include <string>
#include <string_view>

#include "tests/support/scripted_server.h"

namespace tavro::testing {

// A server that accepts everything, one reply per command.
inline Script acceptingSmtpServer() {
  return Script()
      .send("220 smtp.test ready\r\n")
      .expect("\r\n")
      .send("250 smtp.test\r\n")
      .expect("\r\n")
      .send("250 sender ok\r\n")
      .expect("\r\n")
      .send("250 recipient ok\r\n")
      .expect("\r\n")
      .send("354 go ahead\r\n")
      .expect("\r\n.\r\n")
      .send("250 queued\r\n")
      .expect("QUIT \r\n\r\n");
}

// Every byte the window sends for one message; `data` is the message as it
// goes on the wire (dot-stuffed).
inline std::string smtpWire(std::string_view host, std::string_view from, std::string_view to,
                            std::string_view data) {
  return std::string("HELO ").append(host) + "\r\nMAIL FROM: " + std::string(from) +
         "\r\nRCPT TO: <" + std::string(to) + ">\r\nDATA\r\n" + std::string(data) +
         "\r\n.\r\nQUIT \r\n\r\n";
}

}  // namespace tavro::testing
