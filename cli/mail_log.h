// The log of what send and queue run did: a line per message, to a file
// (--logfile, logfile = in an account) and/or to syslog (--syslog: facility
// mail, ident tavro).
//
//   2027-01-03T23:59:01Z account=work server=mail.example.org:587
//   from=<me@example.org> to=<a@example.org>,<b@example.org> size=1234
//   result=sent reply="250 2.0.0 Ok: queued as 4F2A1"
//
// (one line). The time is UTC, ISO 8601; values that could hold spaces are
// quoted, and a byte below 0x20, 0x7F, '"' or '\' in them is written as
// \xHH, so that a line is always one line. It never holds a secret: what is
// logged is the envelope, the size and the server's reply.
//
// The file is opened once, O_APPEND|O_CREAT, 0600, and each line written
// with one write(2). A log that cannot be opened or written is a warning on
// standard error (once), never a failed send.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::cli {

struct LogRecord {
  int64_t time = 0;  // seconds since 1970
  std::string account = {}, server = {}, from = {};
  std::vector<std::string> recipients = {};
  uint64_t size = 0;
  std::string reply = {};   // the server's final reply to the message, first line
  std::string result = {};  // sent, refused, queued, failed
};

// The line, without its line end.
std::string formatLogLine(const LogRecord& r);

class MailLog {
 public:
  // `warn` says a line on standard error; the default is say().
  MailLog(const std::string& file, bool syslog,
          std::function<void(const std::string&)> warn = {});
  ~MailLog();
  MailLog(const MailLog&) = delete;
  MailLog& operator=(const MailLog&) = delete;

  void write(const LogRecord& r);
  bool active() const { return fd_ >= 0 || syslog_; }

 private:
  void warnOnce(const std::string& why);
  std::string file_;
  int fd_ = -1;
  bool syslog_ = false;
  bool warned_ = false;
  std::function<void(const std::string&)> warn_;
};

}  // namespace tavro::cli
