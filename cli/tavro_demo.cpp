// tavro-demo: a small host of the shared library.
//
//   tavro-demo send --from A --to B [--server H] [--port P] [--idle-ms N] [--raw] [FILE]
//
// Sends FILE (or a small built-in message) with sendMail and pumps the
// thread's message loop until the dialogue is over. The library tells its
// host nothing about the end of a dialogue, so the demo takes it to be over
// once no event has arrived for --idle-ms (default 2000): after QUIT the
// window closes its connection and nothing more happens. A server that takes
// longer than that to answer is taken for finished too.
//
// Mail lines end in CR LF and the library sends the text as given, so the
// demo turns the bare LF line ends of FILE into CR LF, unless --raw.
//
// Exit status: 0 when no message box was raised, 1 when one was (each is
// printed to standard error), 2 for a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "tavro/tavro.h"

namespace {

constexpr std::string_view kUsage =
    "usage: tavro-demo send --from ADDRESS --to ADDRESS [--server HOST] [--port PORT]\n"
    "                       [--idle-ms N] [--raw] [FILE]\n";

int usage(std::string_view why) {
  std::cerr << "tavro-demo: " << why << "\n" << kUsage;
  return 2;
}

std::string toCrlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

bool parseNumber(std::string_view s, long min, long max, long& out) {
  char* end = nullptr;
  std::string copy(s);
  long v = std::strtol(copy.c_str(), &end, 10);
  if (copy.empty() || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "send") return usage("the only command is send");

  std::string server = "127.0.0.1", from, to, file;
  long port = 25, idleMs = 2000;
  bool raw = false;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--server") {
      if (!value(server)) return usage("--server needs a host");
    } else if (a == "--from") {
      if (!value(from)) return usage("--from needs an address");
    } else if (a == "--to") {
      if (!value(to)) return usage("--to needs an address");
    } else if (a == "--port") {
      if (!value(v) || !parseNumber(v, 1, 65535, port)) return usage("--port needs 1 to 65535");
    } else if (a == "--idle-ms") {
      if (!value(v) || !parseNumber(v, 1, 3'600'000, idleMs)) return usage("--idle-ms needs a number");
    } else if (a == "--raw") {
      raw = true;
    } else if (a.starts_with("--") || !file.empty()) {
      return usage("unexpected argument " + std::string(a));
    } else {
      file = a;
    }
  }
  if (from.empty() || to.empty()) return usage("--from and --to are required");

  std::string body;
  if (file.empty()) {
    body = "From: " + from + "\r\nTo: " + to +
           "\r\nSubject: Hello from tavro\r\n\r\nThis message was sent by tavro-demo.\r\n";
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "tavro-demo: cannot read " << file << "\n";
      return 1;
    }
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!raw) body = toCrlf(body);
  }

  int boxes = 0;
  tavro::setMessageBoxHandler([&boxes](const tavro::MessageBox& box) {
    ++boxes;
    std::cerr << box.title << ": " << box.prompt << "\n";
  });

  try {
    tavro::tavroEngine().sendMail(to, from, body, server, tavro::Variant(static_cast<int32_t>(port)));
  } catch (const tavro::Error& e) {
    std::cerr << "tavro-demo: " << e.what() << "\n";
    return 1;
  }
  // The dialogue runs only while this thread pumps its loop.
  while (tavro::waitMessage(std::chrono::milliseconds(idleMs)) > 0) tavro::pumpMessages();

  if (boxes > 0) return 1;
  std::cout << "tavro-demo: dialogue over, " << body.size() << " bytes of message from " << from
            << " to " << to << " through " << server << ":" << port << "\n";
  return 0;
}
