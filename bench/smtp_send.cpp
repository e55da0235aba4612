// Sends N messages of SIZE bytes through the SMTP server on 127.0.0.1:PORT,
// one sendMail (one connection) each, waiting for each dialogue to end (the
// sending window unloads) before starting the next.
//
//   tavro-bench-smtp --port PORT [--count N] [--size BYTES]
//
// Prints one line of key=value pairs: messages, wall seconds, messages per
// second, and the user and system CPU seconds that the sending took
// (getrusage around the loop). The
// message is the one smtp_peer.py sends: header lines, then lines of 76
// characters, SIZE bytes in all.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "smtp/frm_send.h"
#include "tavro/engine.h"
#include "tavro/loop.h"
#include "tavro/msgbox.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string benchMessage(size_t size) {
  std::string m = "From: bench@example.org\r\nTo: sink@example.net\r\nSubject: bench\r\n\r\n";
  std::string line;
  for (int i = 0; i < 76; ++i) line += static_cast<char>('a' + i % 26);
  line += "\r\n";
  while (m.size() + line.size() <= size) m += line;
  // The last line is shorter, so that the message is SIZE bytes exactly.
  if (m.size() + 2 <= size) m += std::string(size - m.size() - 2, 'z') + "\r\n";
  return m;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

long argValue(int argc, char** argv, std::string_view name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return std::strtol(argv[i + 1], nullptr, 10);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  long port = argValue(argc, argv, "--port", 0);
  long count = argValue(argc, argv, "--count", 1000);
  long size = argValue(argc, argv, "--size", 10240);
  if (port < 1 || port > 65535 || count < 1 || size < 100) {
    std::fprintf(stderr, "usage: tavro-bench-smtp --port PORT [--count N] [--size BYTES]\n");
    return 2;
  }
  const std::string body = benchMessage(static_cast<size_t>(size));
  int boxes = 0;
  tavro::setMessageBoxHandler([&](const tavro::MessageBox& box) {
    ++boxes;
    std::fprintf(stderr, "tavro-bench-smtp: %s\n", box.prompt.c_str());
  });

  tavro::tavroEngine engine;
  auto& window = tavro::smtp::FrmSend::forThisThread();
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    engine.sendMail("sink@example.net", "bench@example.org", body, "127.0.0.1",
                    tavro::Variant(static_cast<int32_t>(port)));
    // A dialogue that works ends with the window unloading; a stuck one is
    // given up after a generous while.
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (window.loaded() && boxes == 0 && Clock::now() < limit)
      tavro::waitMessage(std::chrono::milliseconds(100));
    if (window.loaded() || boxes > 0) {
      std::fprintf(stderr, "tavro-bench-smtp: message %ld did not go through\n", i + 1);
      return 1;
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();

  getrusage(RUSAGE_SELF, &after);
  std::printf("client=tavro messages=%ld bytes=%ld wall_s=%.3f msgs_per_s=%.1f user_s=%.3f sys_s=%.3f\n",
              count, size, wall, static_cast<double>(count) / wall,
              seconds(after.ru_utime) - seconds(before.ru_utime),
              seconds(after.ru_stime) - seconds(before.ru_stime));
  return 0;
}
