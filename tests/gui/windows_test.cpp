// The library's windows as the renderer draws them, driven by the real
// sessions against scripted servers and compared with reference pictures.
// Qt draws on its offscreen platform, which the test chooses itself.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyleFactory>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "net/transport.h"
#include "pop3/frm_check_mail.h"
#include "qt/renderer_testing.h"
#include "qt/window_widgets.h"
#include "smtp/frm_send.h"
#include "tavro/converter.h"
#include "tavro/engine.h"
#include "tavro/mail.h"
#include "tavro/qt.h"
#include "tavro/windows.h"
#include "tests/gui/screenshot.h"
#include "tests/support/scripted_server.h"
#include "tests/support/smtp_script.h"
#include "tests/support/test_host.h"
#include "ui/forms.h"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using testing::Script;
using testing::ScriptedServer;

// Set as the local host name in SetUp, so that the greeting a client sends, and a transcript
// picture showing it, do not depend on the machine.
constexpr const char* kHost = "client.test";

// The same look on every machine: Qt's own style and a font that the
// project installs; "MS Sans Serif" is not installed, so the windows use the
// application's font at the model's sizes.
void startRenderer() {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Qt reads the platform variable when the application is created, so it is set before this call;
  // the style and the font need the application and come after it. ASSERT_TRUE needs a function
  // that returns void. Each SetUp comes through here without a stop() in TearDown, so start() must
  // also succeed when the renderer already runs.
  ASSERT_TRUE(qt::start());
  // The static initialiser runs its lambda once in the process, however often the renderer is
  // started again.
  static bool styled = [] {
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setFont(QFont("DejaVu Sans", 8));
    return true;
  }();
  (void)styled;
}

// Gives a null image when the window has no widget, which a comparison then reports as a wrong
// size. Posted events are delivered first, so that layout and text changes still queued are in the
// picture.
QImage picture(std::string_view window) {
  QWidget* w = qt::windowWidget(window);
  if (!w) return {};
  QCoreApplication::sendPostedEvents();
  return w->grab().toImage();
}

// Finds a control by its Qt object name, which is the control's name in the model, and by its
// widget type. The result is null when the window is not there or when no child has both that name
// and that type.
template <typename T>
T* control(std::string_view window, const char* name) {
  QWidget* w = qt::windowWidget(window);
  return w ? w->findChild<T*>(name) : nullptr;
}

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    startRenderer();
    net::setLocalHostNameForTesting(kHost);
  }
  void TearDown() override {
    smtp::FrmSend::forThisThread().Unload();
    pop3::FrmCheckMail::forThisThread().Unload();
    net::setLocalHostNameForTesting("");
    qt::onMessageBoxShown(nullptr);
  }
  // Runs with `observer` installed before the renderer, which must pass it
  // every change after drawing it.
  static void withObserverBefore(WindowObserver observer, const std::function<void()>& run) {
    qt::stop();
    setWindowObserver(std::move(observer));
    startRenderer();
    run();
    qt::stop();
    setWindowObserver(nullptr);
    startRenderer();
  }
  static bool loaded(std::string_view window) {
    const ui::Form* f = ui::findForm(window);
    return f && f->loaded();
  }

  testing::TempUserDirs dirs_;
};

// Leaves the session waiting for the reply to MAIL FROM, so the status label stands still while
// its picture is taken.
Script smtpUntilMailFrom() {
  return Script()
      .send("220 smtp.test ready\r\n")
      .expect("\r\n")
      .send("250 smtp.test\r\n")
      .expect("MAIL FROM: ann@example.test\r\n")
      .expect("QUIT");  // never comes: the user cancels
}

