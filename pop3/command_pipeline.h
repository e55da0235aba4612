// The commands of a retrieval that went out and whose replies are still to
// be read, in the order they went out: RFC 1939 servers answer in order, so
// the one at the front says what the next reply is. Commands are added to the
// next write, which goes out as one; RETR and TOP, the commands whose replies
// carry messages or headers, stay within a window of fetches out at once
// (1 without PIPELINING). Once QUIT is added nothing is added after it, and
// what is due is read to QUIT's reply: that is how an early end drains the
// replies behind it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace tavro::pop3 {

class CommandPipeline {
 public:
  enum class Command { List, Uidl, Top, Retr, Dele, Quit };
  struct Due {
    Command command = Command::Quit;
    int32_t n = 0;  // the message of TOP, RETR and DELE
  };

  // Nothing due, nothing to write, a window of one.
  void reset();
  void setWindow(int32_t window) { window_ = window; }
  int32_t window() const { return window_; }

  // `command` (of message `n`) goes into the next write, and its reply is due
  // behind the others. Nothing is added after QUIT.
  void add(Command command, int32_t n = 0);
  // The lines added since the last call, for one write; empty: none.
  std::string takeWrite() { return std::move(write_); }

  // Whether another RETR or TOP fits in the window.
  bool roomForFetch() const { return fetchesOut_ < window_; }
  int32_t fetchesOut() const { return fetchesOut_; }
  // No reply is due.
  bool idle() const { return due_.empty(); }
  size_t dueCount() const { return due_.size(); }
  // The reply read next; only when not idle().
  const Due& next() const { return due_.front(); }
  // The reply at the front was read: a fetch leaves the window.
  void pop();
  bool quitSent() const { return quitSent_; }

 private:
  std::deque<Due> due_;
  std::string write_;
  int32_t window_ = 1;
  int32_t fetchesOut_ = 0;
  bool quitSent_ = false;
};

}  // namespace tavro::pop3
