// The subcommands of the command-line host. Each calls the library's C++ API
// directly and returns the exit status (sysexits.h), which it takes from the
// typed outcomes the library reports, never from the texts it shows.
#pragma once

#include <optional>
#include <string>

#include "tavro/engine.h"

namespace tavro::cli {

struct Common {
  bool verbose = false;
  bool debug = false;
  double timeout = 120;  // --timeout: seconds of silence; replies and the floor follow from it
};

struct SendArgs {
  std::string server, from, to, file = "-";
  int port = kSmtpPort;
};

struct CheckArgs {
  std::string server, user, passwordFile, out;
  int port = kPop3Port;
  bool raw = false;
};

int runSend(const Common& common, const SendArgs& args);
int runCheck(const Common& common, const CheckArgs& args);
int runParse(const Common& common, const std::string& file, bool json);
int runEncode(const Common& common, const std::string& file);
int runDecode(const Common& common, const std::string& file, const std::string& saveAs);
int runPrep(const Common& common, const std::optional<std::string>& file,
            const std::optional<std::string>& text);
int runRegister(const Common& common, bool unregister);

// The message as it goes to the server: bare LF line ends become CR LF, as
// SMTP wants them; CR LF stays.
std::string withCrLf(std::string_view text);

// A retrieved message as a plain message: its status line and terminating
// line removed, dot-stuffing undone.
std::string plainMessage(std::string_view element);

}  // namespace tavro::cli
