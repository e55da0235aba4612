#include "tests/support/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace tavro::testing {
namespace {

constexpr int kWaitMs = 10000;

// Waits for fd to be readable, or the stop; false on the stop or a time-out.
bool readable(int fd, int stop) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  return ::poll(p, 2, kWaitMs) > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) &&
         !(p[1].revents & POLLIN);
}

void writeAll(int fd, const std::string& bytes) {
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Reads plain bytes until `until` has come; false when the client ends first.
bool readUntil(int fd, int stop, const std::string& until) {
  std::string got;
  char buf[512];
  while (got.find(until) == std::string::npos) {
    if (!readable(fd, stop)) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void drain(int fd, int stop) {
  char buf[512];
  while (readable(fd, stop) && ::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

}  // namespace

TlsServer::TlsServer(Spec spec) : spec_(std::move(spec)) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_ < 0 || stop_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_, 4) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("TlsServer: no loopback socket");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
  const uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  if (int fd = conn_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  thread_.join();
  ::close(listen_);
  ::close(stop_);
}

std::string TlsServer::serverName() const {
  std::lock_guard lock(mutex_);
  return serverName_;
}

void TlsServer::sendPlain(const std::string& bytes) {
  if (int fd = conn_.load(); fd >= 0) writeAll(fd, bytes);
}

void TlsServer::serve() {
  // OpenSSL writes with write(2): a client that has gone must cost this
  // thread an EPIPE, not the process a SIGPIPE. A signal a thread causes is
  // its own, and goes with it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  if (!readable(listen_, stop_)) return;
  const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  timeval tv{kWaitMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  conn_ = fd;
  serveConnection(fd);
  conn_ = -1;
  ::close(fd);
}

void TlsServer::serveConnection(int fd) {
  switch (spec_.mode) {
    case Mode::Plain:
      writeAll(fd, spec_.greeting);
      return drain(fd, stop_);
    case Mode::Implicit:
      break;
    case Mode::Upgrade:
    case Mode::InjectAfterHello:
    case Mode::UpgradeStalls:
      writeAll(fd, "+OK plain\r\n");
      if (!readUntil(fd, stop_, "STLS\r\n")) return;
      writeAll(fd, "+OK begin TLS\r\n");
      if (spec_.mode == Mode::UpgradeStalls) return drain(fd, stop_);
      if (spec_.mode == Mode::InjectAfterHello) {
        if (!readable(fd, stop_)) return;  // the ClientHello
        writeAll(fd, "+OK injected\r\n");
        return drain(fd, stop_);
      }
      break;
  }
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate_chain_file(ctx.get(), spec_.cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx.get(), spec_.key.c_str(), SSL_FILETYPE_PEM);
  if (spec_.maxVersion) {
    // An old version needs the oldest security level to be offered at all.
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_min_proto_version(ctx.get(), 0);
    SSL_CTX_set_max_proto_version(ctx.get(), spec_.maxVersion);
    SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
  }
  // The name is taken as the ClientHello is read, before the server answers
  // it: a client that then gives up cannot be faster than the record.
  SSL_CTX_set_tlsext_servername_callback(ctx.get(), +[](SSL* s, int*, void* arg) {
    auto* self = static_cast<TlsServer*>(arg);
    if (const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) {
      std::lock_guard lock(self->mutex_);
      self->serverName_ = name;
    }
    return SSL_TLSEXT_ERR_OK;
  });
  SSL_CTX_set_tlsext_servername_arg(ctx.get(), this);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    return;
  }
  SSL_write(ssl.get(), spec_.greeting.data(), static_cast<int>(spec_.greeting.size()));
  char buf[4096];
  for (;;) {
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) break;
    SSL_write(ssl.get(), buf, n);
  }
  SSL_shutdown(ssl.get());
  ERR_clear_error();
}

}  // namespace tavro::testing
