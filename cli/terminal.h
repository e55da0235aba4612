// The library's windows and message boxes in a terminal.
//
// The status window is one live line on standard error ("Status : " and the
// status text, with a bar while a message is retrieved or a file converted),
// redrawn in place when standard error is a terminal, or printed as plain
// lines with --verbose otherwise. --debug prints the windows' transcripts as
// their text boxes grow. Message boxes are printed to standard error as lines
// of their own, each prefixed "tavro: ".
//
// All of it can come from a server or a message: it is printed escaped
// (cli/safe_text.h), so no byte of it reaches the terminal as a control. Only
// the part of a status that the line shows is kept, however long the status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tavro::cli {

// "812 bytes", "41.0 KB", "3.4 MB", "1.2 GB": decimal units, as transfer
// rates are given.
std::string humanBytes(uint64_t bytes);

struct TerminalOptions {
  bool verbose = false;  // status lines also when standard error is no terminal
  bool debug = false;    // the transcripts
  // The windows are drawn on the desktop: their status, progress, transcripts
  // and message boxes are left to them. The secure sessions then show in the
  // same windows and report nothing here; what a caller still passes to
  // showStatus, showTranscript, ... shows here.
  bool windows = false;
  // No status line even on a terminal, unless verbose: a program that runs
  // tavro as its sendmail shows the terminal its own lines.
  bool quiet = false;
};

class Terminal {
 public:
  explicit Terminal(TerminalOptions options);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Ends the live line, so that what follows starts on a line of its own.
  void finish();

  // For the sessions that show no window (tavro/mail.h): a status text, and
  // one line of the dialogue with its line end, shown with --debug only.
  void showStatus(std::string_view text) { status({}, text); }
  void showTranscript(std::string_view line);

  // A retrieval's progress over the whole of what it retrieves: "message n
  // of N, 3.4 MB of 12 MB, 1.2 MB/s, ETA 7 s" and a bar, redrawn in place on
  // a terminal; with --verbose otherwise, a line for each message received.
  // The rate is that since the first call.
  void showProgress(int32_t done, int32_t count, uint64_t bytes, uint64_t totalBytes);
  // How far message n (from 0) of N has gone out: "sending message n of N,
  // 3.4 MB of 28 MB, 9.1 MB/s, ETA 3 s" and a bar by bytes, redrawn in place
  // on a terminal; with --verbose otherwise, a line once each message has
  // gone out whole. The rate is that of the message.
  void showSending(size_t message, size_t count, uint64_t sent, uint64_t total);
  // A line of its own, shown on a terminal or with --verbose only.
  void showSummary(std::string_view line);

 private:
  void status(const std::string& window, std::string_view text);
  void progress(float value, float max);
  void transcript(const std::string& key, std::string_view text);
  void drawLive(bool force);
  void printBox(const std::string& prompt);

  TerminalOptions options_;
  bool live_;  // standard error is a terminal
  std::string statusText_;  // escaped, at most one line of a terminal
  float value_ = 0, max_ = 0;
  bool showBar_ = false;
  bool lineOpen_ = false;
  long long lastDraw_ = 0;
  std::map<std::string, size_t> printed_;
  std::chrono::steady_clock::time_point started_{};
  int32_t lastDone_ = -1;
  size_t sendingMessage_ = SIZE_MAX;  // the message whose data showSending last showed
  std::chrono::steady_clock::time_point sendingSince_{};  // transcript characters printed, per text box
};

}  // namespace tavro::cli
