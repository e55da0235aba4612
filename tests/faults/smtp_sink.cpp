#include "tests/faults/smtp_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tavro::faults {
namespace {

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

constexpr uint64_t kOffset = 14695981039346656037ull, kPrime = 1099511628211ull;

}  // namespace

uint64_t checksum(std::string_view bytes) {
  uint64_t h = kOffset;
  for (unsigned char c : bytes) h = (h ^ c) * kPrime;
  return h;
}

SmtpSink::SmtpSink() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "SMTP sink: listen on 127.0.0.1");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

SmtpSink::~SmtpSink() {
  char c = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_[1], &c, 1);
  thread_.join();
  ::close(listenFd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void SmtpSink::expect(uint64_t sum) {
  std::lock_guard lock(mu_);
  expected_ = sum;
  matching_ = 0;
}

size_t SmtpSink::matching() const {
  std::lock_guard lock(mu_);
  return matching_;
}

void SmtpSink::serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
    if (p[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    dialogue(fd);
    ::close(fd);
    ++closed_;
  }
}

// Line by line: every command is answered at its CR LF; after DATA the data
// is summed up to the line "." and answered with 250. QUIT, the peer's close
// or the sink's end ends the connection.
void SmtpSink::dialogue(int fd) {
  if (!sendAll(fd, "220 sink.test ready\r\n")) return;
  std::string line;   // the command being read
  bool data = false;  // inside DATA
  uint64_t sum = kOffset;
  // The data's last bytes, not summed yet: they may be the final ".\r\n".
  std::string held;
  bool lineStart = true;  // the held bytes begin a line
  char last = 0;          // the last byte summed
  char buf[65536];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
    if (p[1].revents) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (data) {
        held += c;
        if (lineStart && held == ".\r\n") {
          data = false;
          ++messages_;
          {
            std::lock_guard lock(mu_);
            if (sum == expected_) ++matching_;
          }
          if (!sendAll(fd, "250 queued\r\n")) return;
        } else if (held.size() == 3 || !lineStart || held[0] != '.') {
          // The first held byte cannot begin the final line: sum it.
          sum = (sum ^ static_cast<unsigned char>(held[0])) * kPrime;
          lineStart = held[0] == '\n' && last == '\r';
          last = held[0];
          held.erase(0, 1);
          // What remains may begin a line now; look at it again next time.
          while (!held.empty() && (!lineStart || held[0] != '.')) {
            sum = (sum ^ static_cast<unsigned char>(held[0])) * kPrime;
            lineStart = held[0] == '\n' && last == '\r';
            last = held[0];
            held.erase(0, 1);
          }
        }
        continue;
      }
      line += c;
      if (!line.ends_with("\r\n")) continue;
      if (line.starts_with("QUIT")) return;
      if (line == "DATA\r\n") {
        data = true;
        sum = kOffset;
        held.clear();
        lineStart = true;
        last = '\n';
        if (!sendAll(fd, "354 go ahead\r\n")) return;
      } else if (line != "\r\n" && !sendAll(fd, "250 ok\r\n")) {
        return;
      }
      line.clear();
    }
  }
}

}  // namespace tavro::faults
