#include "tests/live/dovecot_server.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace tavro::testing {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

// Dovecot starts in some 40 ms; the start limit only bounds a start that never
// completes. In the foreground the master stops its processes and exits at
// once on SIGTERM; the grace only bounds a stop that never completes.
constexpr ServerProcess::Timing kTiming{.poll = 10ms, .startLimit = 60s, .stopGrace = 10s};
constexpr int kPortAttempts = 5;
// Bounds a reply that never comes to talk(), so that a stuck server fails the
// test with its log instead of hanging it. No result depends on it.
constexpr int kReplyLimitSeconds = 120;
// The first message's file name carries this time; each later one a second more,
// which is the order in which Dovecot numbers new messages.
constexpr long kFirstDelivery = 1'700'000'000;

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void writeFile(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) fail("cannot write " + p.string());
}

// Blocking line and reply reading over one connection, for talk().
class Connection {
 public:
  explicit Connection(uint16_t port) : fd_(connectLoopback(port)) {
    if (fd_ < 0) fail("connect to 127.0.0.1:" + std::to_string(port));
    timeval limit{kReplyLimitSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("send to the POP3 server");
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  // One line, its CR LF included.
  std::string line() {
    size_t end;
    while ((end = buffer_.find("\r\n", scanned_)) == std::string::npos) {
      scanned_ = buffer_.empty() ? 0 : buffer_.size() - 1;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("no reply from the POP3 server");
      if (n == 0) throw std::runtime_error("the POP3 server closed the connection");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    std::string l = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 2);
    scanned_ = 0;
    return l;
  }

  // A multi-line reply: the status line, then lines up to and including ".".
  std::string multiLine(std::string first) {
    for (std::string l; l != ".\r\n";) first += (l = line());
    return first;
  }

 private:
  int fd_;
  std::string buffer_;
  size_t scanned_ = 0;
};

}  // namespace

DovecotServer::DovecotServer(DovecotOptions options) : options_(options), process_(kTiming) {
  std::string tmpl = (fs::temp_directory_path() / "tavro-pop3-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
  root_ = tmpl;
  home_ = root_ / "home";
  maildir_ = home_ / "Maildir";
  config_ = root_ / "dovecot.conf";
  log_ = root_ / "dovecot.log";

  std::string why;
  try {
    // Dovecot's login and auth processes run as its own users and must reach
    // the files here; mkdtemp makes the folder private.
    if (::chmod(root_.c_str(), 0755) != 0) fail("chmod " + root_.string());
    if (::geteuid() == 0) {
      // Dovecot will not run a mail process as uid 0.
      const passwd* pw = ::getpwnam("nobody");
      const group* gr = ::getgrnam("nogroup");
      mailUid_ = pw ? pw->pw_uid : 65534;
      mailGid_ = gr ? gr->gr_gid : 65534;
    } else {
      mailUid_ = ::getuid();
      mailGid_ = ::getgid();
    }
    fs::create_directories(home_);
    if (!options_.adoptMaildir.empty()) adopt(options_.adoptMaildir);
    for (const char* sub : {"tmp", "new", "cur"}) fs::create_directories(maildir_ / sub);
    for (const fs::path& p :
         {home_, maildir_, maildir_ / "tmp", maildir_ / "new", maildir_ / "cur"}) {
      if (::chown(p.c_str(), mailUid_, mailGid_) != 0) fail("chown " + p.string());
    }
    // The passdb's extra field nodelay=y takes away the delay of a failed
    // login, together with auth_failure_delay and the penalty listener below.
    writeFile(root_ / "passwd", std::string(kUser) + ":{PLAIN}" + std::string(kPassword) + ":" +
                                    std::to_string(mailUid_) + ":" + std::to_string(mailGid_) +
                                    "::" + home_.string() + "::nodelay=y\n");
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
      if (start(freeLoopbackPort(), why)) return;
    }
  } catch (const std::exception& e) {
    why = e.what();
  }
  std::string output = log();
  std::error_code ec;
  fs::remove_all(root_, ec);
  throw std::runtime_error("the POP3 server (" TAVRO_LIVE_DOVECOT ") did not start: " + why +
                           "\n--- its log ---\n" + output);
}

void DovecotServer::adopt(const fs::path& from) const {
  std::error_code ec;
  fs::rename(from, maildir_, ec);
  if (ec == std::errc::cross_device_link) {
    fs::copy(from, maildir_, fs::copy_options::recursive);
    fs::remove_all(from);
  } else if (ec) {
    throw std::system_error(ec, "move " + from.string() + " to " + maildir_.string());
  }
  if (::geteuid() != 0) return;
  // The files a program running as root delivered are root's, mode 0600.
  for (const auto& e : fs::recursive_directory_iterator(maildir_)) {
    if (::lchown(e.path().c_str(), mailUid_, mailGid_) != 0) fail("chown " + e.path().string());
  }
}

DovecotServer::~DovecotServer() {
  process_.stop();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void DovecotServer::writeConfig(uint16_t port) const {
  // Plain-text logins on 127.0.0.1 (and TLS on kTlsHost when asked for), the
  // pop3 protocol only, everything Dovecot keeps under root_. A failed login
  // is answered after a flat half second: no failure delay, no per-address
  // penalty (anvil-auth-penalty).
  std::string c = R"(protocols = pop3
listen = 127.0.0.1
base_dir = @ROOT@/run
state_dir = @ROOT@/state
log_path = @ROOT@/dovecot.log
@SECURITY@
auth_verbose = yes
auth_failure_delay = 0
first_valid_uid = @UID@
last_valid_uid = @UID@
mail_location = maildir:~/Maildir
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u @ROOT@/passwd
}
userdb {
  driver = passwd-file
  args = username_format=%u @ROOT@/passwd
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = @PORT@
  }
@TLSLISTENERS@  @NOCHROOT@
}
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
  @NOCHROOT@
}
)";
  std::string security = "ssl = no\ndisable_plaintext_auth = no\nauth_mechanisms = plain";
  std::string tlsListeners = "  inet_listener pop3s {\n    port = 0\n  }\n";
  if (options_.tls) {
    const TestCertificate& cert =
        options_.certificate ? *options_.certificate : TestCa::get().server();
    // "<" makes Dovecot read the file; the passwords are {PLAIN}, from which
    // it derives what SCRAM needs.
    security = "ssl = yes\nssl_cert = <" + cert.cert.string() + "\nssl_key = <" +
               cert.key.string() +
               "\nverbose_ssl = yes\ndisable_plaintext_auth = yes\n"
               "auth_mechanisms = plain login scram-sha-1 scram-sha-256";
    tlsListeners = "  inet_listener pop3_stls {\n    address = " + tlsAddress() +
                   "\n    port = " + std::to_string(stlsPort_) +
                   "\n  }\n  inet_listener pop3s {\n    address = " + tlsAddress() +
                   "\n    port = " + std::to_string(pop3sPort_) + "\n    ssl = yes\n  }\n";
  }
  std::string unprivileged;
  if (::geteuid() != 0) {
    // Every process runs as we do, and nothing can chroot.
    const passwd* pw = ::getpwuid(::geteuid());
    const group* gr = ::getgrgid(::getegid());
    if (!pw || !gr) throw std::runtime_error("no name for the current user or group");
    unprivileged = std::string("default_internal_user = ") + pw->pw_name +
                   "\ndefault_internal_group = " + gr->gr_name +
                   "\ndefault_login_user = " + pw->pw_name + "\n";
  }
  const std::pair<std::string_view, std::string> fields[] = {
      {"@ROOT@", root_.string()},
      {"@UID@", std::to_string(mailUid_)},
      {"@PORT@", std::to_string(port)},
      {"@NOCHROOT@", unprivileged.empty() ? "" : "chroot ="},
      {"@SECURITY@", security},
      {"@TLSLISTENERS@", tlsListeners},
  };
  for (const auto& [name, value] : fields) {
    for (size_t at; (at = c.find(name)) != std::string::npos;) c.replace(at, name.size(), value);
  }
  writeFile(config_, unprivileged + c);
}