// sendMail returns while the session is still under way, and the pumping carries it on to MAIL
// FROM. The label is expected to end in a bare line feed because the renderer turns the CR LF of
// the status text into one.
TEST_F(Windows, SendingWindowShowsTheStatusWhileSendingAndItsCancelButtonWorks) {
  ScriptedServer srv({smtpUntilMailFrom()});
  tavroEngine().sendMail("bob@example.test", "ann@example.test", "Hello", "127.0.0.1",
                         int32_t{srv.port()}, false);
  ASSERT_TRUE(testing::pumpUntil([&] { return srv.received().find("MAIL FROM") != std::string::npos; }));
  QWidget* w = qt::windowWidget("frmSend");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->windowTitle(), "Sending Mail");
  EXPECT_EQ(w->size(), QSize(346, 41)) << "5190 twips wide; 960 high less title bar and border";
  EXPECT_EQ(control<QLabel>("frmSend", "Label1")->text(), "MAIL FROM: ann@example.test\n");
  EXPECT_EQ(testing::compareWithReference(picture("frmSend"), "send_status"), "");

  control<QPushButton>("frmSend", "Command2")->click();
  // The unloading is waited for rather than expected right after the click, as it may need further
  // events.
  ASSERT_TRUE(testing::pumpUntil([] { return !loaded("frmSend"); }));
  EXPECT_EQ(sendStatus().state, SendStatus::Cancelled);
  EXPECT_EQ(qt::windowWidget("frmSend"), nullptr) << "an unloaded window is taken off the screen";
}

TEST_F(Windows, SendingWindowInDebugModeShowsTheTranscriptUntilClosed) {
  ScriptedServer srv({testing::acceptingSmtpServer()});
  tavroEngine().sendMail("bob@example.test", "ann@example.test", "Subject: hi\r\n\r\nHello",
                         "127.0.0.1", int32_t{srv.port()}, true);
  // The session is over at this point but the window is not: in debug mode it stays loaded until
  // Command1 is pressed.
  ASSERT_TRUE(testing::pumpUntil([] { return sendStatus().state == SendStatus::Sent; }));
  ASSERT_TRUE(loaded("frmSend"));
  QWidget* w = qt::windowWidget("frmSend");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->size(), QSize(346, 219)) << "the debug height shows the whole layout";
  // Each line was added to what the box showed; the box ends as the model's text.
  QString transcript = QString::fromStdString(smtp::FrmSend::forThisThread().Text1().Text());
  // The model keeps CR LF line ends, while toPlainText() gives a line feed for each.
  transcript.replace("\r\n", "\n");
  EXPECT_EQ(control<QPlainTextEdit>("frmSend", "Text1")->toPlainText(), transcript);
  EXPECT_EQ(testing::compareWithReference(picture("frmSend"), "send_debug"), "");

  control<QPushButton>("frmSend", "Command1")->click();
  ASSERT_TRUE(testing::pumpUntil([] { return !loaded("frmSend"); }));
  EXPECT_EQ(qt::windowWidget("frmSend"), nullptr);
}

// One message of 140 bytes: its bar's Max is 200, and the first arrival of
// 100 bytes puts it half way.
Script oneMessageInTwoArrivals() {
  // The text is 58 + 2 + 78 + 2 = 140 bytes and the status line before it 16. The first 100 bytes
  // of the reply thus end 84 bytes into the text, after 24 of the b's; the other 59, with the
  // closing dot line, follow after a pause so that the two parts are not read as one.
  const std::string text = std::string(58, 'a') + "\r\n" + std::string(78, 'b') + "\r\n";
  const std::string reply = "+OK 140 octets\r\n" + text + ".\r\n";
  return Script()
      .send("+OK ready\r\n")
      .expect("USER ann\r\n")
      .send("+OK\r\n")
      .expect("PASS secret\r\n")
      .send("+OK logged in\r\n")
      .expect("STAT\r\n")
      .send("+OK 1 140\r\n")
      .expect("RETR 1\r\n")
      .send(reply.substr(0, 100))
      .send(reply.substr(100), 200ms)
      .expect("DELE 1\r\n")
      .send("+OK deleted\r\n")
      .expect("QUIT\r\n")
      .send("+OK bye\r\n");
}

