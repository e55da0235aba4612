// Sends N messages of SIZE bytes on one connection with tavro::submitMail;
// with --each, one submitMail (one connection) per message, one after the
// other: the dialogue of one `tavro send FILE` without starting a process.
//
//   tavro-bench-submit --port PORT [--count N] [--size BYTES] [--each]
//       [--security none|starttls|tls] [--ca PEM] [--user NAME --password SECRET]
//
// Prints the key=value line of tavro-bench-smtp: messages, wall seconds,
// messages per second, user and system CPU seconds of the sending. The
// message is the one submit_peer.py sends.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "tavro/mail.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string benchMessage(size_t size) {
  std::string m = "From: bench@example.org\r\nTo: sink@example.net\r\nSubject: bench\r\n\r\n";
  std::string line;
  for (int i = 0; i < 76; ++i) line += static_cast<char>('a' + i % 26);
  line += "\r\n";
  while (m.size() + line.size() <= size) m += line;
  if (m.size() + 2 <= size) m += std::string(size - m.size() - 2, 'z') + "\r\n";
  return m;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

std::string arg(int argc, char** argv, std::string_view name, std::string fallback = {}) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const long port = std::strtol(arg(argc, argv, "--port", "0").c_str(), nullptr, 10);
  const long count = std::strtol(arg(argc, argv, "--count", "1000").c_str(), nullptr, 10);
  const long size = std::strtol(arg(argc, argv, "--size", "10240").c_str(), nullptr, 10);
  const std::string security = arg(argc, argv, "--security", "none");
  bool each = false;
  for (int i = 1; i < argc; ++i) each = each || std::string_view(argv[i]) == "--each";
  if (port < 1 || port > 65535 || count < 1 || size < 100) {
    std::fprintf(stderr, "usage: tavro-bench-submit --port PORT [--count N] [--size BYTES] [--each] "
                         "[--security none|starttls|tls] [--ca PEM] [--user U --password P]\n");
    return 2;
  }
  tavro::ServerOptions server;
  server.host = "127.0.0.1";
  server.port = static_cast<int32_t>(port);
  server.security = security == "tls"        ? tavro::Security::Tls
                    : security == "starttls" ? tavro::Security::StartTls
                                             : tavro::Security::None;
  server.caFile = arg(argc, argv, "--ca");
  server.user = arg(argc, argv, "--user");
  server.secret = arg(argc, argv, "--password");

  std::vector<tavro::OutgoingMail> mails(
      static_cast<size_t>(count),
      {"bench@example.org", {"sink@example.net"}, benchMessage(static_cast<size_t>(size))});

  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  tavro::SubmitResult r;
  if (each) {
    for (const tavro::OutgoingMail& m : mails) {
      r = tavro::submitMail(server, std::span<const tavro::OutgoingMail>(&m, 1));
      if (r.state != tavro::Result::Done) break;
    }
  } else {
    r = tavro::submitMail(server, mails);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  if (r.state != tavro::Result::Done) {
    std::fprintf(stderr, "tavro-bench-submit: the session ended %d: %s\n",
                 static_cast<int>(r.state), r.detail.c_str());
    return 1;
  }
  std::printf("client=tavro messages=%ld bytes=%ld wall_s=%.3f msgs_per_s=%.1f user_s=%.3f sys_s=%.3f\n",
              count, size, wall, static_cast<double>(count) / wall,
              seconds(after.ru_utime) - seconds(before.ru_utime),
              seconds(after.ru_stime) - seconds(before.ru_stime));
  return 0;
}
