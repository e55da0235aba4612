// A host that links nothing of ours: it loads the built library file with
// dlopen, resolves the entry points it needs with dlsym, creates the engine
// from the file's own type library and calls it through IDispatch, and learns
// everything else through the C entry points: the windows through the C
// observer, a press of Cancel or Close, how a send, a retrieval and a
// conversion ended, and each message before the server deletes it through the
// C keeper. Only our headers and libdl are used; the servers are real ones
// (Dovecot and aiosmtpd sharing a mailbox) but for the silent one, which is
// scripted.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavro/com.h"
#include "tavro/converter.h"
#include "tavro/engine.h"
#include "tavro/limits.h"
#include "tavro/loop.h"
#include "tavro/mail.h"
#include "tavro/msgbox.h"
#include "tavro/typelib.h"
#include "tavro/windows.h"
#include "tests/cli/mail_host.h"
#include "tests/live/dovecot_server.h"
#include "tests/live/smtp_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_host.h"

#ifndef TAVRO_LIBRARY_FILE
#error "TAVRO_LIBRARY_FILE: the path of the built library"
#endif

namespace tavro {
namespace {

using namespace std::chrono_literals;
using cli_test::MailHost;
using testing::Script;
using testing::ScriptedServer;

// The library file and the entry points this host uses.
class BareLibrary {
 public:
  BareLibrary() : handle_(::dlopen(TAVRO_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) throw std::runtime_error(::dlerror());
  }
  // Loaded for the life of the process, as hosts keep a component library.

  // The entry point `name`, of the type its declaration gives (Fn).
  template <class Fn>
  Fn* get(const char* name) const {
    void* p = ::dlsym(handle_, name);
    if (!p) throw std::runtime_error(std::string(name) + " is not exported");
    return reinterpret_cast<Fn*>(p);
  }

 private:
  void* handle_;
};

// decltype only: naming the function any other way would link it.
#define TAVRO_ENTRY(fn) lib_.get<decltype(fn)>(#fn)

struct Observed {
  std::string window;
  int change;
  std::string control;  // for ControlChanged
  std::string text;
  float value = 0;
};

class BareHost : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRO_ENTRY(tavroSetMessageBoxHandler)(&BareHost::onBox, this);
    TAVRO_ENTRY(tavroSetWindowObserver)(&BareHost::onWindow, this);
  }
  void TearDown() override {
    TAVRO_ENTRY(tavroSetWindowObserver)(nullptr, nullptr);
    TAVRO_ENTRY(tavroSetMessageKeeper)(nullptr, nullptr);
    TAVRO_ENTRY(tavroSetMessageBoxHandler)(nullptr, nullptr);
    if (object_) object_->Release();
  }

  static void onBox(void* self, const char*, const char* prompt, unsigned long length) {
    static_cast<BareHost*>(self)->boxes_.emplace_back(prompt, length);
  }
  static void onWindow(void* self, const tavroWindowView* w, int change,
                       const tavroControlView* c) {
    Observed o{w->name, change, c ? c->name : "", c ? std::string(c->text, c->textLength) : "",
               c ? c->value : 0};
    static_cast<BareHost*>(self)->windows_.push_back(std::move(o));
  }

  // An object of the class that the file's type library calls `progId`.
  IDispatch& create(std::string_view progId) {
    const TypeLibDesc* types = TAVRO_ENTRY(tavroGetTypeLibrary)();
    for (const ClassDesc& c : types->classes) {
      if (c.progId != progId) continue;
      void* p = nullptr;
      EXPECT_EQ(TAVRO_ENTRY(DllGetClassObject)(c.clsid, IID_IClassFactory, &p), hr::kOk);
      auto* factory = static_cast<IClassFactory*>(p);
      EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &p), hr::kOk);
      factory->Release();
      if (object_) object_->Release();
      object_ = static_cast<IDispatch*>(p);
      return *object_;
    }
    throw std::runtime_error("no class " + std::string(progId));
  }

  // Calls a member by name with the arguments, each passed by reference.
  Variant call(IDispatch& obj, std::string_view member, std::vector<Variant> args) {
    std::string_view names[] = {member};
    DispId id = kDispIdUnknown;
    EXPECT_EQ(obj.GetIDsOfNames(names, std::span<DispId>(&id, 1)), hr::kOk) << member;
    std::vector<Variant*> refs;
    for (Variant& a : args) refs.push_back(&a);
    DispParams params{refs};
    Variant result;
    ExcepInfo excep;
    EXPECT_EQ(obj.Invoke(id, kDispatchMethod, params, &result, &excep), hr::kOk)
        << member << ": " << excep.description;
    return result;
  }

  // The host's own loop: waits on the library's loop, never spins. The
  // deadline only keeps a broken library from hanging the test.
  bool pumpUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return done();
      TAVRO_ENTRY(tavroWaitMessage)(50);
      TAVRO_ENTRY(tavroPumpMessages)();
    }
    return true;
  }

  tavroSendOutcome sendOutcome() {
    tavroSendOutcome o{};
    TAVRO_ENTRY(tavroSendStatus)(&o);
    return o;
  }
  tavroCheckOutcome checkOutcome() {
    tavroCheckOutcome o{};
    TAVRO_ENTRY(tavroCheckStatus)(&o);
    return o;
  }

  // Sends one message and pumps until the dialogue is over.
  tavroSendOutcome send(IDispatch& engine, uint16_t port, const std::string& subject) {
    call(engine, "sendMail",
         {"bob@example.test", "ann@example.test", "Subject: " + subject + "\r\n\r\nHello",
          "127.0.0.1", int32_t{port}});
    EXPECT_TRUE(pumpUntil([&] { return sendOutcome().state != SendStatus::Running; }));
    return sendOutcome();
  }

  bool saw(std::string_view window, WindowChange change) const {
    for (const Observed& o : windows_)
      if (o.window == window && o.change == static_cast<int>(change)) return true;
    return false;
  }

  testing::TempUserDirs dirs_;
  BareLibrary lib_;
  IDispatch* object_ = nullptr;
  std::vector<std::string> boxes_;
  std::vector<Observed> windows_;
};

