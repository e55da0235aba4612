#include "tests/cli/mail_host.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace tavro::cli_test {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;
using testing::ServerProcess;

// The start limit only bounds a start that never completes (a loaded machine
// may take a while to start Python); no test result depends on it.
constexpr ServerProcess::Timing kTiming{.poll = 10ms, .startLimit = 60s, .stopGrace = 10s};
constexpr int kPortAttempts = 5;

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void writeFile(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) fail("cannot write " + p.string());
}

std::string replaced(std::string text,
                     const std::vector<std::pair<std::string, std::string>>& fields) {
  for (const auto& [name, value] : fields) {
    for (size_t at; (at = text.find(name)) != std::string::npos;)
      text.replace(at, name.size(), value);
  }
  return text;
}

// Plain-text logins on 127.0.0.1, the pop3 protocol only, everything under
// the folder; a failed login is answered at once (no failure delay, no
// per-address penalty).
constexpr const char* kDovecotConfig = R"(@UNPRIVILEGED@
protocols = pop3
listen = 127.0.0.1
base_dir = @ROOT@/run
state_dir = @ROOT@/state
log_path = @ROOT@/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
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
  inet_listener pop3s {
    port = 0
  }
  @NOCHROOT@
}
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
  @NOCHROOT@
}
)";

}  // namespace

MailHost::MailHost() : pop3_(kTiming), smtp_(kTiming) {
  std::string tmpl = (fs::temp_directory_path() / "tavro-mailhost-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
  root_ = tmpl;
  home_ = root_ / "home";
  maildir_ = home_ / "Maildir";

  std::string why;
  try {
    prepare();
    bool pop3 = false, smtp = false;
    for (int attempt = 0; attempt < kPortAttempts && !pop3; ++attempt)
      pop3 = startPop3(testing::freeLoopbackPort(), why);
    for (int attempt = 0; attempt < kPortAttempts && pop3 && !smtp; ++attempt)
      smtp = startSmtp(testing::freeLoopbackPort(), why);
    if (pop3 && smtp) return;
  } catch (const std::exception& e) {
    why = e.what();
  }
  std::string logs = log();
  pop3_.stop();
  smtp_.stop();
  std::error_code ec;
  fs::remove_all(root_, ec);
  throw std::runtime_error("the mail servers did not start: " + why + "\n--- their logs ---\n" +
                           logs);
}

MailHost::~MailHost() {
  smtp_.stop();
  pop3_.stop();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void MailHost::prepare() {
  // Dovecot's login and auth processes run as its own users and must reach
  // the files here; mkdtemp makes the folder private.
  if (::chmod(root_.c_str(), 0755) != 0) fail("chmod " + root_.string());
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("nobody");
    const group* gr = ::getgrnam("nogroup");
    mailUid_ = pw ? pw->pw_uid : 65534;
    mailGid_ = gr ? gr->gr_gid : 65534;
  } else {
    mailUid_ = ::getuid();
    mailGid_ = ::getgid();
  }
  for (const char* sub : {"tmp", "new", "cur"}) fs::create_directories(maildir_ / sub);
  for (const fs::path& p :
       {home_, maildir_, maildir_ / "tmp", maildir_ / "new", maildir_ / "cur"}) {
    if (::chmod(p.c_str(), 0755) != 0 || ::chown(p.c_str(), mailUid_, mailGid_) != 0)
      fail("chown " + p.string());
  }
  // nodelay=y, with auth_failure_delay and the penalty listener, takes away the
  // delay of a failed login.
  writeFile(root_ / "passwd", std::string(kUser) + ":{PLAIN}" + std::string(kPassword) + ":" +
                                  std::to_string(mailUid_) + ":" + std::to_string(mailGid_) +
                                  "::" + home_.string() + "::nodelay=y\n");
}

bool MailHost::startPop3(uint16_t port, std::string& why) {
  std::string unprivileged, noChroot;
  if (::geteuid() != 0) {
    // Every process runs as we do, and nothing can chroot.
    const passwd* pw = ::getpwuid(::geteuid());
    const group* gr = ::getgrgid(::getegid());
    if (!pw || !gr) throw std::runtime_error("no name for the current user or group");
    unprivileged = std::string("default_internal_user = ") + pw->pw_name +
                   "\ndefault_internal_group = " + gr->gr_name +
                   "\ndefault_login_user = " + pw->pw_name;
    noChroot = "chroot =";
  }
  writeFile(root_ / "dovecot.conf", replaced(kDovecotConfig, {{"@UNPRIVILEGED@", unprivileged},
                                                              {"@ROOT@", root_.string()},
                                                              {"@UID@", std::to_string(mailUid_)},
                                                              {"@PORT@", std::to_string(port)},
                                                              {"@NOCHROOT@", noChroot}}));
  return pop3_.start({.args = {TAVRO_LIVE_DOVECOT, "-F", "-c", (root_ / "dovecot.conf").string()},
                      .env = std::nullopt,
                      .output = root_ / "dovecot.out"},
                     port, why);
}

bool MailHost::startSmtp(uint16_t port, std::string& why) {
  // Ours, with the handler's folder first on PYTHONPATH.
  std::vector<std::string> env;
  std::string pythonPath = TAVRO_LIVE_MODULE_DIR;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("PYTHONPATH=")) {
      if (kv.size() > 11) pythonPath.append(":").append(kv.substr(11));
    } else if (!kv.starts_with("PYTHONDONTWRITEBYTECODE=")) {
      env.emplace_back(kv);
    }
  }
  env.push_back("PYTHONPATH=" + pythonPath);
  env.push_back("PYTHONDONTWRITEBYTECODE=1");  // no __pycache__ in the source tree
  return smtp_.start({.args = {TAVRO_LIVE_PYTHON, "-m", "aiosmtpd", "-n", "-l",
                               "127.0.0.1:" + std::to_string(port), "-c", "tavro_maildir.Handler",
                               maildir_.string()},
                      .env = std::move(env),
                      .output = root_ / "smtp.log"},
                     port, why);
}

size_t MailHost::count() const {
  size_t n = 0;
  for (const char* sub : {"new", "cur"}) {
    for (const auto& e : fs::directory_iterator(maildir_ / sub)) n += e.is_regular_file();
  }
  return n;
}

std::vector<std::string> MailHost::envelopes() const {
  std::vector<std::string> v;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(maildir_ / "envelope", ec))
    v.push_back(testing::readWholeFile(e.path()));
  return v;
}

std::string MailHost::log() const {
  std::string text;
  for (const char* name : {"dovecot.out", "dovecot.log", "smtp.log"}) {
    std::error_code ec;
    if (fs::exists(root_ / name, ec))
      text += "[" + std::string(name) + "]\n" + testing::readWholeFile(root_ / name);
  }
  return text;
}

}  // namespace tavro::cli_test