// checkMail returns only when the session is over and the window unloaded, so the picture has to
// be taken by an observer during the call.
TEST_F(Windows, CheckMailWindowShowsTheBarHalfWay) {
  ScriptedServer srv({oneMessageInTwoArrivals()});
  std::optional<QImage> halfWay;
  std::optional<int> drawn;
  withObserverBefore(
      [&](const WindowView& w, WindowChange change, const ControlView* c) {
        if (w.name != "frmCheckMail" || change != WindowChange::ControlChanged || c->name != "pb") return;
        // A value of 100 with a Max of 200 passes. The test for a value above 0 keeps out a bar
        // whose value and Max are both 0, for which the doubling would hold as well.
        if (c->value > 0 && c->value * 2 == c->max && !halfWay) {
          // The renderer has drawn the change before passing it on.
          drawn = control<QProgressBar>("frmCheckMail", "pb")->value();
          halfWay = picture("frmCheckMail");
        }
      },
      [&] {
        StringArray list = tavroEngine().checkMail("127.0.0.1", "ann", "secret", int32_t{srv.port()}, false);
        EXPECT_EQ(list.items.size(), 2u);
      });
  // Fatal, because the lines below dereference the picture.
  ASSERT_TRUE(halfWay.has_value()) << "the bar never stood at half its maximum";
  EXPECT_EQ(drawn, qt::kBarSteps / 2);
  EXPECT_EQ(halfWay->size(), QSize(366, 73)) << "1440 twips high: the status row and the bar";
  EXPECT_EQ(testing::compareWithReference(*halfWay, "check_progress"), "");
  EXPECT_EQ(qt::windowWidget("frmCheckMail"), nullptr) << "outside debug mode it unloads at the end";
}

TEST_F(Windows, CheckMailWindowInDebugModeStaysUntilItsCloseBox) {
  ScriptedServer srv({oneMessageInTwoArrivals()});
  StringArray list = tavroEngine().checkMail("127.0.0.1", "ann", "secret", int32_t{srv.port()}, true);
  EXPECT_EQ(list.items.size(), 2u);
  ASSERT_TRUE(loaded("frmCheckMail"));
  QWidget* w = qt::windowWidget("frmCheckMail");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->size(), QSize(366, 340)) << "5475 twips high: the whole client area";
  EXPECT_EQ(testing::compareWithReference(picture("frmCheckMail"), "check_debug"), "");

  // close() returns false because the close event is not accepted: the widget only passes the
  // request on, and the form unloads while the events are pumped.
  EXPECT_FALSE(w->close()) << "Qt leaves the close box to the model";
  ASSERT_TRUE(testing::pumpUntil([] { return !loaded("frmCheckMail"); }));
  EXPECT_EQ(qt::windowWidget("frmCheckMail"), nullptr);
}

// The secure submission in the sending window: the server takes the data
// and never answers it, so the window stays until its Cancel is pressed.
Script submissionThatStallsAfterData() {
  // EHLO, MAIL FROM, RCPT TO and DATA accepted, and the data.
  return testing::acceptingSmtpSteps(5).expect("never sent");
}

// The scripted server speaks no TLS, hence Security::None. No user is set, so a submission goes
// from EHLO straight to MAIL FROM; the retrieval tests add their own login. `window` makes the
// library show its sending or check-mail window for the session.
ServerOptions plainServer(uint16_t port) {
  ServerOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.security = Security::None;
  o.window = true;
  return o;
}

