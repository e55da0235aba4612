// A Qt program as a host: it makes its own QApplication and runs
// tavro::qt::exec() where it would run app.exec(). A session started from
// one of its buttons runs in that loop, and exec() returns the code that the
// host, Qt, or the last window closed ends it with.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "tavro/engine.h"
#include "tavro/qt.h"
#include "tavro/windows.h"
#include "tests/support/scripted_server.h"
#include "tests/support/smtp_script.h"
#include "tests/support/test_host.h"

namespace tavro {
namespace {

using testing::ScriptedServer;

class QtHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "qt_host";
    static char* argv[] = {name, nullptr};
    // The host's own application, made before the renderer is started.
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
  }
  void SetUp() override {
    ASSERT_TRUE(qt::start());
    button_.show();
  }
  void TearDown() override { qt::stop(); }

  // exec(), with Qt's own timer to end a loop that a fault keeps from ending:
  // it bounds the run, no result depends on it.
  static int exec(int (*run)() = &qt::exec) {
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(kHung); });
    guard.start(std::chrono::seconds(60));
    return run();
  }
  static constexpr int kHung = -99;

  testing::TempUserDirs dirs_;
  QPushButton button_{"Send"};
};

// The host learns that the session is over from the window observer, after
// the renderer's own, and ends exec() with a code that tells how it went.
TEST_F(QtHost, AClickSendsInExecsLoopAndTheHostEndsItWhenTheSessionEnds) {
  ScriptedServer smtp({testing::acceptingSmtpServer()});
  tavroEngine engine;
  QObject::connect(&button_, &QPushButton::clicked, [&] {
    engine.sendMail("bob@example.test", "ann@example.test", "Subject: hi\r\n\r\nbody", "127.0.0.1",
                    Variant(int32_t{smtp.port()}));
  });
  WindowObserver renderer;
  renderer = setWindowObserver([&](const WindowView& w, WindowChange change, const ControlView* c) {
    if (renderer) renderer(w, change, c);
    if (w.name == "frmSend" && change == WindowChange::Unloaded) qt::quit(40 + sendStatus().state);
  });
  QTimer::singleShot(0, &button_, [&] { QTest::mouseClick(&button_, Qt::LeftButton); });
  const int code = exec();
  setWindowObserver(std::move(renderer));
  EXPECT_EQ(code, 40 + SendStatus::Sent) << sendStatus().detail;
  EXPECT_TRUE(smtp.waitClosed(0, std::chrono::seconds(30))) << smtp.received();
  EXPECT_NE(smtp.received().find("\r\nDATA\r\nSubject: hi\r\n\r\nbody\r\n.\r\n"), std::string::npos)
      << smtp.received();
}

// Every way that a Qt program's loop ends also ends exec(), and exec() can be
// run again after it returned. A second exec() inside the first is refused.
TEST_F(QtHost, ExecEndsAsAQtProgramsLoopEnds) {
  int nested = 0;
  struct Case {
    const char* how;
    std::function<void()> end;
    int code;
  } const cases[] = {
      {"QCoreApplication::exit", [] { QCoreApplication::exit(7); }, 7},
      {"QCoreApplication::quit", [] { QCoreApplication::quit(); }, 0},
      {"tavro::qt::quit through C", [] { tavroQtQuit(3); }, 3},
      {"exec inside exec",
       [&] {
         nested = qt::exec();
         qt::quit(5);
       },
       5},
      {"the last window closed", [this] { button_.close(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    button_.show();
    // From a library timer: the library's loop is the one running.
    setTimer(std::chrono::milliseconds(0), c.end);
    EXPECT_EQ(exec(&tavroQtExec), c.code);
  }
  EXPECT_EQ(nested, -1);
  EXPECT_TRUE(qt::started());
}

}  // namespace
}  // namespace tavro
