#include "tests/faults/cut_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tests/support/child_process.h"

namespace tavro::faults {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::string describe(const Plan& p) {
  return std::string(p.fault == Fault::Cut ? "cut" : "stall") + " after " +
         std::to_string(p.after) + " bytes " +
         (p.direction == Direction::ToClient   ? "to the client"
          : p.direction == Direction::ToServer ? "to the server"
                                               : "of the conversation");
}

const char* directionName(Direction d) {
  return d == Direction::ToClient   ? "server to client"
         : d == Direction::ToServer ? "client to server"
                                    : "whole conversation";
}

std::string sweepName(const Sweep& s) {
  return std::string(s.fault == Fault::Cut ? "Cut" : "Stall") +
         (s.direction == Direction::ToClient   ? "ServerToClient"
          : s.direction == Direction::ToServer ? "ClientToServer"
                                               : "WholeConversation");
}

// One accepted connection and its way to the server. Each direction's thread
// stops when its source ends or when the link's wake pipe is written; the
// thread that stops second closes both sockets, when neither thread can touch
// them any more.
struct CutProxy::Link {
  int client = -1, server = -1;
  int wake[2] = {-1, -1};
  Plan plan;
  std::mutex* mu;
  std::condition_variable* cv;
  Record record;  // guarded by *mu
  // Bytes counted towards the plan, guarded by *mu: one count per direction,
  // and one for both together.
  size_t passed[3] = {0, 0, 0};
  int stopped = 0;
  std::thread up, down;

  void stopAll() {
    char c = 1;
    [[maybe_unused]] ssize_t w = ::write(wake[1], &c, 1);
  }

  void run(Direction d) {
    const int src = d == Direction::ToServer ? client : server;
    const int dst = d == Direction::ToServer ? server : client;
    const bool planned =
        plan.fault != Fault::None && (plan.direction == d || plan.direction == Direction::Both);
    size_t& count = passed[static_cast<int>(plan.direction)];  // guarded by *mu
    // Whether the plan's point has been reached, by this direction or (when
    // both are counted) by the other.
    auto reached = [&] {
      std::lock_guard lock(*mu);
      return planned && count == plan.after;
    };
    bool stalled = false;
    if (planned && plan.after == 0) {
      {
        std::lock_guard lock(*mu);
        record.faulted = true;
      }
      if (plan.fault == Fault::Cut) {
        stopAll();
        return finish();
      }
      stalled = true;
    }
    char buf[65536];
    for (;;) {
      pollfd p[2] = {{src, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents) break;
      ssize_t n = ::recv(src, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The source is done. Pass its close on, unless this direction is
        // stalled (or the conversation is, counted both ways): then the
        // whole connection ends with it.
        if (stalled || reached())
          stopAll();
        else
          ::shutdown(dst, SHUT_WR);
        break;
      }
      if (stalled) continue;  // read and dropped: the other side hears nothing
      // The bytes that may pass are taken from the count before they are
      // written, so that with both directions counted the order in which
      // the two threads take them is the order of the conversation.
      size_t take = static_cast<size_t>(n);
      bool last = false;
      if (planned) {
        std::lock_guard lock(*mu);
        take = std::min(take, plan.after - count);
        count += take;
        last = take > 0 && count == plan.after;
      }
      if (take == 0) {
        // The other direction reached the point first: from here on this
        // one is stalled too, or cut once that thread has written its last
        // bytes and woken this one.
        stalled = true;
        continue;
      }
      bool ok = writeAll(dst, buf, take);
      {
        std::lock_guard lock(*mu);
        (d == Direction::ToServer ? record.toServer : record.toClient) += take;
        std::string& kept = d == Direction::ToServer ? record.serverBytes : record.clientBytes;
        kept.append(buf, std::min(take, kKeptBytes - std::min(kKeptBytes, kept.size())));
        if (last) record.faulted = true;
      }
      if (!ok) {
        stopAll();
        break;
      }
      if (last) {
        if (plan.fault == Fault::Cut) {
          stopAll();
          break;
        }
        stalled = true;
      }
    }
    finish();
  }

  void finish() {
    std::lock_guard lock(*mu);
    if (++stopped < 2) return;
    ::close(client);
    ::close(server);
    ::close(wake[0]);
    ::close(wake[1]);
    record.finished = true;
    cv->notify_all();
  }
};

CutProxy::CutProxy(uint16_t upstreamPort) : upstream_(upstreamPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) fail("proxy: socket");
  sockaddr_in a = testing::loopbackAddress(0);
  socklen_t len = sizeof a;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    ::close(listenFd_);
    errno = e;
    fail("proxy: listen on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) fail("proxy: pipe");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

CutProxy::~CutProxy() {
  char c = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_[1], &c, 1);
  acceptor_.join();
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    links = links_;
    for (auto& l : links)
      if (!l->record.finished) l->stopAll();
  }
  for (auto& l : links) {
    l->up.join();
    l->down.join();
  }
  ::close(listenFd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void CutProxy::setPlan(Plan plan) {
  std::lock_guard lock(mu_);
  plan_ = plan;
}

CutProxy::Record CutProxy::latest() const {
  std::lock_guard lock(mu_);
  return links_.empty() ? Record{} : links_.back()->record;
}

size_t CutProxy::connections() const {
  std::lock_guard lock(mu_);
  return links_.size();
}

bool CutProxy::waitFinished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout,
                      [&] { return links_.empty() || links_.back()->record.finished; });
}

void CutProxy::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    auto link = std::make_shared<Link>();
    link->client = c;
    link->mu = &mu_;
    link->cv = &cv_;
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    link->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = testing::loopbackAddress(upstream_);
    bool connected = link->server >= 0 &&
                     ::connect(link->server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (link->server >= 0) ::setsockopt(link->server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::pipe2(link->wake, O_CLOEXEC) != 0) {
      ::close(c);
      if (link->server >= 0) ::close(link->server);
      continue;
    }
    std::lock_guard lock(mu_);
    link->plan = plan_;
    links_.push_back(link);
    if (!connected) {
      link->record.upstreamFailed = true;
      link->stopAll();
    }
    Link* l = link.get();
    link->up = std::thread([l] { l->run(Direction::ToServer); });
    link->down = std::thread([l] { l->run(Direction::ToClient); });
  }
}

}  // namespace tavro::faults
