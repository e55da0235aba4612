// A fast SMTP server on 127.0.0.1 for load tests: it accepts every command of
// one connection at a time on a thread of its own and keeps nothing of a
// message but its length and a checksum, so that ten thousand messages cost
// it no memory and a test can measure the memory of the client beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>

namespace tavro::faults {

// FNV-1a over the bytes, as the sink sums each message.
uint64_t checksum(std::string_view bytes);

class SmtpSink {
 public:
  SmtpSink();  // throws std::system_error when it cannot listen
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  uint16_t port() const { return port_; }

  // The checksum of the data the messages should have: the bytes between the
  // reply to DATA and the final "." line, its CR LF included ("text\r\n.\r\n"
  // sums "text\r\n"). Counting starts anew.
  void expect(uint64_t sum);
  // Messages whose data had the expected checksum, and messages in all.
  size_t matching() const;
  size_t messages() const { return messages_; }
  size_t connections() const { return connections_; }
  // Connections the sink has closed again.
  size_t closed() const { return closed_; }

 private:
  void serve();
  void dialogue(int fd);

  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<size_t> messages_{0}, connections_{0}, closed_{0};
  mutable std::mutex mu_;
  uint64_t expected_ = 0;
  size_t matching_ = 0;
  std::thread thread_;
};

}  // namespace tavro::faults