bool DovecotServer::start(uint16_t port, std::string& why) {
  if (options_.tls) {
    // Free on 127.0.0.1 is a good guess for 127.0.0.2; when it is taken
    // Dovecot exits and the caller tries other ports. Dovecot opens every
    // listener before it serves any, so the plain one tells when all are up.
    for (stlsPort_ = port; stlsPort_ == port;) stlsPort_ = freeLoopbackPort();
    for (pop3sPort_ = port; pop3sPort_ == port || pop3sPort_ == stlsPort_;)
      pop3sPort_ = freeLoopbackPort();
  }
  writeConfig(port);
  // Dovecot writes its own log; the output file catches what it says before
  // it has one.
  return process_.start({.args = {TAVRO_LIVE_DOVECOT, "-F", "-c", config_.string()},
                         .env = std::nullopt,
                         .output = root_ / "dovecot.out"},
                        port, why);
}

void DovecotServer::deliver(std::string_view content) {
  unsigned n = ++delivered_;
  std::string name = std::to_string(kFirstDelivery + n) + ".M" + std::to_string(n) + "P" +
                     std::to_string(::getpid()) + ".tavro-live";
  fs::path tmp = maildir_ / "tmp" / name;
  writeFile(tmp, content);
  if (::chown(tmp.c_str(), mailUid_, mailGid_) != 0) fail("chown " + tmp.string());
  fs::rename(tmp, maildir_ / "new" / name);
}

