// The two halves of run_retrieve_bench.sh.
//
//   tavro-bench-retrieve serve
//     Starts a private Dovecot with POP3S (all on 127.0.0.1), prints
//     "PLAIN_PORT POP3S_PORT CA_FILE USER PASSWORD" and then answers commands
//     on standard input, one a line: "fill COUNT SIZE" (empties the mailbox
//     and delivers COUNT messages of about SIZE bytes), "count" (the messages
//     held); each answer is one line. End of input stops the server.
//   tavro-bench-retrieve get tls|none PORT CA_FILE USER PASSWORD
//     retrieveMail of every message (deleted once kept); exit 0 when Done.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tavro/mail.h"
#include "tests/live/dovecot_server.h"
#include "tests/support/test_ca.h"

namespace {

std::string message(size_t size, int n) {
  std::string m = "From: bench@example.org\r\nSubject: message " + std::to_string(n) + "\r\n\r\n";
  const std::string line = "The quick brown fox jumps over the lazy dog, again and again.\r\n";
  while (m.size() + line.size() <= size) m += line;
  return m;
}

int serve() {
  tavro::testing::DovecotServer server({.tls = true, .tlsAddress = "127.0.0.1"});
  std::printf("%u %u %s %s %s\n", server.port(), server.pop3sPort(),
              tavro::testing::TestCa::get().caCert().c_str(),
              std::string(tavro::testing::DovecotServer::kUser).c_str(),
              std::string(tavro::testing::DovecotServer::kPassword).c_str());
  std::fflush(stdout);
  std::string cmd;
  while (std::cin >> cmd) {
    if (cmd == "fill") {
      size_t count = 0, size = 0;
      std::cin >> count >> size;
      server.clear();
      for (size_t i = 0; i < count; ++i) server.deliver(message(size, static_cast<int>(i)));
      std::printf("ok\n");
    } else if (cmd == "count") {
      std::printf("%zu\n", server.count());
    } else {
      std::printf("?\n");
    }
    std::fflush(stdout);
  }
  return 0;
}

int get(char** argv) {
  tavro::ServerOptions o;
  o.host = "127.0.0.1";
  o.security = std::string(argv[0]) == "tls" ? tavro::Security::Tls : tavro::Security::None;
  o.port = std::atoi(argv[1]);
  o.caFile = argv[2];
  o.user = argv[3];
  o.secret = argv[4];
  size_t bytes = 0;
  tavro::RetrieveResult r = tavro::retrieveMail(o, [&](int32_t, std::string_view m) {
    bytes += m.size();
    return true;
  });
  if (r.state != tavro::Result::Done) {
    std::fprintf(stderr, "retrieveMail: %d %s\n", static_cast<int>(r.state), r.detail.c_str());
    return 1;
  }
  std::fprintf(stderr, "%d messages, %zu bytes, %d deleted\n", r.retrieved, bytes, r.deleted);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve();
  if (mode == "get" && argc == 7) return get(argv + 2);
  std::fprintf(stderr, "usage: %s serve | get tls|none PORT CA USER PASSWORD\n", argv[0]);
  return 2;
}
