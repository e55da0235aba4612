// A duration as the messages of sessions and of the command line say it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tavro::platform {

// "2 s", "0.5 s", "1.25 s".
inline std::string secondsText(std::chrono::milliseconds d) {
  const long long ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", ms / 1000, std::llabs(ms % 1000));
  std::string text = buf;
  while (text.back() == '0') text.pop_back();
  return text + " s";
}

}  // namespace tavro::platform
