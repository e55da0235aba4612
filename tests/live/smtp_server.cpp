/*
 * Runs aiosmtpd as a child process and reads back what it stored. Each constructor ends in
 * launch(), which makes a temporary folder, settles the Maildir and log paths and calls start()
 * with new ports until one attempt works; start() turns the options into a command line for
 * process_. Results come back through the file system alone: count() and messages() read the
 * Maildir and never talk to the server. The child has to be stopped before the folder it writes to
 * is removed.
 */
#include "tests/live/smtp_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tavro::testing {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

// The start limit is generous: a loaded CI machine may take a while to start
// Python. It only bounds a start that never completes; no test result depends
// on it.
constexpr ServerProcess::Timing kTiming{.poll = 20ms, .startLimit = 60s, .stopGrace = 5s};
// Another process can take a free port before the server binds it, hence the retries. Any other
// failure uses up attempts too: a server that never accepts costs five start limits of 60 s.
constexpr int kPortAttempts = 5;

// The child's environment: ours, with the handler module first on PYTHONPATH.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  std::string pythonPath = TAVRO_LIVE_MODULE_DIR;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    // The prefix has 11 characters. With the module folder /m, PYTHONPATH=/a becomes
    // PYTHONPATH=/m:/a; an empty value adds nothing, not even the colon.
    if (kv.starts_with("PYTHONPATH=")) {
      if (kv.size() > 11) pythonPath.append(":").append(kv.substr(11));
    } else if (!kv.starts_with("PYTHONDONTWRITEBYTECODE=") && !kv.starts_with("PYTHONUNBUFFERED=")) {
      // The three variables set below are left out here, so that none appears twice.
      env.emplace_back(kv);
    }
  }
  env.push_back("PYTHONPATH=" + pythonPath);
  env.push_back("PYTHONDONTWRITEBYTECODE=1");  // no __pycache__ in the source tree
  env.push_back("PYTHONUNBUFFERED=1");
  return env;
}

}  // namespace

MaildirSmtpServer::MaildirSmtpServer() : process_(kTiming) { launch({}); }

MaildirSmtpServer::MaildirSmtpServer(SmtpOptions options) : options_(options), process_(kTiming) {
  launch({});
}

MaildirSmtpServer::MaildirSmtpServer(fs::path maildir, SmtpOptions options)
    : options_(options), process_(kTiming) {
  // launch() takes an empty path as a wish for a Maildir of its own, so a caller's empty path has
  // to be caught here.
  if (maildir.empty()) throw std::invalid_argument("MaildirSmtpServer: no Maildir given");
  launch(fs::absolute(maildir));
}

// An empty path: a Maildir of its own, in its folder.
void MaildirSmtpServer::launch(fs::path maildir) {
  std::string tmpl = (fs::temp_directory_path() / "tavro-live-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  root_ = tmpl;
  maildir_ = maildir.empty() ? root_ / "Maildir" : std::move(maildir);
  log_ = root_ / "server.log";

  std::string why;
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    if (start(freeLoopbackPort(), why)) return;
  }
  // Read before the folder goes, since the log lies in it. The destructor does not run for an
  // object whose constructor throws, so launch() removes the folder itself.
  std::string output = log();
  std::error_code ec;
  fs::remove_all(root_, ec);
  throw std::runtime_error("the SMTP server (" TAVRO_LIVE_PYTHON " -m aiosmtpd) did not start: " +
                           why + "\n--- its output ---\n" + output);
}

MaildirSmtpServer::~MaildirSmtpServer() {
  process_.stop();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

bool MaildirSmtpServer::start(uint16_t port, std::string& why) {
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  // Any of these options needs tavro_smtpd.py. A certificate alone does not count: it is used only
  // with TLS.
  if (options_.tls != SmtpOptions::Tls::None || options_.auth || options_.sizeLimit != 0 ||
      !options_.refusedDomain.empty()) {
    std::vector<std::string> args = {TAVRO_LIVE_PYTHON, TAVRO_LIVE_MODULE_DIR "/tavro_smtpd.py",
                                     "--listen", listen, "--maildir", maildir_.string()};
    if (options_.tls != SmtpOptions::Tls::None) {
      const TestCertificate& c =
          options_.certificate ? *options_.certificate : TestCa::get().server();
      args.insert(args.end(),
                  {"--tls", options_.tls == SmtpOptions::Tls::StartTls ? "starttls" : "implicit",
                   "--cert", c.cert.string(), "--key", c.key.string()});
    }
    if (options_.auth) {
      args.insert(args.end(), {"--user", std::string(kUser), "--password", std::string(kPassword)});
    }
    if (options_.sizeLimit != 0)
      args.insert(args.end(), {"--size", std::to_string(options_.sizeLimit)});
    if (!options_.refusedDomain.empty())
      args.insert(args.end(), {"--refuse", std::string(options_.refusedDomain)});
    return process_.start({.args = std::move(args), .env = childEnvironment(), .output = log_},
                          port, why);
  }
  // The handler class is found through the PYTHONPATH of childEnvironment(). -n keeps aiosmtpd
  // from changing to another user when run as root.
  return process_.start({.args = {TAVRO_LIVE_PYTHON, "-m", "aiosmtpd", "-n", "-l", listen, "-c",
                                  "tavro_maildir.Handler", maildir_.string()},
                         .env = childEnvironment(),
                         .output = log_},
                        port, why);
}

size_t MaildirSmtpServer::count() const {
  std::error_code ec;
  // Until the Maildir has a folder new this fails, which counts as no messages.
  auto it = fs::directory_iterator(maildir_ / "new", ec);
  if (ec) return 0;
  return static_cast<size_t>(std::distance(it, fs::directory_iterator()));
}

std::vector<StoredMail> MaildirSmtpServer::messages() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(maildir_ / "new", ec))
    names.push_back(e.path().filename().string());
  // Names begin with the time of arrival in nanoseconds, all of one length.
  std::sort(names.begin(), names.end());

  std::vector<StoredMail> mails;
  for (const auto& name : names) {
    StoredMail m;
    // A message and its envelope have the same file name in two folders.
    m.content = readWholeFile(maildir_ / "new" / name);
    std::istringstream env(readWholeFile(maildir_ / "envelope" / name));
    for (std::string line; std::getline(env, line);) {
      auto tab = line.find('\t');
      std::string field = line.substr(0, tab), value = tab == line.npos ? "" : line.substr(tab + 1);
      if (field == "mail_from")
        m.mailFrom = value;
      else if (field == "rcpt_to")
        m.rcptTos.push_back(value);
      else if (field == "mail_option")
        m.mailOptions.push_back(value);
    }
    mails.push_back(std::move(m));
  }
  return mails;
}

std::string MaildirSmtpServer::log() const { return process_.output(); }

}  // namespace tavro::testing
