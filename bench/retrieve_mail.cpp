// The two halves of run_retrieve_bench.sh.
//
//   tavro-bench-retrieve serve
//     Starts a private Dovecot with POP3S (all on 127.0.0.1), prints
//     "PLAIN_PORT POP3S_PORT CA_FILE USER PASSWORD" and then answers commands
//     on standard input, one a line: "fill COUNT SIZE" (empties the mailbox
//     and delivers COUNT messages of about SIZE bytes), "put FILE" (empties
//     it and copies FILE in as its one message: a large one costs a copy,
//     not a message built in memory), "count" (the messages held); each
//     answer is one line. End of input stops the server.
//   tavro-bench-retrieve get tls|none PORT CA_FILE USER PASSWORD [DIR]
//     retrieveMail of every message (deleted once kept); with DIR each is
//     written to DIR/N.eml as it comes, as the command line's --out does,
//     without it only counted. Exit 0 when Done.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    } else if (cmd == "put") {
      std::string file;
      std::cin >> file;
      server.clear();
      // Through tmp/ as a delivery goes, given to the server's user.
      const std::filesystem::path tmp = server.maildir() / "tmp" / "bench-large";
      std::filesystem::copy_file(file, tmp, std::filesystem::copy_options::overwrite_existing);
      if (::chown(tmp.c_str(), server.mailUid(), server.mailGid()) != 0) {
        std::printf("chown failed\n");
      } else {
        // Named with its size and its size with CR LF line ends, as
        // Dovecot's own delivery names a message, so that LIST need not read
        // the whole file to tell its size.
        std::ifstream in(file, std::ios::binary);
        uint64_t size = 0, bareLf = 0;
        char prev = 0;
        std::string block(1 << 20, '\0');
        while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
          const auto n = static_cast<size_t>(in.gcount());
          for (size_t i = 0; i < n; prev = block[i++])
            if (block[i] == '\n' && prev != '\r') ++bareLf;
          size += n;
        }
        const std::string name = "1.M1.bench-large,S=" + std::to_string(size) +
                                 ",W=" + std::to_string(size + bareLf);
        std::filesystem::rename(tmp, server.maildir() / "new" / name);
        std::printf("ok\n");
      }
    } else if (cmd == "count") {
      std::printf("%zu\n", server.count());
    } else {
      std::printf("?\n");
    }
    std::fflush(stdout);
  }
  return 0;
}

// Writes all of text to fd; false on an error.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int get(char** argv, const char* dir) {
  tavro::ServerOptions o;
  o.host = "127.0.0.1";
  o.security = std::string(argv[0]) == "tls" ? tavro::Security::Tls : tavro::Security::None;
  o.port = std::atoi(argv[1]);
  o.caFile = argv[2];
  o.user = argv[3];
  o.secret = argv[4];
  size_t bytes = 0;
  tavro::RetrieveResult r = tavro::retrieveMail(o, [&](int32_t n, std::string_view m) {
    bytes += m.size();
    if (!dir) return true;
    const std::string path = std::string(dir) + "/" + std::to_string(n) + ".eml";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && writeAll(fd, m);
    if (fd >= 0 && ::close(fd) != 0) return false;
    return ok;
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
  if (mode == "get" && (argc == 7 || argc == 8)) return get(argv + 2, argc == 8 ? argv[7] : nullptr);
  std::fprintf(stderr, "usage: %s serve | get tls|none PORT CA USER PASSWORD [DIR]\n", argv[0]);
  return 2;
}
