// tavro --gui under a real X server: the windows drawn by the renderer are
// clicked as a user clicks them (xdotool, at the button's place in the
// window: twips / 15), and closed by their close box as a window manager
// closes them (a WM_DELETE_WINDOW message). A gate between tavro and the
// server holds the session at a known point while the window is acted on, so
// what is kept and what is left on the server is exact.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "tests/gui_live/gate_proxy.h"
#include "tests/live/dovecot_server.h"
#include "tests/support/child_process.h"
#include "tests/support/scripted_server.h"
#include "tests/support/smtp_script.h"
#include "tests/support/test_ca.h"
#include "tests/support/xvfb.h"

namespace tavro::gui_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunResult;
using testing::RunSpec;

// Bounds a run that never ends; no result depends on it.
constexpr auto kLimit = 60s;

class GuiClick : public ::testing::Test {
 protected:
  GuiClick() {
    dir_ = fs::temp_directory_path() / ("tavro-gui-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
  }
  ~GuiClick() override { fs::remove_all(dir_); }

  std::vector<std::string> env() const {
    std::vector<std::string> add = testing::Xvfb::sanitizerEnvironment();
    add.insert(add.end(),
        {x_.environment(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
         "XDG_STATE_HOME=" + (dir_ / "config").string(), "XDG_DATA_HOME=" + (dir_ / "config").string(),
         "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string()});
    return testing::environmentWith(add, {"TAVRO_PASSWORD", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"});
  }

  // tavro, running on its own thread until it ends.
  std::future<RunResult> start(std::vector<std::string> args) {
    args.insert(args.begin(), {TAVRO_CLI, "--gui"});
    RunSpec spec{.argv = std::move(args), .env = env(), .limit = kLimit};
    return std::async(std::launch::async, [spec] { return testing::runChild(spec); });
  }

  // A helper program on our display; its output, or a failure.
  std::string x(std::vector<std::string> argv) {
    const bool ours = argv[0] == "x_client";
    if (ours) argv[0] = X_CLIENT;
    RunSpec spec{.argv = argv, .searchPath = !ours, .env = env(), .limit = kLimit};
    const RunResult r = testing::runChild(spec);
    EXPECT_EQ(r.status, 0) << argv[0] << " " << argv[1] << ": " << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  // A click at a control's middle, given in twips within the window.
  void click(const std::string& window, double left, double top, double width, double height) {
    x({"xdotool", "mousemove", "--window", window, std::to_string(int((left + width / 2) / 15)),
       std::to_string(int((top + height / 2) / 15)), "click", "1"});
  }

  size_t filesIn(const fs::path& p) const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(p, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

  testing::Xvfb x_;
  fs::path dir_;
};

enum class Action { Stop, CloseBox };

// The check-mail window of a retrieval in clear, during message 2 of 3 (the
// gate holds the server's bytes after 60000, past message 1 of 40000 and its
// DELE's reply): message 1 is delivered and its DELE answered. Stop and the
// close box alike end the session as a stop: QUIT goes out, message 1 is
// deleted, message 2 under way is neither kept nor deleted, and 3 is never
// fetched.
TEST_F(GuiClick, StopAndTheCloseBoxOfTheCheckMailWindow) {
  struct Case {
    Action action;
    size_t leftOnServer;
    const char* says;
  } const cases[] = {
      {Action::Stop, 2, "stopped: 1 message kept in "},
      {Action::CloseBox, 2, "stopped: 1 message kept in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    testing::DovecotServer pop;
    for (int i = 1; i <= 3; ++i)
      pop.deliver("From: a@example.org\r\nSubject: m" + std::to_string(i) + "\r\n\r\n" +
                  std::string(40000, 'a' + i) + "\r\n");
    GateProxy gate(pop.port(), "", 60000);
    const fs::path md = dir_ / ("mail" + std::to_string(static_cast<int>(c.action)));
    const fs::path pw = dir_ / "pw";
    {
      std::ofstream(pw) << testing::DovecotServer::kPassword << "\n";
    }
    fs::permissions(pw, fs::perms::owner_read | fs::perms::owner_write);
    auto run = start({"check", "--security", "none", "--server", "127.0.0.1", "--port",
                      std::to_string(gate.port()), "--user", std::string(testing::DovecotServer::kUser),
                      "--password-file", pw.string(), "--maildir", md.string()});
    if (!gate.waitHeld()) {
      const RunResult early = run.get();
      FAIL() << "the client never reached the gate: exit " << early.status << "\n" << early.err;
    }
    const std::string w = x({"x_client", "wait", "Check Mail"});
    if (c.action == Action::Stop) {
      click(w, 4530, 210, 900, 405);  // cmdStop
      // The window has handled the click before the rest of the message comes.
      x({"x_client", "ping", w});
    } else {
      x({"x_client", "close", w});
      // The close reaches the window as an event of its own: once it is
      // gone, the session has been stopped.
      x({"x_client", "gone", w});
    }
    gate.release();
    const RunResult r = run.get();
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", 2 left on the server"), std::string::npos) << r.err;
    EXPECT_EQ(filesIn(md / "new"), 1u) << "message 1, whole";
    EXPECT_EQ(pop.countOnceSettled(c.leftOnServer), c.leftOnServer) << pop.log();
  }
}

// The secure retrieval in the check-mail window, over POP3S and over STLS:
// it takes the messages from the first, so with the gate holding the
// server's bytes in the middle of message 2 (the encrypted stream cannot be
// read, so the gate counts: after 60000 bytes, past message 1 of 40000 and
// its DELE's reply), message 1 is delivered and its DELE answered. Stop sends
// QUIT: message 1 is deleted, message 2 under way is neither kept nor
// deleted, and 3 is never fetched.
TEST_F(GuiClick, StopOfTheCheckMailWindowDuringASecureRetrieval) {
  struct Case {
    const char* security;
    bool pop3s;
  } const cases[] = {{"tls", true}, {"starttls", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.security);
    // The listeners on 127.0.0.1, where the gate can reach them.
    testing::DovecotServer pop({.tls = true, .tlsAddress = "127.0.0.1"});
    for (int i = 1; i <= 3; ++i)
      pop.deliver("From: a@example.org\r\nSubject: m" + std::to_string(i) + "\r\n\r\n" +
                  std::string(40000, 'a' + i) + "\r\n");
    GateProxy gate(c.pop3s ? pop.pop3sPort() : pop.stlsPort(), "", 60000);
    const fs::path md = dir_ / (std::string("mail-") + c.security);
    const fs::path pw = dir_ / "pw";
    {
      std::ofstream(pw) << testing::DovecotServer::kPassword << "\n";
    }
    fs::permissions(pw, fs::perms::owner_read | fs::perms::owner_write);
    auto run = start({"check", "--security", c.security, "--server", "127.0.0.1", "--port",
                      std::to_string(gate.port()), "--cafile",
                      testing::TestCa::get().caCert().string(), "--user",
                      std::string(testing::DovecotServer::kUser), "--password-file", pw.string(),
                      "--maildir", md.string()});
    if (!gate.waitHeld()) {
      const RunResult early = run.get();
      FAIL() << "the client never reached the gate: exit " << early.status << "\n" << early.err;
    }
    const std::string w = x({"x_client", "wait", "Check Mail"});
    click(w, 4530, 210, 900, 405);  // cmdStop
    x({"x_client", "ping", w});
    gate.release();
    const RunResult r = run.get();
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("stopped: 1 message kept in " + md.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", 2 left on the server"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Status :"), std::string::npos) << "no status line in the terminal";
    EXPECT_EQ(filesIn(md / "new"), 1u) << "message 1, whole";
    EXPECT_EQ(pop.countOnceSettled(2), 2u) << pop.log();
  }
}

// Cancel of the sending window while the server's reply to the message is
// held: the connection goes without QUIT, and tavro says the message was not
// sent.
TEST_F(GuiClick, CancelOfTheSendingWindow) {
  testing::ScriptedServer smtp({testing::Script()
                                    .send("220 ready\r\n")
                                    .expect("\r\n").send("250 hello\r\n")
                                    .expect("\r\n").send("250 sender\r\n")
                                    .expect("\r\n").send("250 recipient\r\n")
                                    .expect("\r\n").send("354 go on\r\n")
                                    .expect("\r\n.\r\n").send("250 accepted\r\n")},
                               kLimit);
  GateProxy gate(smtp.port(), "\r\n.\r\n", 0);
  const fs::path msg = dir_ / "m.eml";
  {
    std::ofstream(msg) << "Subject: hi\r\n\r\nbody\r\n";
  }
  auto run = start({"send", "--security", "none", "--server", "127.0.0.1", "--port",
                    std::to_string(gate.port()), "--from", "a@example.org", "--to",
                    "b@example.org", msg.string()});
  if (!gate.waitHeld()) {
    const RunResult early = run.get();
    FAIL() << "the client never reached the gate: exit " << early.status << "\n" << early.err;
  }
  const std::string w = x({"x_client", "wait", "Sending Mail"});
  click(w, 3975, 180, 1095, 345);  // Command2, "Cancel"
  const RunResult r = run.get();
  gate.release();
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_NE(r.err.find("cancelled: the message was not sent"), std::string::npos) << r.err;
  EXPECT_EQ(smtp.received().find("QUIT"), std::string::npos) << smtp.received();
}

// With --debug the sending window stays with its transcript after the
// message went: tavro waits for the user to close it, and only then exits,
// with the status of the send.
TEST_F(GuiClick, TheDebugWindowStaysUntilItIsClosed) {
  testing::ScriptedServer smtp({testing::acceptingSubmissionServer()}, kLimit);
  const fs::path msg = dir_ / "m.eml";
  {
    std::ofstream(msg) << "Subject: hi\r\n\r\nbody\r\n";
  }
  auto run = start({"send", "--debug", "--security", "none", "--server", "127.0.0.1", "--port",
                    std::to_string(smtp.port()), "--from", "a@example.org", "--to",
                    "b@example.org", msg.string()});
  const std::string w = x({"x_client", "wait", "Sending Mail"});
  // The whole dialogue is over, QUIT included, and tavro has closed the
  // connection; the window still answers.
  ASSERT_TRUE(smtp.waitClosed(0, kLimit)) << smtp.received();
  x({"x_client", "ping", w});
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "tavro waits for the window";
  x({"x_client", "close", w});
  const RunResult r = run.get();
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(smtp.finished());
}

}  // namespace
}  // namespace tavro::gui_test
