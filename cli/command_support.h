// What the commands share: the program's own lines on standard error, the
// input read whole, the limits that --timeout sets, the exit statuses of
// failures and of stopped sessions, the terminal and the windows a session
// shows in, and the checks and options that start a session.
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "cli/server_options.h"
#include "cli/terminal.h"
#include "tavro/engine.h"
#include "tavro/error.h"
#include "tavro/mail.h"

namespace tavro::cli::detail {

// A line of the program's own on standard error. What it says may quote a
// server or a message: it is escaped, as everything printed from mail is.
void say(std::string_view text);

// The whole input, FILE or standard input ("-"), read once into one string: a
// message may be large, and each copy of it counts. Each bare LF becomes
// CR LF as it is read, as mail's line ends are; CR LF stays. More than the largest message
// (sessionLimits().maxMessageSize, 0: no limit) is refused before it is all
// read, so an endless input stops there.
std::optional<std::string> readInput(const std::string& file, int& status);

// --timeout S: the server may stay silent for S, take 5 S to complete a
// reply, and must move a message at the floor's rate in every S.
void applyTimeout(double seconds);

// What a command run for the user may take (a password command, a password
// file that is a pipe, --mda): 5 S, as a reply may.
std::chrono::milliseconds helperLimit(double seconds);

// A session that a time limit ended: the limit, in words.
int timedOut(const std::string& detail);

// The library fails a call only for a window that cannot load its saved
// position, or for a fault of its own.
int failure(const Error& e);

TerminalOptions terminalOptions(const Common& common);

// A debug window stays open after its session, showing the transcript, until
// the user closes it: the program ends only then, as a window that vanished
// with the process could not be read.
void waitWhileOpen(const Common& common, const char* window);

// A session that the user ended from its window (Stop, Cancel, the close
// box) ends the program as an interrupt from the terminal does.
constexpr int kEndedByUser = 128 + SIGINT;

// A secure session that its window's Stop, Cancel or close box ended: the
// window passes no signal on.
bool stoppedByWindow(const Result& r);

// What is wrong with the connection options, before anything is read or
// connected to; empty: nothing.
std::string connectionProblem(const ConnectionArgs& c);

// Said once, before the connection, whenever the certificate goes unchecked.
void warnIfUnverified(const ConnectionArgs& c);

// The session's callbacks, into the terminal; with the windows on the
// desktop the session shows in its own window instead, the transcript too
// with --debug (a transcript callback is what puts it in debug mode).
void attach(ServerOptions& options, Terminal& term, const Common& common);

// What the common part of check and list leaves for the session: the
// options, or the exit status that ends it before.
std::optional<ServerOptions> sessionOptions(const Common& common, const ConnectionArgs& c,
                                            const std::string& user, int& status);

// The signals stop the session cleanly while it runs, and only then.
struct StopSignals {
  StopSignals() { setStopSignals({SIGINT, SIGTERM}); }
  ~StopSignals() { setStopSignals({}); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
};

// The mailbox as listMail reports it; `withUid` adds UIDL's id as the third
// column, `json` makes each an object of its own. In list_command.cpp:
// check without a destination lists the mailbox too.
int listMailbox(const Common& common, ServerOptions options, bool withUid, bool json);

}  // namespace tavro::cli::detail