// submitMail blocks until the session ends, and the server never answers the data, so the Cancel
// button has to be pressed from inside the status callback.
TEST_F(Windows, SecureSendingShowsTheSendingWindowAndItsCancelStopsIt) {
  ScriptedServer srv({submissionThatStallsAfterData()});
  ServerOptions o = plainServer(srv.port());
  std::optional<QImage> shot;
  std::string shownStatus;
  o.status = [&](std::string_view text) {
    // Once the picture is taken, later status texts are ignored, so the button is pressed only
    // once.
    if (!text.starts_with("Sending message") || shot) return;
    // The window shows the words before the host hears them.
    shownStatus = control<QLabel>("frmSend", "Label1")->text().toStdString();
    shot = picture("frmSend");
    control<QPushButton>("frmSend", "Command2")->click();
  };
  const std::vector<OutgoingMail> mails = {
      {.from = "ann@example.test", .recipients = {"bob@example.test"}, .message = "Hello\r\n"}};
  // The status of the classic session may hold the result of an earlier test, so it is compared
  // with what it was before and not with a fixed state.
  const SendStatus::State before = sendStatus().state;
  const SubmitResult r = submitMail(o, mails);
  EXPECT_EQ(r.state, Result::Stopped) << r.detail;
  EXPECT_EQ(r.signal, 0) << "no signal: the window stopped it";
  EXPECT_EQ(r.detail, "stopped from the sending window");
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_FALSE(r.messages[0].sent) << "its 250 never came";
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ(shownStatus, "Sending message 1 of 1");
  EXPECT_EQ(shot->size(), QSize(346, 41)) << "the classic window's height outside debug mode";
  EXPECT_EQ(testing::compareWithReference(*shot, "secure_send_status"), "");
  EXPECT_FALSE(loaded("frmSend")) << "outside debug mode it unloads at the end";
  EXPECT_EQ(sendStatus().state, before) << "the window's own session was never used";
}

// A secure retrieval without TLS (named Security::None) of one message of
// 140 bytes that arrives in two parts; the bar goes by LIST's bytes.
Script retrievalOfOneMessageInTwoArrivals(bool stallAfterFirstPart) {
  // The same 140-byte text and 16-byte status line as in the classic script, so the first 100
  // bytes carry 84 bytes of the message.
  const std::string text = std::string(58, 'a') + "\r\n" + std::string(78, 'b') + "\r\n";
  const std::string reply = "+OK 140 octets\r\n" + text + ".\r\n";
  Script s = Script()
                 .send("+OK ready\r\n")
                 .expect("CAPA\r\n")
                 .send("+OK\r\nUSER\r\nUIDL\r\n.\r\n")
                 .expect("USER ann\r\n")
                 .send("+OK\r\n")
                 .expect("PASS secret\r\n")
                 .send("+OK logged in\r\n")
                 .expect("CAPA\r\n")  // asked again once logged in
                 .send("+OK\r\nUSER\r\nUIDL\r\n.\r\n")
                 .expect("STAT\r\n")
                 .send("+OK 1 140\r\n")
                 .expect("LIST\r\n")
                 .send("+OK\r\n1 140\r\n.\r\n")
                 .expect("UIDL\r\n")
                 .send("+OK\r\n1 u1\r\n.\r\n")
                 .expect("RETR 1\r\n")
                 .send(reply.substr(0, 100));
  // Here the rest of the message never comes; the session can only end by the client sending QUIT
  // in the middle of the retrieval.
  if (stallAfterFirstPart) return s.expect("QUIT\r\n").send("+OK bye\r\n");
  return s.send(reply.substr(100), 200ms)
      .expect("DELE 1\r\n")
      .send("+OK deleted\r\n")
      .expect("QUIT\r\n")
      .send("+OK bye\r\n");
}

TEST_F(Windows, SecureRetrievalShowsTheCheckMailWindowWithItsBarOverTheMailbox) {
  ScriptedServer srv({retrievalOfOneMessageInTwoArrivals(false)});
  ServerOptions o = plainServer(srv.port());
  o.user = "ann";
  o.secret = "secret";
  // Makes the login use USER and PASS, as the script expects.
  o.mechanism = "USER";
  std::optional<QImage> partWay;
  std::optional<std::pair<float, float>> bar;
  withObserverBefore(
      [&](const WindowView& w, WindowChange change, const ControlView* c) {
        if (w.name != "frmCheckMail" || change != WindowChange::ControlChanged || c->name != "pb")
          return;
        // Any place between the ends will do, unlike in the classic window: Max is 140 here, and
        // an arrival with 84 of those bytes does not put the bar half way.
        if (c->value > 0 && c->value < c->max && !partWay) {
          bar.emplace(c->value, c->max);
          partWay = picture("frmCheckMail");
        }
      },
      [&] {
        int kept = 0;
        const RetrieveResult r = retrieveMail(o, RetrieveOptions{},
                                              [&](const MessageInfo&, std::string_view) {
                                                ++kept;
                                                // Accepting the message by returning true is what
                                                // lets the session go on to DELE, which `deleted`
                                                // counts below.
                                                return true;
                                              });
        EXPECT_EQ(r.state, Result::Done) << r.detail;
        EXPECT_EQ(r.deleted, 1);
        EXPECT_EQ(kept, 1);
      });
  ASSERT_TRUE(partWay.has_value()) << "the bar never stood between its ends";
  EXPECT_EQ(bar->second, 140) << "the mailbox's bytes as LIST gave them";
  EXPECT_EQ(partWay->size(), QSize(366, 73)) << "the classic window's height outside debug mode";
  EXPECT_EQ(testing::compareWithReference(*partWay, "secure_check_progress"), "");
  EXPECT_FALSE(loaded("frmCheckMail")) << "outside debug mode it unloads at the end";
}

