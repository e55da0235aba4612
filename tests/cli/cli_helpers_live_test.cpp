// The commands and files that `tavro check` waits on besides the server, run
// against Dovecot: a password command, a password file that is a pipe, a
// delivery command (--mda) in clear and over STLS, and an mbox that another program has locked. None of them
// may hold the session past its limits; what was not kept stays on the
// server.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/tavro_program.h"
#include "tests/live/dovecot_server.h"
#include "tests/support/child_process.h"
#include "tests/support/test_ca.h"

namespace tavro::cli_test {
namespace {

namespace fs = std::filesystem;
using testing::DovecotOptions;
using testing::DovecotServer;
using testing::TestCa;

constexpr int kTempFail = 75;
const std::string kPassword(DovecotServer::kPassword);
const std::vector<std::string> kMailbox = {
    "From: ann@example.org\r\nSubject: one\r\n\r\nfirst\r\n",
    "From: bob@example.net\r\nSubject: two\r\n\r\nsecond\r\n",
};

enum class Route { Plain, Secure };

bool ends(pid_t pid) { return testing::endsWithin(pid, std::chrono::seconds(30)); }

class CliHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& m : kMailbox) server_->deliver(m);
    // A run that hangs is ended long after every limit of these tests.
    tavro_.limitEachRun(std::chrono::seconds(60));
  }
  // check with --timeout 1: commands and pipes get 5 s. The plain route
  // is the listener on 127.0.0.1, which allows a login in clear.
  Outcome check(Route route, std::vector<std::string> more,
                std::vector<std::string> env = {"TAVRO_PASSWORD=" + kPassword}) const {
    std::vector<std::string> a =
        route == Route::Plain
            ? std::vector<std::string>{"check", "--security", "none", "--server", "127.0.0.1",
                                       "--port", std::to_string(server_->port())}
            : std::vector<std::string>{"check",    std::string("--server"),
                                       std::string(DovecotServer::kTlsHost), "--port",
                                       std::to_string(server_->stlsPort()), "--cafile",
                                       TestCa::get().caCert().string()};
    a.insert(a.end(), {"--user", std::string(DovecotServer::kUser), "--timeout", "1"});
    a.insert(a.end(), more.begin(), more.end());
    return tavro_(a, "", env);
  }

  // The environment that Tavro gives the program, for a run through another
  // program (bash, a terminal).
  std::vector<std::string> programEnv(std::vector<std::string> more = {}) const {
    more.insert(more.end(), {"XDG_CONFIG_HOME=" + (tavro_.dir() / "config").string(),
                             "XDG_DATA_HOME=" + (tavro_.dir() / "data").string(),
                             "XDG_STATE_HOME=" + (tavro_.dir() / "state").string(),
                             "NETRC=" + (tavro_.dir() / "netrc").string()});
    return testing::environmentWith(more, {"TAVRO_PASSWORD"});
  }

  std::unique_ptr<DovecotServer> server_ =
      std::make_unique<DovecotServer>(DovecotOptions{.tls = true});
  Tavro tavro_;
};

struct Hang {
  const char* name;
  Route route;
  std::string option;   // given the file or the command
  std::string command;  // before the hanging part; empty: the option takes a FIFO
  std::string err;      // said on standard error
};
void PrintTo(const Hang& h, std::ostream* os) { *os << h.name; }

class CliHangingHelper : public CliHelpers, public ::testing::WithParamInterface<Hang> {};

// A command that never ends (it waits for a child that sleeps, and the
// child holds its output open) or a FIFO that nobody writes: check ends
// with 75 once the limit has passed, deletes nothing, and neither the
// command nor its child is left running.
TEST_P(CliHangingHelper, EndsWithStatus75AndLeavesNothingRunning) {
  const Hang& h = GetParam();
  const fs::path pids = tavro_.dir() / "pids";
  std::string value;
  if (h.command.empty()) {
    value = (tavro_.dir() / "fifo").string();
    ASSERT_EQ(::mkfifo(value.c_str(), 0600), 0);
  } else {
    value = h.command + "sleep 1000 & echo $$ $! > '" + pids.string() + "'; wait";
  }
  std::vector<std::string> more = {h.option, value};
  if (h.option != "--mda") more.insert(more.end(), {"--out", tavro_.dir().string()});
  const Outcome r = check(h.route, more);
  EXPECT_EQ(r.status, kTempFail) << r.err << server_->log();
  EXPECT_NE(r.err.find(h.err), std::string::npos) << r.err;
  EXPECT_EQ(server_->count(), kMailbox.size()) << "nothing was deleted";
  if (h.command.empty()) return;
  pid_t shell = 0, child = 0;
  std::ifstream(pids) >> shell >> child;
  ASSERT_GT(child, 0) << "the command ran";
  EXPECT_TRUE(ends(shell)) << "the command is ended";
  EXPECT_TRUE(ends(child)) << "and so is the child in its group";
}

