#include "cli/mail_log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tavro::cli {

namespace {

std::string quoted(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A value that is one word as it is, else quoted.
std::string word(std::string_view v) {
  for (unsigned char c : v)
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\\') return quoted(v);
  return v.empty() ? "\"\"" : std::string(v);
}

std::string isoTime(int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

std::string formatLogLine(const LogRecord& r) {
  std::string to;
  for (const std::string& a : r.recipients) to += (to.empty() ? "<" : ",<") + a + ">";
  std::string line = isoTime(r.time);
  line += " account=" + word(r.account);
  line += " server=" + word(r.server);
  line += " from=" + word("<" + r.from + ">");
  line += " to=" + word(to);
  line += " size=" + std::to_string(r.size);
  line += " result=" + word(r.result);
  line += " reply=" + quoted(r.reply);
  return line;
}

MailLog::MailLog(const std::string& file, bool syslog, std::function<void(const std::string&)> warn)
    : file_(file), syslog_(syslog), warn_(std::move(warn)) {
  if (!file_.empty()) {
    fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd_ < 0) warnOnce("cannot be opened: " + std::string(std::strerror(errno)));
  }
  if (syslog_) ::openlog("tavro", LOG_PID, LOG_MAIL);
}

MailLog::~MailLog() {
  if (fd_ >= 0) ::close(fd_);
  if (syslog_) ::closelog();
}

void MailLog::warnOnce(const std::string& why) {
  if (warned_) return;
  warned_ = true;
  const std::string line = "warning: the log " + file_ + " " + why + "; nothing more is logged there";
  if (warn_) warn_(line);
  else std::fprintf(stderr, "tavro: %s\n", line.c_str());
}

void MailLog::write(const LogRecord& r) {
  const std::string line = formatLogLine(r);
  if (syslog_)
    ::syslog(r.result == "sent" || r.result == "queued" ? LOG_INFO : LOG_WARNING, "%s", line.c_str());
  if (fd_ < 0) return;
  const std::string whole = line + "\n";
  for (;;) {
    const ssize_t n = ::write(fd_, whole.data(), whole.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(whole.size())) return;
    warnOnce("cannot be written: " +
             std::string(n < 0 ? std::strerror(errno) : "the disk took part of a line"));
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

}  // namespace tavro::cli
