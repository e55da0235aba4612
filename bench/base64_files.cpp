// tavro-bench-base64 encode FILE | decode FILE SAVEAS
// Runs one b64FileEncode or b64FileDecode and prints its wall time, CPU time,
// throughput over the input and peak memory (max RSS).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tavro/converter.h"
#include "tavro/msgbox.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc < 3 || (mode != "encode" && mode != "decode") || (mode == "decode" && argc < 4)) {
    std::fprintf(stderr, "usage: %s encode FILE | decode FILE SAVEAS\n", argv[0]);
    return 2;
  }
  int boxes = 0;
  tavro::setMessageBoxHandler([&](const tavro::MessageBox& b) {
    ++boxes;
    std::fprintf(stderr, "message box: %s\n", b.prompt.c_str());
  });
  tavro::b64convert cv;
  const double mib = static_cast<double>(std::filesystem::file_size(argv[2])) / (1 << 20);
  auto t0 = std::chrono::steady_clock::now();
  if (mode == "encode") cv.b64FileEncode(argv[2]);
  else cv.b64FileDecode(argv[2], argv[3]);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  double cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("tavro %-6s %8.1f MiB  %7.3f s  %8.1f MiB/s  cpu %6.3f s  max rss %6.1f MiB\n",
              mode.c_str(), mib, wall, mib / wall, cpu, ru.ru_maxrss / 1024.0);
  return boxes == 0 ? 0 : 1;
}