const std::string kMdaLate =
    "the delivery command did not finish within 5 s; it stays on the server";
const std::string kPasswordLate = "tavro: the password command did not finish within 5 s\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, CliHangingHelper,
    ::testing::Values(
        Hang{"MdaInClear", Route::Plain, "--mda", "cat > /dev/null; ", kMdaLate},
        Hang{"MdaThroughRetrieveMail", Route::Secure, "--mda", "cat > /dev/null; ", kMdaLate},
        Hang{"MdaThatReadsNothing", Route::Secure, "--mda", ":; ", kMdaLate},
        Hang{"PasswordCommand", Route::Secure, "--password-command", ":; ", kPasswordLate},
        Hang{"PasswordCommandPrintingFirst", Route::Secure, "--password-command",
             "echo '" + kPassword + "'; ", kPasswordLate},
        // The password and the end of its output, then a wait for ever.
        Hang{"PasswordCommandAfterItsOutput", Route::Secure, "--password-command",
             "echo '" + kPassword + "'; exec > /dev/null; ", kPasswordLate},
        Hang{"PasswordFileAFifoNobodyWrites", Route::Secure, "--password-file", "",
             "fifo: no line came through the pipe within 5 s\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A command that exits 0 without reading a message of 1 MiB did not take
// it: 75, and it stays on the server; in clear and over STLS.
TEST_F(CliHelpers, MdaThatDoesNotReadTheWholeMessageKeepsItOnTheServer) {
  server_->clear();
  server_->deliver("From: big@example.org\r\nSubject: big\r\n\r\n" +
                   std::string(1 << 20, 'b') + "\r\n");
  for (Route route : {Route::Plain, Route::Secure}) {
    const Outcome r = check(route, {"--mda", "true"});
    EXPECT_EQ(r.status, kTempFail) << r.err;
    EXPECT_NE(r.err.find("without reading the whole message; it stays on the server"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(server_->count(), 1u);
  }
  const fs::path got = tavro_.dir() / "got";
  const Outcome r = check(Route::Secure, {"--mda", "cat > '" + got.string() + "'"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server_->count(), 0u);
  std::error_code ec;
  EXPECT_EQ(fs::file_size(got, ec),
            std::string("From: big@example.org\nSubject: big\n\n").size() + (1 << 20) + 1);
}

// A password file that is a pipe is read as its writer writes it: a FIFO
// that another program fills, and the /dev/fd/N of bash's process
// substitution.
TEST_F(CliHelpers, PasswordFileMayBeAPipe) {
  const fs::path fifo = tavro_.dir() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader that closed early fails the write, it does not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] {
    // Opened once check opens it for reading; written a little later.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string line = kPassword + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  });
  const Outcome r = check(Route::Secure, {"--password-file", fifo.string()}, {});
  // A writer still waiting for a reader is let through.
  const int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (unblock >= 0) ::close(unblock);
  EXPECT_EQ(r.status, 0) << r.err << server_->log();
  EXPECT_NE(r.err.find("listing the mailbox"), std::string::npos) << r.err;

  const std::string script =
      "exec \"$@\" --password-file <(printf '%s\\n' '" + kPassword + "')";
  std::vector<std::string> argv = {"bash", "-c", script, "bash", TAVRO_CLI,
                                   "check", "--server", std::string(DovecotServer::kTlsHost),
                                   "--port", std::to_string(server_->stlsPort()), "--cafile",
                                   TestCa::get().caCert().string(), "--user",
                                   std::string(DovecotServer::kUser)};
  const testing::RunResult sub = testing::runChild(
      {.argv = argv,
       .searchPath = true,
       .env = programEnv(),
       .limit = std::chrono::seconds(60)});
  EXPECT_EQ(sub.status, 0) << sub.err;
  EXPECT_EQ(server_->count(), kMailbox.size()) << "only listed";
}

// `tavro args...` on a terminal of its own (a pty that Python's pty module
// makes, tavro in its foreground group): once `marker` shows there, `typed`
// is typed, once. What the terminal showed comes back as the run's output.
testing::RunResult onTerminal(const std::vector<std::string>& args, const std::string& marker,
                              const std::string& typed, const std::vector<std::string>& env) {
  static const std::string kScript =
      "import os, pty, select, sys\n"
      "marker, typed = sys.argv[1].encode(), bytes.fromhex(sys.argv[2])\n"
      "pid, fd = pty.fork()\n"
      "if pid == 0:\n"
      "    os.execv(sys.argv[3], sys.argv[3:])\n"
      "seen, sent = b'', False\n"
      "while select.select([fd], [], [], 30)[0]:\n"
      "    try: data = os.read(fd, 4096)\n"
      "    except OSError: break\n"
      "    if not data: break\n"
      "    seen += data\n"
      "    if not sent and marker in seen:\n"
      "        os.write(fd, typed)\n"
      "        sent = True\n"
      "sys.stdout.write(seen.decode('utf-8', 'replace'))\n"
      "sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) & 0xff)\n";
  std::string hex;
  for (unsigned char c : typed) {
    static const char* kDigits = "0123456789abcdef";
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  std::vector<std::string> argv = {"python3", "-c", kScript, marker, hex, TAVRO_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::runChild(
      {.argv = argv, .searchPath = true, .env = env, .limit = std::chrono::seconds(60)});
}

// Ctrl-C typed on the terminal while a delivery command waits reaches the
// command in its own group, as it did in ours: it ends, the message stays
// on the server and check ends by itself (long before the limit of --timeout
// 100), in clear and over STLS. The command says on the terminal when it waits.
TEST_F(CliHelpers, CtrlCOnTheTerminalEndsTheDeliveryCommand) {
  const fs::path pids = tavro_.dir() / "pids";
  for (Route route : {Route::Plain, Route::Secure}) {
    fs::remove(pids);
    std::vector<std::string> args = {"check"};
    if (route == Route::Plain)
      args.insert(args.end(), {"--security", "none", "--server", "127.0.0.1", "--port",
                               std::to_string(server_->port())});
    else
      args.insert(args.end(), {"--server", std::string(DovecotServer::kTlsHost), "--port",
                               std::to_string(server_->stlsPort()), "--cafile",
                               TestCa::get().caCert().string()});
    args.insert(args.end(), {"--user", std::string(DovecotServer::kUser), "--timeout", "100",
                             "--mda",
                             "cat > /dev/null; echo $$ > '" + pids.string() +
                                 "'; echo mda-waits; exec sleep 1000"});
    const testing::RunResult r =
        onTerminal(args, "mda-waits", "\x03", programEnv({"TAVRO_PASSWORD=" + kPassword}));
    EXPECT_FALSE(r.killed) << r.out;
    EXPECT_EQ(r.status, kTempFail) << r.out;
    EXPECT_NE(r.out.find("the delivery command was ended by signal 2; it stays on the server"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(server_->count(), kMailbox.size());
    pid_t command = 0;
    std::ifstream(pids) >> command;
    ASSERT_GT(command, 0) << r.out;
    EXPECT_TRUE(ends(command));
  }
}

// A password command that asks on the terminal gets what is typed there: its
// group has the terminal while it runs.
TEST_F(CliHelpers, PasswordCommandReadsTheTerminal) {
  const testing::RunResult r = onTerminal(
      {"check", "--server", std::string(DovecotServer::kTlsHost), "--port",
       std::to_string(server_->stlsPort()), "--cafile", TestCa::get().caCert().string(),
       "--user", std::string(DovecotServer::kUser), "--timeout", "1", "--password-command",
       "echo pw-prompt > /dev/tty; IFS= read -r p < /dev/tty; printf '%s\\n' \"$p\""},
      "pw-prompt", kPassword + "\n", programEnv());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("listing the mailbox"), std::string::npos) << r.out;
}

// An mbox that another program holds an flock on is not written: after the
// lock wait, 75, the file as it was and the messages on the server.
TEST_F(CliHelpers, MboxFlockedByAnotherProgramIsNotWritten) {
  const fs::path box = tavro_.dir() / "mail.mbox";
  writeFile(box, "");
  const int holder = ::open(box.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const Outcome r = check(Route::Secure, {"--mbox", box.string()});
  ::close(holder);
  EXPECT_EQ(r.status, kTempFail) << r.err;
  EXPECT_NE(r.err.find("locked by another program; it stays on the server"), std::string::npos)
      << r.err;
  EXPECT_EQ(testing::readWholeFile(box), "");
  EXPECT_FALSE(fs::exists(tavro_.dir() / "mail.mbox.lock"));
  EXPECT_EQ(server_->count(), kMailbox.size());
}

}  // namespace
}  // namespace tavro::cli_test
