/*
 * Replays prepared dialogues to TCP clients on loopback and records what they send. The Script
 * methods only append steps; an accepting thread starts a player thread for each connection, which
 * walks its steps in order and then reads on until the client closes or time runs out. Players and
 * the test's queries share conns_ and timedOut_ under mu_, and cv_ announces progress to
 * waitClosed(). One byte in the wake pipe interrupts the polls of all these threads when the
 * server is destroyed.
 */
#include "tests/support/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace tavro::testing {

Script& Script::send(std::string bytes, std::chrono::milliseconds pauseBefore) {
  if (pauseBefore.count() > 0) pause(pauseBefore);
  steps_.push_back({Step::Send, std::move(bytes), {}, 0});
  return *this;
}

// Pauses go only between pieces: three pieces at 40 ms become Send, Pause, Send, Pause, Send, 80
// ms in all. An empty list adds no step.
Script& Script::sendPieces(std::vector<std::string> pieces, std::chrono::milliseconds pauseMs) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) pause(pauseMs);
    send(std::move(pieces[i]));
  }
  return *this;
}

Script& Script::expect(std::string terminator) {
  steps_.push_back({Step::Expect, std::move(terminator), {}, 0});
  return *this;
}

Script& Script::expectBytes(size_t n) {
  steps_.push_back({Step::ExpectBytes, {}, std::chrono::milliseconds(0), n});
  return *this;
}

Script& Script::pause(std::chrono::milliseconds d) {
  steps_.push_back({Step::Pause, {}, d, 0});
  return *this;
}

Script& Script::close() {
  steps_.push_back({Step::Close, {}, {}, 0});
  return *this;
}

Script& Script::reset() {
  steps_.push_back({Step::Reset, {}, {}, 0});
  return *this;
}

ScriptedServer::ScriptedServer(std::vector<Script> scripts, std::chrono::milliseconds stepTimeout)
    : scripts_(std::move(scripts)), stepTimeout_(stepTimeout) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0)
    throw std::runtime_error("scripted server: cannot listen");
  // The port was left 0, so bind() took a free one; it is read back here for port().
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) throw std::runtime_error("scripted server: pipe");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Nobody reads the byte, so the pipe stays readable for the acceptor and the players alike. The
// acceptor is joined first because it alone appends to players_; the descriptors are closed last
// because the threads still poll them. A player in a Pause step sleeps it out first.
ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ssize_t ignored = ::write(wakeFd_[1], "x", 1);
  (void)ignored;
  acceptor_.join();
  for (auto& t : players_) t.join();
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

void ScriptedServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    size_t k;
    {
      // A later emplace_back may move the slots, so a player is given the index k and not a
      // reference, and looks its slot up under the lock.
      std::lock_guard lock(mu_);
      k = conns_.size();
      conns_.emplace_back();
    }
    players_.emplace_back([this, fd, k] { play(fd, k); });
  }
}

void ScriptedServer::play(int fd, size_t k) {
  // With two scripts, connections 0, 1, 2 play scripts 0, 1, 1. With none, the script is empty and
  // the connection is only recorded.
  const Script& script = scripts_.empty() ? Script() : scripts_[std::min(k, scripts_.size() - 1)];
  size_t consumed = 0;  // received bytes matched by earlier expects
  bool open = true;
  bool clientClosed = false;
  // Reads what is there within `wait`; false on time-out, stop or close.
  auto readSome = [&](std::chrono::milliseconds wait) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(wait.count()));
    if (r <= 0 || fds[1].revents) return false;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An orderly end and a receive error both count as the client's close; a time-out or a stop
    // leaves clientClosed false, which the last loop relies on.
    if (n <= 0) {
      clientClosed = true;
      return false;
    }
    std::lock_guard lock(mu_);
    conns_[k].received.append(buf, static_cast<size_t>(n));
    return true;
  };
  // Reads until matched() holds; marks the script failed on a time-out.
  auto readUntil = [&](const std::function<bool()>& matched) {
    // One deadline covers the whole step, so a client that trickles bytes cannot stretch it.
    auto deadline = std::chrono::steady_clock::now() + stepTimeout_;
    while (!matched()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(left)) {
        std::lock_guard lock(mu_);
        timedOut_ = true;
        return false;
      }
    }
    return true;
  };
  for (const Script::Step& step : script.steps()) {
    if (!open) break;
    switch (step.kind) {
      case Script::Step::Send: {
        size_t done = 0;
        while (done < step.bytes.size()) {
          // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a write
          // to a closed connection an error instead of a SIGPIPE that could end the test process.
          ssize_t n = ::send(fd, step.bytes.data() + done, step.bytes.size() - done, MSG_NOSIGNAL);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        break;
      }
      case Script::Step::Expect:
        open = readUntil([&] {
          std::lock_guard lock(mu_);
          // Searching from consumed keeps one terminator from serving two steps: in "HELO
          // a\r\nMAIL" the first expect("\r\n") matches at 6 and sets consumed to 8, where the
          // next search starts.
          size_t at = conns_[k].received.find(step.bytes, consumed);
          if (at == std::string::npos) return false;
          consumed = at + step.bytes.size();
          return true;
        });
        break;
      case Script::Step::ExpectBytes:
        open = readUntil([&] {
          std::lock_guard lock(mu_);
          return conns_[k].received.size() >= consumed + step.count;
        });
        if (open) consumed += step.count;
        break;
      case Script::Step::Pause:
        std::this_thread::sleep_for(step.delay);
        break;
      case Script::Step::Reset:
      case Script::Step::Close:
        if (step.kind == Script::Step::Reset) {
          // Lingering for zero seconds makes close() drop the connection with a RST.
          linger lg{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        } else {
          // The end of the stream goes first, so that what the client sent
          // and this script did not read cannot turn the close into a reset.
          ::shutdown(fd, SHUT_WR);
        }
        ::close(fd);
        fd = -1;
        open = false;
        break;
    }
  }
  {
    std::lock_guard lock(mu_);
    conns_[k].finished = true;
  }
  cv_.notify_all();
  // Record whatever else the client sends until it closes.
  if (fd >= 0) {
    auto deadline = std::chrono::steady_clock::now() + stepTimeout_;
    while (!clientClosed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (!readSome(left) && !clientClosed) break;
    }
    ::close(fd);
  }
  {
    // Set only after the last read, so received() is final once waitClosed() has returned true.
    std::lock_guard lock(mu_);
    conns_[k].closed = true;
  }
  cv_.notify_all();
}

std::string ScriptedServer::received(size_t k) const {
  std::lock_guard lock(mu_);
  return k < conns_.size() ? conns_[k].received : std::string();
}

size_t ScriptedServer::connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

bool ScriptedServer::finished(size_t k) const {
  std::lock_guard lock(mu_);
  return k < conns_.size() && conns_[k].finished;
}

bool ScriptedServer::timedOut() const {
  std::lock_guard lock(mu_);
  return timedOut_;
}

bool ScriptedServer::waitClosed(size_t k, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Connection k may not have been accepted yet, so its slot is looked for again at each wake-up.
  return cv_.wait_for(lock, timeout, [&] { return k < conns_.size() && conns_[k].closed; });
}

}  // namespace tavro::testing