TEST_F(Windows, SecureRetrievalInDebugModeShowsTheDialogueAndItsStopSendsQuit) {
  ScriptedServer srv({retrievalOfOneMessageInTwoArrivals(true)});
  ServerOptions o = plainServer(srv.port());
  o.user = "ann";
  o.secret = "secret";
  o.mechanism = "USER";
  std::string transcript;
  o.transcript = [&](std::string_view line) { transcript += line; };
  bool pressed = false;
  RetrieveOptions options;
  options.progress = [&](const RetrieveProgress& p) {
    // The first report with bytes in it comes from the partial message, so the stop falls in the
    // middle of RETR. The flag is set before the click, so a report that arrives during the click
    // cannot press the button again.
    if (p.bytes == 0 || pressed) return;
    pressed = true;
    control<QPushButton>("frmCheckMail", "cmdStop")->click();
  };
  int kept = 0;
  const CheckStatus::State before = checkStatus().state;
  const RetrieveResult r = retrieveMail(o, options, [&](const MessageInfo&, std::string_view) {
    ++kept;
    return true;
  });
  EXPECT_EQ(r.state, Result::Stopped) << r.detail << "\n" << srv.received();
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.detail, "stopped from the check-mail window");
  EXPECT_EQ(kept, 0) << "the message under way is not kept";
  EXPECT_EQ(r.deleted, 0) << "nor deleted";
  // retrieveMail may return before the server has gone through the end of its script, so the
  // server is given time to finish before its record is read.
  ASSERT_TRUE(testing::pumpUntil([&] { return srv.finished(); })) << "QUIT was sent and answered";
  EXPECT_EQ(srv.received().find("DELE"), std::string::npos);

  ASSERT_TRUE(loaded("frmCheckMail")) << "in debug mode the window stays after its session";
  const std::string raw = pop3::FrmCheckMail::forThisThread().Text3().Text();
  EXPECT_NE(raw.find("PASS <secret>"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("PASS secret"), std::string::npos) << "no secret in the window";
  EXPECT_NE(pop3::FrmCheckMail::forThisThread().Text5().Text().find("\r\n"), std::string::npos)
      << "the status lines are kept, a line each";
  EXPECT_EQ(qt::windowWidget("frmCheckMail")->size(), QSize(366, 340));
  EXPECT_EQ(testing::compareWithReference(picture("frmCheckMail"), "secure_check_debug"), "");

  // The same button that stopped the session above.
  control<QPushButton>("frmCheckMail", "cmdStop")->click();
  ASSERT_TRUE(testing::pumpUntil([] { return !loaded("frmCheckMail"); }))
      << "once the session is over its Stop only closes the window";
  EXPECT_EQ(checkStatus().state, before) << "the window's own session was never used";
}