// The keeper keeps every message but the one numbered `refuse`, and records
// what it was given.
struct Keeper {
  int32_t refuse = 0;
  std::vector<std::pair<int32_t, std::string>> kept;
  static int keep(void* self, int32_t n, const char* data, size_t length) {
    auto* k = static_cast<Keeper*>(self);
    if (n == k->refuse) return 0;
    k->kept.emplace_back(n, std::string(data, length));
    return 1;
  }
};

TEST_F(BareHost, SendsRetrievesAndKeepsThroughTheCEntryPoints) {
  MailHost mail;
  IDispatch& engine = create("tavro.tavroEngine");
  for (const char* subject : {"first", "second"}) {
    tavroSendOutcome sent = send(engine, mail.smtpPort(), subject);
    EXPECT_EQ(sent.state, SendStatus::Sent) << std::string(sent.detail, sent.detailLength);
  }
  ASSERT_EQ(mail.count(), 2u) << mail.log();
  EXPECT_TRUE(saw("frmSend", WindowChange::Shown));
  EXPECT_TRUE(saw("frmSend", WindowChange::Unloaded)) << "the window unloads after QUIT";

  // Message 2 comes first and is kept; message 1 is refused, so it stays.
  Keeper keeper;
  keeper.refuse = 1;
  TAVRO_ENTRY(tavroSetMessageKeeper)(&Keeper::keep, &keeper);
  const std::vector<Variant> login = {"127.0.0.1", std::string(MailHost::kUser),
                                      std::string(MailHost::kPassword), int32_t{mail.pop3Port()}};
  Variant list = call(engine, "checkMail", login);
  tavroCheckOutcome checked = checkOutcome();
  EXPECT_EQ(checked.state, CheckStatus::NotKept) << checked.detail;
  ASSERT_EQ(keeper.kept.size(), 1u);
  EXPECT_EQ(keeper.kept[0].first, 2);
  EXPECT_NE(keeper.kept[0].second.find("Subject: second"), std::string::npos);
  EXPECT_EQ(list.toArray().at(2), keeper.kept[0].second) << "the keeper sees the list's element";
  EXPECT_EQ(mail.count(), 1u) << "the refused message stays on the server";

  // Retrieved again, it is the only one left: message 1.
  keeper = Keeper{};
  list = call(engine, "checkMail", login);
  checked = checkOutcome();
  EXPECT_EQ(checked.state, CheckStatus::Done) << checked.detail;
  EXPECT_STREQ(checked.command, "");
  ASSERT_EQ(keeper.kept.size(), 1u);
  EXPECT_NE(keeper.kept[0].second.find("Subject: first"), std::string::npos);
  EXPECT_EQ(mail.count(), 0u);
  EXPECT_TRUE(saw("frmCheckMail", WindowChange::Shown));
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

TEST_F(BareHost, ARetrievalRefusedAtLoginIsToldWithItsCommand) {
  MailHost mail;
  IDispatch& engine = create("tavro.tavroEngine");
  call(engine, "checkMail",
       {"127.0.0.1", std::string(MailHost::kUser), "wrong", int32_t{mail.pop3Port()}});
  tavroCheckOutcome checked = checkOutcome();
  EXPECT_EQ(checked.state, CheckStatus::ServerError);
  EXPECT_STREQ(checked.command, "PASS");
  EXPECT_GT(checked.detailLength, 0u);
  EXPECT_FALSE(boxes_.empty()) << "the user is told in a message box too";
}

struct Press {
  const char* window;
  const char* button;
  int (*press)(const char*, const char*);
  int delivered = -1;
  static void fire(void* self) {
    auto* p = static_cast<Press*>(self);
    p->delivered = p->press(p->window, p->button);
  }
};

TEST_F(BareHost, CancelEndsASendingThatTheServerLeavesSilent) {
  ScriptedServer silent({Script().expect("never sent")}, 30s);
  IDispatch& engine = create("tavro.tavroEngine");
  call(engine, "sendMail",
       {"bob@example.test", "ann@example.test", "Subject: x\r\n\r\nx", "127.0.0.1",
        int32_t{silent.port()}});
  ASSERT_TRUE(pumpUntil([&] { return silent.connections() == 1; }));
  EXPECT_EQ(sendOutcome().state, SendStatus::Running) << "the server has said nothing yet";

  // Pressed from a timer, as a host's time-out presses it; a killed timer never runs.
  Press cancel{"frmSend", "Command2", TAVRO_ENTRY(tavroPressButton)};
  Press never{"frmSend", "Command1", TAVRO_ENTRY(tavroPressButton)};
  TAVRO_ENTRY(tavroKillTimer)(TAVRO_ENTRY(tavroSetTimer)(0, &Press::fire, &never));
  TAVRO_ENTRY(tavroSetTimer)(0, &Press::fire, &cancel);
  ASSERT_TRUE(pumpUntil([&] { return sendOutcome().state != SendStatus::Running; }));
  EXPECT_EQ(cancel.delivered, 1);
  EXPECT_EQ(never.delivered, -1);
  EXPECT_EQ(sendOutcome().state, SendStatus::Cancelled);
  EXPECT_TRUE(saw("frmSend", WindowChange::Unloaded));
  EXPECT_TRUE(silent.waitClosed(0, 5s)) << "Cancel closes the connection";
  EXPECT_EQ(silent.received(0), "");
  EXPECT_EQ(TAVRO_ENTRY(tavroPressButton)("frmSend", "Command2"), 0) << "no window is loaded";
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

// The limits class sets the limit that the thread's next session starts
// with: a server that never says a word ends the send as TimedOut, without
// anyone pressing Cancel.
TEST_F(BareHost, ALimitSetThroughIDispatchEndsTheNextSession) {
  tavroLimits saved{};
  TAVRO_ENTRY(tavroSessionLimits)(&saved);
  struct Restore {
    decltype(tavroSetSessionLimits)* set;
    const tavroLimits& saved;
    ~Restore() { set(&saved); }
  } restore{TAVRO_ENTRY(tavroSetSessionLimits), saved};

  IDispatch& limits = create("tavro.tavroLimits");
  call(limits, "setLimit", {"IdleTimeout", 0.2});
  EXPECT_EQ(call(limits, "getLimit", {"idletimeout"}), Variant(0.2));
  tavroLimits now{};
  TAVRO_ENTRY(tavroSessionLimits)(&now);
  EXPECT_EQ(now.idleTimeoutMs, 200);
  EXPECT_EQ(now.replyTimeoutMs, saved.replyTimeoutMs) << "only the one named";

  ScriptedServer silent({Script().expect("never sent")}, 30s);
  IDispatch& engine = create("tavro.tavroEngine");
  call(engine, "sendMail",
       {"bob@example.test", "ann@example.test", "Subject: x\r\n\r\nx", "127.0.0.1",
        int32_t{silent.port()}});
  ASSERT_TRUE(pumpUntil([&] { return sendOutcome().state != SendStatus::Running; }));
  const tavroSendOutcome sent = sendOutcome();
  EXPECT_EQ(sent.state, SendStatus::TimedOut);
  EXPECT_EQ(std::string(sent.detail, sent.detailLength), "the server sent nothing for 0.2 s");
  EXPECT_TRUE(silent.waitClosed(0, 5s));
  EXPECT_EQ(silent.received(0), "");
  EXPECT_TRUE(saw("frmSend", WindowChange::Unloaded));
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

TEST_F(BareHost, CloseEndsARetrievalFromInsideTheCall) {
  ScriptedServer silent({Script().expect("never sent")}, 30s);
  IDispatch& engine = create("tavro.tavroEngine");
  // checkMail pumps the loop itself until the session is over: the timer runs
  // inside the call.
  Press close{"frmCheckMail", "Command3", TAVRO_ENTRY(tavroPressButton)};
  TAVRO_ENTRY(tavroSetTimer)(0, &Press::fire, &close);
  Variant list = call(engine, "checkMail", {"127.0.0.1", "ann", "pw", int32_t{silent.port()}});
  EXPECT_EQ(close.delivered, 1);
  EXPECT_EQ(list.toArray().items, std::vector<std::string>{""});
  EXPECT_EQ(checkOutcome().state, CheckStatus::Closed);
  EXPECT_TRUE(saw("frmCheckMail", WindowChange::Unloaded));
}

TEST_F(BareHost, LearnsHowAConversionEndedAndSeesItsProgress) {
  IDispatch& cv = create("tavro.b64convert");
  tavroConversionOutcome o{};
  call(cv, "b64FileEncode", {(dirs_.root() / "absent").string()});
  TAVRO_ENTRY(tavroConversionStatus)(&o);
  EXPECT_EQ(o.state, ConversionStatus::FileNotFound);
  EXPECT_EQ(boxes_, std::vector<std::string>{"file not found!"});

  const auto data = dirs_.root() / "data.bin";
  { std::ofstream(data, std::ios::binary) << std::string(2 * 3024, 'x'); }
  call(cv, "b64FileEncode", {data.string()});
  TAVRO_ENTRY(tavroConversionStatus)(&o);
  EXPECT_EQ(o.state, ConversionStatus::Done);
  EXPECT_STREQ(o.detail, "");
  std::vector<float> bar;
  for (const Observed& w : windows_)
    if (w.window == "frmProgress" && w.control == "progbar") bar.push_back(w.value);
  EXPECT_EQ(bar, (std::vector<float>{0, 0, 1, 2})) << "loaded, set to 0, then once per chunk";
}

// The mail class through IDispatch alone: a message to two recipients over
// STARTTLS with AUTH, the server's certificate checked against a private CA,
// then the mailbox of a POP3S server retrieved and emptied. No window and no
// message box; the result is read from the object.
TEST_F(BareHost, TheMailClassSendsAndRetrievesOverTls) {
  using testing::DovecotOptions;
  using testing::DovecotServer;
  using testing::MaildirSmtpServer;
  using testing::SmtpOptions;
  const std::string ca = testing::TestCa::get().caCert().string();

  MaildirSmtpServer smtp(SmtpOptions{.tls = SmtpOptions::Tls::StartTls, .auth = true});
  IDispatch& mail = create("tavro.tavroMail");
  call(mail, "setOption", {"user", std::string(MaildirSmtpServer::kUser)});
  call(mail, "setOption", {"password", std::string(MaildirSmtpServer::kPassword)});
  call(mail, "setOption", {"caFile", ca});
  const Variant state =
      call(mail, "submitMail",
           {"127.0.0.1", "sender@example.org", "a@example.net; b@example.net",
            "Subject: over TLS\r\n\r\nHello.\r\n", int32_t{smtp.port()}});
  EXPECT_EQ(state, Variant(int32_t{2})) << call(mail, "lastResult", {"detail"}).toString();
  ASSERT_EQ(smtp.count(), 1u);
  EXPECT_EQ(smtp.messages()[0].rcptTos, (std::vector<std::string>{"a@example.net", "b@example.net"}));
  EXPECT_EQ(smtp.messages()[0].mailFrom, "sender@example.org");

  DovecotServer pop(DovecotOptions{.tls = true});
  pop.deliver("Subject: one\r\n\r\n1\r\n");
  pop.deliver("Subject: two\r\n\r\n2\r\n");
  call(mail, "setOption", {"user", std::string(DovecotServer::kUser)});
  call(mail, "setOption", {"password", std::string(DovecotServer::kPassword)});
  call(mail, "setOption", {"security", "tls"});
  const Variant list = call(mail, "retrieveMail", {pop.tlsAddress(), int32_t{pop.pop3sPort()}});
  EXPECT_EQ(call(mail, "lastResult", {"state"}), Variant(int32_t{2}))
      << call(mail, "lastResult", {"detail"}).toString();
  ASSERT_EQ(list.toArray().items.size(), 3u);
  EXPECT_EQ(list.toArray().items[0], "");
  EXPECT_NE(list.toArray().items[2].find("Subject: two"), std::string::npos);
  EXPECT_EQ(call(mail, "lastResult", {"deleted"}), Variant(int32_t{2}));
  EXPECT_EQ(pop.count(), 0u);

  // A certificate that the object's options cannot trust: nothing is sent,
  // and the reason is there to read.
  call(mail, "setOption", {"caFile", ""});
  EXPECT_EQ(call(mail, "retrieveMail", {pop.tlsAddress(), int32_t{pop.pop3sPort()}})
                .toArray()
                .items.size(),
            1u);
  EXPECT_EQ(call(mail, "lastResult", {"state"}), Variant(int32_t{Result::TlsFailed}));
  EXPECT_EQ(call(mail, "lastResult", {"tls"}), Variant(int32_t{static_cast<int32_t>(TlsProblem::UnknownIssuer)}));
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_TRUE(windows_.empty()) << windows_.front().window;
}

}  // namespace
}  // namespace tavro