size_t DovecotServer::count() const {
  size_t n = 0;
  for (const char* sub : {"new", "cur"}) {
    for (const auto& e : fs::directory_iterator(maildir_ / sub)) n += e.is_regular_file();
  }
  return n;
}

size_t DovecotServer::countOnceSettled(size_t expected, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t n = count();
  while (n != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = count();
  }
  return n;
}

void DovecotServer::clear() {
  for (const char* sub : {"new", "cur"}) {
    for (const auto& e : fs::directory_iterator(maildir_ / sub)) fs::remove(e.path());
  }
}

std::vector<std::string> DovecotServer::talk(const std::vector<std::string>& commands) const {
  try {
    Connection c(port());
    c.line();  // the greeting
    std::vector<std::string> replies;
    for (const std::string& command : commands) {
      c.send(command + "\r\n");
      std::string reply = c.line();
      // RETR, and UIDL or LIST of the whole mailbox, answer with a list.
      const bool list = command.starts_with("RETR") || command == "UIDL" || command == "LIST";
      if (list && reply.starts_with("+OK"))
        reply = c.multiLine(std::move(reply));
      replies.push_back(std::move(reply));
    }
    return replies;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(e.what()) + "\n--- the server's log ---\n" + log());
  }
}

std::vector<std::string> DovecotServer::retrReplies() const {
  std::vector<std::string> commands = {"USER " + std::string(kUser),
                                       "PASS " + std::string(kPassword)};
  const size_t n = count();
  for (size_t i = 1; i <= n; ++i) commands.push_back("RETR " + std::to_string(i));
  std::vector<std::string> replies = talk(commands);
  if (!replies[1].starts_with("+OK"))
    throw std::runtime_error("login failed: " + replies[1] + log());
  replies[1].clear();
  return {replies.begin() + 1, replies.end()};
}

std::string DovecotServer::log() const {
  std::string text = process_.output();
  std::error_code ec;
  if (fs::exists(log_, ec)) text += readWholeFile(log_);
  return text;
}

}  // namespace tavro::testing