TEST_F(Windows, ProgressWindowOfAConversionIsCentredOnTheRealScreen) {
  const auto path = dirs_.root() / "four-chunks.bin";
  {
    // The inner block closes the file, and so flushes it, before the encoder opens it. Its 4 *
    // 3024 = 12096 bytes give the progress bar a Max of 4, one step for each chunk of 3024.
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 4 * 3024; ++i) out.put(static_cast<char>(i * 7));
  }
  std::optional<QImage> halfWay;
  std::optional<QPoint> at;
  withObserverBefore(
      [&](const WindowView& w, WindowChange change, const ControlView* c) {
        if (w.name != "frmProgress" || change != WindowChange::ControlChanged || c->name != "progbar")
          return;
        // Two of the four chunks are done. The position is taken along with the picture, while the
        // window is known to be visible.
        if (w.visible && c->max == 4 && c->value == 2) {
          halfWay = picture("frmProgress");
          at = qt::windowWidget("frmProgress")->pos();
        }
      },
      [&] { b64convert().b64FileEncode(path.string()); });
  ASSERT_TRUE(halfWay.has_value());
  EXPECT_EQ(halfWay->size(), QSize(312, 58));
  EXPECT_EQ(testing::compareWithReference(*halfWay, "progress"), "");
  const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
  // Worked out in twips, 15 to a pixel, from a window of 4680 by 870, which is the 312 by 58
  // above. On a screen 1024 wide that is (15360 - 4680) / 2 = 5340 twips, or 356 pixels from the
  // left.
  EXPECT_EQ(*at, QPoint(static_cast<int>(std::lround((screen.width() * 15 - 4680) / 2 / 15.0)),
                        static_cast<int>(std::lround((screen.height() * 15 - 870) / 2 / 15.0))))
      << "centred on the screen that the renderer told the windows of";
}

TEST_F(Windows, MessageBoxShowsTheLibrarysTextUntilOkIsPressed) {
  ScriptedServer srv({Script()
                          .send("220 smtp.test ready\r\n")
                          .expect("\r\n")
                          .send("250 smtp.test\r\n")
                          .expect("\r\n")
                          .send("550 no such sender\r\n")
                          .expect("QUIT")});
  std::optional<QImage> shot;
  QString title, text;
  // The hook runs while the box is open and presses OK itself, as nobody else would. Title, text
  // and picture are copied out here because the box is gone by the time they are checked.
  qt::onMessageBoxShown([&](QMessageBox& box) {
    EXPECT_EQ(qt::openMessageBox(), &box);
    EXPECT_TRUE(box.isModal());
    title = box.windowTitle();
    text = box.text();
    shot = box.grab().toImage();
    box.button(QMessageBox::Ok)->click();
  });
  tavroEngine().sendMail("bob@example.test", "ann@example.test", "x", "127.0.0.1",
                         int32_t{srv.port()}, false);
  // The 550 answers the second line the client sends, MAIL FROM.
  ASSERT_TRUE(testing::pumpUntil([] { return sendStatus().state == SendStatus::Refused; }));
  ASSERT_TRUE(testing::pumpUntil([&] { return srv.received().find("QUIT") != std::string::npos; }))
      << "pressing OK lets the session go on";
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ(title, "tavro");
  EXPECT_EQ(text, "Communication Error,Exiting Program");
  EXPECT_EQ(qt::openMessageBox(), nullptr);
  EXPECT_EQ(testing::compareWithReference(*shot, "message_box"), "");
}

TEST_F(Windows, AWindowMovedByTheUserSavesWhereItWas) {
  smtp::FrmSend& f = smtp::FrmSend::forThisThread();
  f.Show();
  QWidget* w = qt::windowWidget("frmSend");
  ASSERT_NE(w, nullptr);
  // 1000 / 15 is 66.67 and rounds to 67 pixels. Turned back into twips that would be 1005, so the
  // next check shows that the renderer's own placing is not reported to the model as a move by the
  // user.
  EXPECT_EQ(w->pos(), QPoint(67, 67)) << "the default 1000 twips";
  EXPECT_EQ(f.Left(), 1000) << "placing the window does not round the model's position";
  w->move(200, 150);
  // 200 and 150 pixels at 15 twips each.
  EXPECT_EQ(f.Left(), 3000);
  EXPECT_EQ(f.Top(), 2250);
  f.Unload();
  f.Show();
  EXPECT_EQ(qt::windowWidget("frmSend")->pos(), QPoint(200, 150)) << "opens where it was left";
}

