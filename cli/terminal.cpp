#include "cli/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "cli/safe_text.h"
#include "tavro/msgbox.h"
#include "tavro/windows.h"

namespace tavro::cli {
namespace {

void writeErr(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

size_t terminalWidth() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
  return 80;
}

// The longest status text kept and shown: a status can hold a whole arrival
// of message data, or the whole message being sent, and the live line shows
// one terminal line of it.
constexpr size_t kStatusMax = 400;

// The first line of a status text, escaped: leading line ends skipped, and
// the line ends at the first CR LF or LF. Only the bytes that can show are
// looked at, so a huge status costs no more than a short one.
std::string firstLine(std::string_view text) {
  const size_t begin = text.find_first_not_of("\r\n");
  if (begin == std::string_view::npos) return {};
  // An escape is never shorter than the byte it stands for: kStatusMax bytes
  // of input, and the three more that finish a character, fill the line.
  std::string_view line = text.substr(begin, kStatusMax + 3);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r') && begin + line.size() < text.size() && text[begin + line.size()] == '\n')
    line.remove_suffix(1);
  return safeText(line, kStatusMax);
}

long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string humanBytes(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1000;
  size_t u = 0;
  while (v >= 999.95 && u + 1 < std::size(units)) {
    v /= 1000;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

Terminal::Terminal(TerminalOptions options) : options_(options), live_(!options.quiet && ::isatty(STDERR_FILENO)) {
  // The renderer follows the windows and shows the boxes; taking them here
  // would take them from it.
  if (options_.windows) return;
  setMessageBoxHandler([this](const MessageBox& box) { printBox(box.prompt); });
  setWindowObserver([this](const WindowView& w, WindowChange change, const ControlView* c) {
    const std::string window(w.name);
    if (window == "frmProgress" && (change == WindowChange::Shown || change == WindowChange::Hidden)) {
      showBar_ = change == WindowChange::Shown;
      if (showBar_) status(window, "Processing Attachment");
      return drawLive(true);
    }
    if (change != WindowChange::ControlChanged || !c) return;
    switch (c->kind) {
      case ControlView::Label:
        if (c->name == "Label1" || c->name == "lblMessage") status(window, c->text);
        break;
      case ControlView::ProgressBar:
        if (window == "frmCheckMail") showBar_ = c->value > 0;
        progress(c->value, c->max);
        break;
      case ControlView::TextBox:
        if (options_.debug) transcript(window + "." + std::string(c->name), c->text);
        break;
      default:
        break;
    }
  });
}

Terminal::~Terminal() {
  finish();
  if (options_.windows) return;
  setWindowObserver(nullptr);
  setMessageBoxHandler(nullptr);
}

void Terminal::status(const std::string&, std::string_view text) {
  statusText_ = firstLine(text);
  if (live_) return drawLive(false);
  if (options_.verbose) writeErr("Status : " + statusText_ + "\n");
}

void Terminal::progress(float value, float max) {
  value_ = value;
  max_ = max;
  if (live_) drawLive(false);
}

void Terminal::drawLive(bool force) {
  if (!live_) return;
  long long now = nowMs();
  if (!force && now - lastDraw_ < 50) return;  // a terminal need not see every arrival
  lastDraw_ = now;
  const size_t width = terminalWidth() - 1;
  std::string bar;
  if (showBar_ && max_ > 0) {
    int percent = static_cast<int>(100 * std::min(value_, max_) / max_);
    int filled = percent / 5;
    bar = " [" + std::string(static_cast<size_t>(filled), '#') +
          std::string(static_cast<size_t>(20 - filled), '-') + "] " + std::to_string(percent) + "%";
  }
  std::string line = "Status : " + statusText_;
  if (line.size() + bar.size() > width)
    line.resize(cutAtCharacter(line, width > bar.size() ? width - bar.size() : 0).size());
  writeErr("\r\033[K" + line + bar);
  lineOpen_ = true;
}

void Terminal::transcript(const std::string& key, std::string_view text) {
  size_t& done = printed_[key];
  std::string_view fresh = text.size() >= done ? text.substr(done) : text;  // emptied: all of it
  // A final CR may be the first half of a line end whose LF is still to come:
  // it waits for the next change, so that the line end is seen whole.
  if (fresh.ends_with('\r')) fresh.remove_suffix(1);
  done = static_cast<size_t>(fresh.data() - text.data()) + fresh.size();
  if (fresh.empty()) return;
  finish();
  writeErr(safeTranscript(fresh));
  if (!fresh.ends_with("\r\n")) writeErr("\n");
  drawLive(true);
}

void Terminal::showTranscript(std::string_view line) {
  if (!options_.debug || line.empty()) return;
  finish();
  writeErr(safeTranscript(line));
  if (!line.ends_with("\r\n")) writeErr("\n");
  drawLive(true);
}

void Terminal::printBox(const std::string& prompt) {
  finish();
  // Each line of the box on a line of its own. The library separates the
  // lines of its own texts with CR LF, or in a text without any CR LF with CR
  // alone; a box that quotes a server (a refusal in it) uses CR LF, and a CR
  // or LF alone in it is the server's, shown escaped: it must not start a
  // line that looks like one of ours.
  const bool crLfBox = prompt.find("\r\n") != std::string::npos;
  const std::string_view text = prompt;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = crLfBox ? text.find("\r\n", start) : text.find_first_of("\r\n", start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    writeErr("tavro: " + safeText(line) + "\n");
    if (end == std::string_view::npos) break;
    start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    if (start == text.size()) break;
  }
  drawLive(true);
}

void Terminal::showProgress(int32_t done, int32_t count, uint64_t bytes, uint64_t totalBytes) {
  const auto now = std::chrono::steady_clock::now();
  if (lastDone_ < 0) started_ = now;
  // Without a terminal a line per message received, not per arrival of data.
  if (!live_ && (!options_.verbose || done == lastDone_)) {
    if (lastDone_ < 0) lastDone_ = done;
    return;
  }
  lastDone_ = done;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  std::string text = "message " + std::to_string(std::min(done + 1, count)) + " of " +
                     std::to_string(count) + ", " + humanBytes(bytes) + " of " +
                     humanBytes(totalBytes);
  if (seconds >= 0.5 && bytes > 0) {
    const double rate = static_cast<double>(bytes) / seconds;
    text += ", " + humanBytes(static_cast<uint64_t>(rate)) + "/s";
    if (totalBytes > bytes)
      text += ", ETA " + std::to_string(static_cast<long long>(
                             std::ceil(static_cast<double>(totalBytes - bytes) / rate))) + " s";
  }
  if (done == count) text = std::to_string(count) + " messages received, " + humanBytes(bytes);
  statusText_ = text;
  if (!live_) return writeErr(text + "\n");
  showBar_ = true;
  value_ = static_cast<float>(bytes);
  max_ = static_cast<float>(totalBytes);
  drawLive(done == count);
}

void Terminal::showSending(size_t message, size_t count, uint64_t sent, uint64_t total) {
  if (!live_ && !options_.verbose) return;
  const auto now = std::chrono::steady_clock::now();
  if (message != sendingMessage_) {
    sendingMessage_ = message;
    sendingSince_ = now;
  }
  std::string text = "sending message " + std::to_string(message + 1) + " of " +
                     std::to_string(count) + ", " + humanBytes(sent) + " of " + humanBytes(total);
  if (!live_) {
    if (sent == total) writeErr(text + "\n");
    return;
  }
  const double seconds = std::chrono::duration<double>(now - sendingSince_).count();
  if (seconds >= 0.5 && sent > 0) {
    const double rate = static_cast<double>(sent) / seconds;
    text += ", " + humanBytes(static_cast<uint64_t>(rate)) + "/s";
    if (total > sent)
      text += ", ETA " +
              std::to_string(static_cast<long long>(std::ceil(static_cast<double>(total - sent) / rate))) +
              " s";
  }
  statusText_ = text;
  showBar_ = true;
  value_ = static_cast<float>(sent);
  max_ = static_cast<float>(total);
  drawLive(sent == total);
}

void Terminal::showSummary(std::string_view line) {
  if (!live_ && !options_.verbose) return;
  finish();
  writeErr("tavro: " + safeText(line) + "\n");
}

void Terminal::finish() {
  if (lineOpen_) writeErr("\r\033[K");
  lineOpen_ = false;
}

}  // namespace tavro::cli