TEST_F(Windows, CallsForAWindowThatIsNotThereAreRefused) {
  EXPECT_FALSE(moveWindow("frmSend", 1, 2)) << "not loaded";
  EXPECT_FALSE(moveWindow("frmNone", 1, 2));
  EXPECT_FALSE(describeWindow("frmNone", [](const WindowView&, std::span<const ControlView>) {}));
  // With a width of 0 the call changes nothing and returns the size in force, so it serves to read
  // that size. One bad dimension is enough to refuse both.
  const ScreenSize screen = setScreenSize(0, 100);
  EXPECT_EQ(setScreenSize(-1, 1).width, screen.width) << "a size not above 0 changes nothing";
  EXPECT_EQ(tavroSetScreenSize(100, 0), -1);
  EXPECT_EQ(setScreenSize(0, 0).height, screen.height);
}

// The ends are kept strict: a bar that looks full means that Max was reached. The last case
// matters because Qt draws a progress bar whose minimum and maximum are both 0 as a moving busy
// bar.
TEST(Renderer, MapsTheBarExactlyAtItsEnds) {
  struct Case {
    float value, max;
    int position;
    const char* why;
  } const cases[] = {
      {0, 200, 0, "empty"},
      {200, 200, qt::kBarSteps, "full only at Max"},
      {199.99f, 200, qt::kBarSteps - 1, "just below Max is not full"},
      {0.001f, 200, 0, "just above 0 rounds down"},
      {100, 200, qt::kBarSteps / 2, "half way"},
      {0, 0, 0, "a bar of no length is empty, not busy"},
  };
  for (const Case& c : cases) EXPECT_EQ(qt::barPosition(c.value, c.max), c.position) << c.why;
}

TEST(Renderer, LabelsShowTheirTextPlainAndCut) {
  EXPECT_EQ(qt::labelText("+OK <b>hi</b>\r\nnext"), "+OK <b>hi</b>\nnext");
  // The length is given because a view made from the literal alone would stop at the NUL, which
  // the label shows as the replacement character.
  EXPECT_EQ(qt::labelText(std::string_view("a\0b", 3)), QString("a") + QChar(0xFFFD) + "b");
  std::string many;
  for (int i = 0; i < 100; ++i) many += "line\r\n";
  // The 100 lines come out with 15 line breaks; a text without any is cut by its length instead,
  // at 4096 characters.
  EXPECT_EQ(qt::labelText(many).count('\n'), 15) << "a whole arrival is cut to a few lines";
  EXPECT_EQ(qt::labelText(std::string(100000, 'x')).size(), 4096);
}

TEST(Renderer, TextBoxAddsAppendsAndRedrawsWhatWasSet) {
  // A QWidget can only be made once the application exists, and these tests have no fixture to
  // start it.
  startRenderer();
  QWidget parent;
  qt::TranscriptBox box(&parent);
  std::string model;
  auto change = [&](std::string_view added, bool set) {
    // keptLength says how many bytes at the front of the new text the box has already been given,
    // so it is read before the model changes. The three appends pass 0, 7 and 17; a text that is
    // set whole passes 0.
    const std::size_t kept = set ? 0 : model.size();
    if (set) model.clear();
    model += added;
    ControlView v{};
    v.name = "Text1";
    v.kind = ControlView::TextBox;
    v.text = model;
    v.keptLength = kept;
    box.update(v);
  };
  change("HELO a\r", false);
  // The box must hold back the CR until the LF comes, or it would show two line ends, and the byte
  // C3 until A9 completes the character.
  change("\n250 ok\r\n\xc3", false);  // a CR LF and a character split over two appends
  change("\xa9\r\n", false);
  EXPECT_EQ(box.widget()->toPlainText(), QString::fromUtf8("HELO a\n250 ok\n\xc3\xa9\n"));
  change("new", true);
  EXPECT_EQ(box.widget()->toPlainText(), "new") << "a text set whole replaces what was shown";
  change("", true);
  EXPECT_EQ(box.widget()->toPlainText(), "");
}

}  // namespace
}  // namespace tavro
