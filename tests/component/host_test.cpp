// A host that loads the library by name: registers the built library file,
// creates the engine through the registry and drives a dialogue through
// IDispatch, pumping the library's loop through the host API. This program
// links neither the library nor its archive.
#include "tavro/host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <fstream>

#include "component/registry.h"
#include "tests/support/scripted_server.h"
#include "tests/support/smtp_script.h"
#include "tests/support/test_host.h"

#ifndef TAVRO_LIBRARY_FILE
#error "TAVRO_LIBRARY_FILE: the path of the built library"
#endif

namespace tavro::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavro::testing::Script;
using tavro::testing::ScriptedServer;

// Drives the built library the way a foreign host would and checks what comes back: return values,
// error codes, status records, and the bytes that reach a scripted server on 127.0.0.1. The
// fixture registers the library before a test and unregisters it afterwards, and collects message
// box prompts in boxes, so a test can tell a failure shown to the user from one thrown as
// HostError. Members are reached by name through call or by member id through invoke. Sending goes
// on after the call returns, so such tests run pumpUntil until the server or sendStatus reports
// the end. Session limits belong to the thread and outlast an object, so tests that change them
// put them back.
std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // gethostname need not terminate a name it had to cut. The buffer starts zeroed and its last
  // byte is withheld from the call, so the returned text ends inside buf in that case too.
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// Builds the bytes a send from ann to bob should leave at the server, to be compared with
// srv.received(). The host name is looked up at run time, so the expectation isn't tied to one
// machine.
std::string wire(std::string_view data) {
  return tavro::testing::smtpWire(hostName(), "ann@example.test", "bob@example.test", data);
}

Script acceptingServer() { return tavro::testing::acceptingSmtpServer(); }

// The host's own message loop: waits on the library's loop, never spins.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  // A steady clock keeps the timeout right when the wall clock is set during a test.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // The condition is asked once more at the deadline, so an event that arrived during the last
    // round still counts as success.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // The wait is cut into pieces of at most 50 ms because done() may depend on something that
    // doesn't wake the library's loop, such as the server side seeing the connection close. The
    // deadline is looked at between rounds, so the function can overrun it by one wait and one
    // pump.
    wait(50ms);
    pump();
  }
  return true;
}

// Gives each test a registered library and an empty list of prompts. A test that unregisters the
// library itself must register it again before it ends, because TearDown expects its own
// unregisterServer to succeed.
struct LoadedByName : ::testing::Test {
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, which would otherwise fail at
    // createObject with a less telling error. TearDown still runs.
    ASSERT_EQ(lib.registerServer(), hr::kOk);
    lib.setMessageBoxHandler([this](const MessageBox& box) { boxes.push_back(box.prompt); });
  }
  void TearDown() override {
    // The handler captures this, and the library is held by reference and not owned by the
    // fixture, so the handler must go before the fixture does.
    lib.setMessageBoxHandler(nullptr);
    EXPECT_EQ(lib.unregisterServer(), hr::kOk);
  }

  // Members are built in the order they are declared, so the temporary directories exist before
  // the library is loaded on the next line. The registry file and the settings the tests use lie
  // under them; keep this member first.
  tavro::testing::TempUserDirs dirs;
  Library& lib = Library::load(TAVRO_LIBRARY_FILE);
  // Prompts in the order they were shown. Tests that expect a smooth run check that it is empty.
  std::vector<std::string> boxes;
};

TEST_F(LoadedByName, RegistersTheLibraryFileOwnerOnly) {
  auto record = com::findClass("tavro.tavroEngine");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->clsid, CLSID_tavroEngine);
  // Compares the files and not the spelling of the paths, so a record that names the same file by
  // another path still matches.
  EXPECT_TRUE(fs::equivalent(record->library, TAVRO_LIBRARY_FILE)) << record->library;
  EXPECT_EQ(record->threadingModel, "Apartment");
  for (auto [progId, clsid] : {std::pair{"tavro.b64convert", CLSID_b64convert},
                               {"tavro.tavroLimits", CLSID_tavroLimits}}) {
    auto other = com::findClass(progId);
    ASSERT_TRUE(other) << progId;
    EXPECT_EQ(other->clsid, clsid) << progId;
    // The classes live in one library file, so here the recorded text itself must be the same.
    EXPECT_EQ(other->library, record->library) << progId;
  }
  struct stat st{};
  ASSERT_EQ(::stat((dirs.data() / "tavro" / "registry.ini").c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits along with the permissions, so a stray special
  // bit fails the test too. 0600 is read and write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LoadedByName, SendsByMemberIdWithTheOptionalArgumentsLeftOut) {
  DispatchRef engine = createObject("tavro.tavroEngine");
  ScriptedServer srv({acceptingServer()});
  Variant result = invoke(*engine, DISPID_sendMail,
                          {"bob@example.test", "ann@example.test", "Subject: hi\r\n\r\nHello",
                           "127.0.0.1", int32_t{srv.port()}});
  EXPECT_TRUE(result.isEmpty());
  // The loop hasn't been pumped since the call, so the client can't have answered the greeting
  // yet. This line must stay ahead of pumpUntil.
  EXPECT_EQ(srv.received(), "") << "sendMail returns before the greeting is read";
  // A zero timeout only asks whether the connection has closed. A blocking wait here would hold up
  // the very thread that has to pump the client's side of the session.
  ASSERT_TRUE(pumpUntil([&] { return srv.waitClosed(0, 0ms); }));
  EXPECT_EQ(srv.received(), wire("Subject: hi\r\n\r\nHello"));
  EXPECT_FALSE(srv.timedOut());
  // front() on an empty vector is undefined, but gtest evaluates the streamed message only when
  // the check fails, and then there is a first prompt.
  EXPECT_TRUE(boxes.empty()) << boxes.front();
}

// Sends once per spelling of the member name, with the optional arguments left out, with one
// passed as Variant::missing(), and through the library's global engine instead of a created one.
// The program id is spelt in another case as well.
TEST_F(LoadedByName, SendsByNameInAnyCase) {
  struct Case {
    const char* name;
    bool global;
    std::vector<Variant> rest;  // after port
  } const cases[] = {
      {"SENDMAIL", false, {}},
      {"SendMail", false, {Variant::missing()}},
      {"sendmail", true, {}},
  };
  for (const auto& c : cases) {
    DispatchRef engine = c.global ? lib.globalEngine() : createObject("TAVRO.tavroEngine");
    ScriptedServer srv({acceptingServer()});
    // The spelling under test doubles as the mail text, so the received bytes show which case they
    // came from.
    std::vector<Variant> args = {"bob@example.test", "ann@example.test", c.name, "127.0.0.1",
                                 int32_t{srv.port()}};
    args.insert(args.end(), c.rest.begin(), c.rest.end());
    call(*engine, c.name, args);
    ASSERT_TRUE(pumpUntil([&] { return srv.waitClosed(0, 0ms); })) << c.name;
    EXPECT_EQ(srv.received(), wire(c.name)) << c.name;
  }
  EXPECT_TRUE(boxes.empty()) << boxes.front();
}

TEST_F(LoadedByName, ChecksAndParsesByName) {
  DispatchRef engine = createObject("tavro.tavroEngine");
  // The reply is kept whole in one string because checkMail hands it back whole: the status line
  // and the closing dot line are part of the stored message, as the comparison with list shows.
  const std::string reply = "+OK 9 octets\r\nFrom: Ann\r\nSubject: Hi\r\n.\r\n";
  ScriptedServer srv({Script()
                          .send("+OK ready\r\n").expect("USER ann\r\n").send("+OK\r\n")
                          .expect("PASS pw\r\n").send("+OK\r\n").expect("STAT\r\n")
                          .send("+OK 1 9\r\n").expect("RETR 1\r\n").send(reply)
                          .expect("DELE 1\r\n").send("+OK\r\n").expect("QUIT\r\n").send("+OK bye\r\n")});
  // checkMail pumps the library's loop itself and returns when the session is over.
  Variant list = call(*engine, "CheckMail", {"127.0.0.1", "ann", "pw", int32_t{srv.port()}});
  // Element 0 is an empty text and the messages start at 1, so one message gives an array of two.
  // The next call therefore takes at(1).
  EXPECT_EQ(list, Variant(StringArray{0, {"", reply}}));
  Variant record = call(*engine, "parseMail", {list.toArray().at(1)});
  // The header values come back without their names: "From: Ann" gives "Ann" and "Subject: Hi"
  // gives "Hi". The first field is the message as it was passed in.
  EXPECT_EQ(record, Variant(parsed{reply, "Ann", "Hi", "0"}));
  EXPECT_TRUE(boxes.empty()) << boxes.front();
}

TEST_F(LoadedByName, ConvertsThroughTheConverterClass) {
  DispatchRef cv = createObject("tavro.b64convert");
  // The lower bound is 1 here, while the results below start at 0 with an empty element in front.
  StringArray abc{1, {"A", "B", "C"}};
  // A named variable, passed as a span, so that what the member writes into its argument can be
  // read after the call. A braced list would pass copies.
  Variant it(abc);
  // By member id: the engine writes the binary digits back into the caller's array.
  Variant text = invoke(*cv, DISPID_b64EncodeEngine, std::span<Variant>(&it, 1));
  // A, B and C are 01000001 01000010 01000011. Cut into groups of six bits that is 010000 010100
  // 001001 000011, or 16, 20, 9 and 3, which are Q, U, J and D in the Base64 alphabet.
  EXPECT_EQ(text, Variant(StringArray{0, {"", "Q", "U", "J", "D"}}));
  EXPECT_EQ(it.toArray().items, (std::vector<std::string>{"01000001", "01000010", "01000011"}));
  // The encoder's result goes back in unchanged, empty element 0 included, so the two members must
  // agree on that layout.
  Variant back = call(*cv, "B64DECODEENGINE", {text});
  EXPECT_EQ(back, Variant(StringArray{0, {"", "A", "B", "C"}}));

  const fs::path data = dirs.root() / "a.bin";
  std::ofstream(data, std::ios::binary) << "hello";
  // The result goes to a file named after the input with "_64enc" added; the steps below pick it
  // up under that name.
  call(*cv, "b64FileEncode", {data.string()});
  // With 0 as second argument prepMIME takes the text itself and returns it without the line
  // break. With 1, as in the call after this, it takes a file name and returns Empty.
  Variant cleaned = invoke(*cv, DISPID_prepMIME, {Variant("aGVs\r\nbG8="), Variant(int32_t{0})});
  EXPECT_EQ(cleaned, Variant("aGVsbG8="));
  EXPECT_TRUE(call(*cv, "prepMIME", {(data.string() + "_64enc"), int32_t{1}}).isEmpty());
  invoke(*cv, DISPID_b64FileDecode, {(data.string() + "_64enc"), (dirs.root() / "b.bin").string()});
  std::ifstream in(dirs.root() / "b.bin", std::ios::binary);
  // Stream buffer iterators read the raw bytes without skipping white space, so a stray line break
  // at the end would show up as a difference.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
  EXPECT_TRUE(boxes.empty()) << boxes.front();

  // prepMIME hands its failure to the caller; the others show it.
  try {
    call(*cv, "prepMIME", {(dirs.root() / "absent").string(), int32_t{1}});
    // Reached only if the call returns normally. Without it a call that stopped failing would pass
    // the test unnoticed.
    ADD_FAILURE() << "no failure";
  } catch (const HostError& e) {
    EXPECT_EQ(e.code(), hr::kException);
    EXPECT_STREQ(e.what(), "File not found");
  }
  // The failure must reach the caller by the exception alone, with no box shown as well.
  EXPECT_TRUE(boxes.empty());
}

// A member that writes its argument, called with copies that nobody can read
// afterwards: the call fails loudly instead of dropping the write.
TEST_F(LoadedByName, ACallWithCopiesFailsWhenTheMemberWroteOne) {
  DispatchRef cv = createObject("tavro.b64convert");
  const Variant abc(StringArray{1, {"A", "B", "C"}});
  // The same call by name and by member id, since both take a braced list of copies and must
  // notice the write.
  const std::function<Variant()> calls[] = {
      [&] { return call(*cv, "b64EncodeEngine", {abc}); },
      [&] { return invoke(*cv, DISPID_b64EncodeEngine, {abc}); },
  };
  for (const auto& c : calls) {
    try {
      c();
      ADD_FAILURE() << "the write to the copy was lost silently";
    } catch (const HostError& e) {
      EXPECT_EQ(e.code(), hr::kInvalidArg);
      // Arguments are counted from 1 in the message. The search looks for a part of the text, so
      // the rest of the wording may change.
      EXPECT_NE(std::string(e.what()).find("b64EncodeEngine wrote its argument 1"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_TRUE(boxes.empty()) << boxes.front();
}

// What the C entry points give, through the host side's C++ wrappers.
TEST_F(LoadedByName, TheLibraryGivesWindowsOutcomesTheKeeperAndTimers) {
  std::vector<std::string> shown;
  lib.setWindowObserver([&](const WindowView& w, WindowChange change, const ControlView*) {
    // The name is copied into a string of its own, so the list doesn't depend on the view after
    // the observer returns. Other changes of a window are left out, which leaves one entry per
    // showing.
    if (change == WindowChange::Shown) shown.emplace_back(w.name);
  });
  DispatchRef engine = createObject("tavro.tavroEngine");
  ScriptedServer smtp({acceptingServer()});
  call(*engine, "sendMail",
       {"bob@example.test", "ann@example.test", "x", "127.0.0.1", int32_t{smtp.port()}});
  // Waits for the outcome and not for the connection to close, because the status is what gets
  // checked next.
  ASSERT_TRUE(pumpUntil([&] { return lib.sendStatus().state != SendStatus::Running; }));
  EXPECT_EQ(lib.sendStatus().state, SendStatus::Sent) << lib.sendStatus().detail;

  const std::string reply = "+OK 9 octets\r\nSubject: Hi\r\n.\r\n";
  ScriptedServer pop3({Script()
                           .send("+OK ready\r\n")
                           .expect("USER ann\r\n")
                           .send("+OK\r\n")
                           .expect("PASS pw\r\n")
                           .send("+OK\r\n")
                           .expect("STAT\r\n")
                           .send("+OK 1 9\r\n")
                           .expect("RETR 1\r\n")
                           .send(reply)
                           .expect("QUIT\r\n")
                           .send("+OK bye\r\n")});
  std::vector<std::string> offered;
  // Returning false refuses the message. The session then goes from RETR straight to QUIT, which
  // is why the script above has no DELE step.
  lib.setMessageKeeper([&](int32_t n, std::string_view message) {
    offered.push_back(std::to_string(n) + ":" + std::string(message));
    return false;
  });
  call(*engine, "checkMail", {"127.0.0.1", "ann", "pw", int32_t{pop3.port()}});
  // The keeper refers to the local list offered, so it is taken off as soon as the check is over.
  lib.setMessageKeeper(nullptr);
  // One entry shows that the message was offered once, under number 1, with the same full text
  // that checkMail would return.
  EXPECT_EQ(offered, std::vector<std::string>{"1:" + reply});
  const CheckStatus checked = lib.checkStatus();
  // A refusal has a state of its own, so a host can tell it from a session that failed.
  EXPECT_EQ(checked.state, CheckStatus::NotKept) << checked.detail;
  EXPECT_EQ(pop3.received().find("DELE"), std::string::npos) << "the refused message stays";
  EXPECT_EQ(shown, (std::vector<std::string>{"frmSend", "frmCheckMail"}));
  lib.setWindowObserver(nullptr);

  DispatchRef cv = createObject("tavro.b64convert");
  call(*cv, "b64FileEncode", {(dirs.root() / "absent").string()});
  // b64FileEncode doesn't throw for an absent file. It shows a box and leaves the reason in
  // conversionStatus, so both are checked.
  EXPECT_EQ(lib.conversionStatus().state, ConversionStatus::FileNotFound);
  EXPECT_EQ(boxes, std::vector<std::string>{"file not found!"});

  // Timers run in the host's loop; one killed first never runs.
  bool ran = false, pressed = true, killed = false;
  // Timers run from the loop, so even one due in 0 ms can't run before the kill that follows at
  // once.
  lib.killTimer(lib.setTimer(0ms, [&] { killed = true; }));
  lib.setTimer(0ms, [&] {
    ran = true;
    pressed = lib.pressButton("frmSend", "Command2");
  });
  ASSERT_TRUE(pumpUntil([&] { return ran; }));
  EXPECT_FALSE(pressed) << "no sending window is loaded to press";
  // The killed timer had the same delay and was set first. The later one has run by now, so the
  // killed one would have had its turn.
  EXPECT_FALSE(killed);
  EXPECT_FALSE(lib.pressCloseBox("frmCheckMail"));
}

// Limits set by name hold for the sessions this thread starts next: a server
// that greets and then says nothing ends the send as TimedOut, no box shown.
TEST_F(LoadedByName, SetsSessionLimitsByNameAndTheSessionsKeepThem) {
  const SessionLimits before = lib.sessionLimits();
  // Puts the limits back from a destructor, so it also happens when an ASSERT leaves the test
  // early. The limits are the thread's, and a 200 ms idle limit left behind would cut short the
  // sessions of later tests.
  struct Restore {
    Library& lib;
    SessionLimits limits;
    ~Restore() { lib.setSessionLimits(limits); }
  } restore{lib, before};
  SessionLimits quick = before;
  quick.idleTimeout = 200ms;
  quick.replyTimeout = 1000ms;
  quick.floorBytes = 7;
  lib.setSessionLimits(quick);
  const SessionLimits now = lib.sessionLimits();
  EXPECT_EQ(now.idleTimeout, 200ms);
  EXPECT_EQ(now.replyTimeout, 1000ms);
  EXPECT_EQ(now.floorBytes, 7u);
  // setSessionLimits takes the whole set. Starting from a copy of the current limits is what
  // leaves the ones not named here as they were.
  EXPECT_EQ(now.maxMessageSize, before.maxMessageSize);
  SessionLimits negative = quick;
  negative.floorTime = -1ms;
  EXPECT_THROW(lib.setSessionLimits(negative), HostError);
  EXPECT_EQ(lib.sessionLimits().floorTime, before.floorTime) << "a refused call changes nothing";

  DispatchRef engine = createObject("tavro.tavroEngine");
  // After the greeting the script reads one line and sends no more, so the client is left waiting
  // for a reply. The idle limit of 200 ms runs out well before the reply limit of 1000 ms, which
  // makes the outcome predictable.
  ScriptedServer silent({Script().send("220 ready\r\n").expect("\r\n")});
  call(*engine, "sendMail",
       {"bob@example.test", "ann@example.test", "x", "127.0.0.1", int32_t{silent.port()}});
  // Bounds a session that never ends; the outcome is what counts.
  ASSERT_TRUE(pumpUntil([&] { return lib.sendStatus().state != SendStatus::Running; }, 20s));
  EXPECT_EQ(lib.sendStatus().state, SendStatus::TimedOut);
  // The text names the limit that ended the session, in seconds: 200 ms is shown as 0.2 s.
  EXPECT_EQ(lib.sendStatus().detail, "the server sent nothing for 0.2 s");
  EXPECT_EQ(boxes, std::vector<std::string>{});
  EXPECT_TRUE(silent.waitClosed(0, 5s));
  EXPECT_EQ(silent.received().find("QUIT"), std::string::npos) << "closed as Cancel closes";
}

// The limits class, for hosts that speak only IDispatch: each name reaches its
// own field of this thread's limits, and reads back in seconds or bytes.
struct KeepLimits {
  Library& lib;
  // Read when the object is made, so declare it before the first change. It must stay below lib,
  // which its initialiser uses.
  SessionLimits saved = lib.sessionLimits();
  ~KeepLimits() { lib.setSessionLimits(saved); }
};

// The five limits in the order of SessionLimits, in milliseconds and bytes.
std::vector<double> fields(const SessionLimits& l) {
  // One type for times and sizes lets a test compare the whole set at once and catch a change to
  // the wrong field. A double holds whole numbers exactly up to 2^53, enough for the values used
  // here.
  return {static_cast<double>(l.idleTimeout.count()), static_cast<double>(l.replyTimeout.count()),
          static_cast<double>(l.floorBytes), static_cast<double>(l.floorTime.count()),
          static_cast<double>(l.maxMessageSize)};
}

TEST_F(LoadedByName, SetsAndReadsEachSessionLimitByName) {
  KeepLimits keep{lib};
  DispatchRef limits = createObject("tavro.tavroLimits");
  // 2^53, the end of the range in which a double can hold every whole number. It is the largest
  // size tried here that must be accepted.
  constexpr double k2p53 = 9007199254740992.0;
  // Indexes into the vector from fields(), so the order must be the same in both.
  enum { kIdle, kReply, kFloorBytes, kFloorTime, kMaxSize };
  // Times go in as seconds and are stored as whole milliseconds: 1.5 becomes 1500, and 0.0006 is
  // 0.6 ms, rounds to 1 and reads back as 0.001. 31622400 s is 366 days of 86400 s, the longest
  // time accepted. Numbers may come as text, also in the &H form: "&H400" is 4 times 256, or 1024.
  struct Case {
    const char* name;
    Variant value;
    int field;        // in fields()
    double stored;    // there: milliseconds or bytes
    double readBack;  // seconds or bytes
  } const cases[] = {
      {"idleTimeout", 1.5, kIdle, 1500, 1.5},
      {"REPLYTIMEOUT", int32_t{30}, kReply, 30000, 30},
      {"floortime", "0.25", kFloorTime, 250, 0.25},
      {"idleTimeout", 0.0006, kIdle, 1, 0.001},
      {"idleTimeout", 31622400.0, kIdle, 31622400000.0, 31622400},
      {"idleTimeout", 0, kIdle, 0, 0},
      {"floorBytes", int16_t{0}, kFloorBytes, 0, 0},
      {"FloorBytes", 1e6, kFloorBytes, 1e6, 1e6},
      {"maxMessageSize", k2p53, kMaxSize, k2p53, k2p53},
      {"maxmessagesize", "&H400", kMaxSize, 1024, 1024},
  };
  for (const Case& c : cases) {
    // Taken afresh for each case, because earlier cases leave their values in place. One field is
    // then replaced, so the comparison also shows that the other four didn't move.
    std::vector<double> want = fields(lib.sessionLimits());
    want[static_cast<size_t>(c.field)] = c.stored;
    EXPECT_TRUE(call(*limits, "setLimit", {c.name, c.value}).isEmpty()) << c.name;
    EXPECT_EQ(fields(lib.sessionLimits()), want) << c.name << " " << c.value.toString();
    Variant got = invoke(*limits, DISPID_getLimit, {c.name});
    // The value reads back as a Double whatever type was set, be it an integer, a text or a
    // Double.
    EXPECT_EQ(got.type(), VarType::R8) << c.name;
    EXPECT_EQ(got, Variant(c.readBack)) << c.name;
  }
  // Another object of the class sees the same limits: they are the thread's.
  DispatchRef other = createObject("tavro.tavroLimits");
  // 1024 is what the last case, "&H400", left behind.
  EXPECT_EQ(call(*other, "getLimit", {"maxMessageSize"}), Variant(1024.0));
}

TEST_F(LoadedByName, RefusesAnUnknownLimitOrABadValueAndChangesNothing) {
  KeepLimits keep{lib};
  DispatchRef limits = createObject("tavro.tavroLimits");
  // The numbers a host finds in HostError::number(): 5 for a name that isn't known, 380 for a
  // known name with a value that is refused. Each comes with its own text, checked below.
  constexpr int kUnknown = 5, kBadValue = 380;
  // Several values sit just past an edge. 31622401 is one second more than 366 days, and
  // 9007199254740994 is the next double after 2^53. 0.0004 s is 0.4 ms and would round to 0, which
  // means no limit, so it is refused, while a plain 0 is accepted in the test above.
  struct Case {
    const char* name;
    Variant value;
    int number;
    const char* why;
  } const cases[] = {
      {"idle", 1, kUnknown, "a name cut short"},
      {"idleTimeouts", 1, kUnknown, "a name too long"},
      {"", 1, kUnknown, "no name"},
      {" floorBytes", 1, kUnknown, "a space before the name"},
      {"idleTimeout", "soon", kBadValue, "a text that is no number"},
      {"idleTimeout", Variant(), kBadValue, "an empty value, which would read as no limit"},
      {"idleTimeout", Variant::null(), kBadValue, "Null"},
      {"idleTimeout", true, kBadValue, "a Boolean"},
      {"idleTimeout", Variant(StringArray{0, {"1"}}), kBadValue, "an array"},
      {"replyTimeout", -1, kBadValue, "a negative time"},
      {"floorTime", -0.001, kBadValue, "a negative fraction"},
      {"idleTimeout", std::nan(""), kBadValue, "NaN"},
      {"idleTimeout", std::numeric_limits<double>::infinity(), kBadValue, "infinity"},
      {"idleTimeout", 31622401.0, kBadValue, "past 366 days"},
      {"idleTimeout", 0.0004, kBadValue, "a time that rounds to 0 ms, no limit"},
      {"floorBytes", 1.5, kBadValue, "a fraction of a byte"},
      {"maxMessageSize", 9007199254740994.0, kBadValue, "past 2^53 bytes"},
      {"maxMessageSize", -1, kBadValue, "a negative size"},
  };
  const std::vector<double> before = fields(lib.sessionLimits());
  for (const Case& c : cases) {
    try {
      call(*limits, "setLimit", {c.name, c.value});
      ADD_FAILURE() << c.why << ": accepted";
    } catch (const HostError& e) {
      EXPECT_EQ(e.code(), hr::kException) << c.why;
      EXPECT_EQ(e.number(), c.number) << c.why;
      EXPECT_STREQ(e.what(), c.number == kUnknown ? "Invalid procedure call or argument"
                                                  : "Invalid property value")
          << c.why;
    }
    // Compared after each case and not once at the end, so a failure names the value that slipped
    // through.
    EXPECT_EQ(fields(lib.sessionLimits()), before) << c.why;
    // Only an unknown name can be refused on reading. The other cases have valid names, and
    // getLimit takes no value.
    if (c.number == kUnknown) {
      try {
        call(*limits, "getLimit", {c.name});
        ADD_FAILURE() << c.why << ": read";
      } catch (const HostError& e) {
        EXPECT_EQ(e.number(), kUnknown) << c.why;
      }
    }
  }
  try {
    call(*limits, "setLimit", {"idleTimeout"});
    ADD_FAILURE() << "set without a value";
  } catch (const HostError& e) {
    // A missing argument is reported with a code of its own, not as kException like the refusals
    // above.
    EXPECT_EQ(e.code(), hr::kParamNotFound);
  }
  EXPECT_EQ(fields(lib.sessionLimits()), before);
}

// The mail class keeps each object's options: they read back as set (names
// and security in any case), a secret never reads back, and a refused value
// leaves the option as it was.
TEST_F(LoadedByName, TheMailClassKeepsOptionsAndRefusesBadOnes) {
  DispatchRef mail = createObject("tavro.tavroMail");
  call(*mail, "setOption", {"SECURITY", "StartTLS"});
  // The value comes back in lower case, whatever case it was set in.
  EXPECT_EQ(call(*mail, "getOption", {"security"}), Variant("starttls"));
  call(*mail, "setOption", {"user", "ann@example.org"});
  call(*mail, "setOption", {"password", "s3cret"});
  // An empty text is returned, not an error, so a host can't learn from this call whether a
  // password is set.
  EXPECT_EQ(call(*mail, "getOption", {"Password"}), Variant(""));
  // 64 hexadecimal digits, the length the refused fingerprints below are measured against.
  call(*mail, "setOption", {"fingerprint", std::string(64, 'a')});
  call(*mail, "setOption", {"insecure", true});
  EXPECT_EQ(call(*mail, "getOption", {"insecure"}), Variant(true));

  constexpr int kUnknown = 5, kBadValue = 380;
  // The second bad fingerprint has the right length, 63 plus 1, so only the check of the digits
  // can refuse it. The Boolean for a text and the text for a Boolean show that the types aren't
  // converted into each other.
  struct Case {
    const char* name;
    Variant value;
    int number;
    const char* why;
  } const cases[] = {
      {"securty", "tls", kUnknown, "a name misspelt"},
      {"", "tls", kUnknown, "no name"},
      {"security", "ssl", kBadValue, "a security that is none of the four"},
      {"security", true, kBadValue, "a Boolean for a text"},
      {"fingerprint", "AB:CD", kBadValue, "a fingerprint too short"},
      {"fingerprint", std::string(63, 'a') + "g", kBadValue, "a fingerprint with a non-hex digit"},
      {"insecure", "yes", kBadValue, "a text for a Boolean"},
      {"user", Variant(), kBadValue, "Empty for a text"},
  };
  for (const Case& c : cases) {
    try {
      call(*mail, "setOption", {c.name, c.value});
      ADD_FAILURE() << c.why << ": accepted";
    } catch (const HostError& e) {
      EXPECT_EQ(e.number(), c.number) << c.why;
    }
  }
  // Reads the options back after the refusals: the values set at the start must have survived the
  // attempts made on the same names.
  EXPECT_EQ(call(*mail, "getOption", {"security"}), Variant("starttls"));
  EXPECT_EQ(call(*mail, "getOption", {"fingerprint"}), Variant(std::string(64, 'a')));
  EXPECT_EQ(call(*mail, "getOption", {"user"}), Variant("ann@example.org"));
  // Another object starts from the defaults: the options are the object's.
  DispatchRef other = createObject("tavro.tavroMail");
  EXPECT_EQ(call(*other, "getOption", {"security"}), Variant("default"));
  EXPECT_EQ(call(*other, "getOption", {"user"}), Variant(""));
  // State 0 is what an object reports before it has done anything.
  EXPECT_EQ(call(*other, "lastResult", {"state"}), Variant(int32_t{0}));
}

TEST_F(LoadedByName, ALoadedLibraryServesItsClassesByNameUnregistered) {
  ASSERT_EQ(lib.unregisterServer(), hr::kOk);
  EXPECT_THROW(createObject("tavro.b64convert"), HostError) << "the registry knows nothing now";
  // Asks the loaded library directly, so no registry record is needed. The program id is matched
  // in any case here too.
  DispatchRef cv = lib.createObject("TAVRO.B64CONVERT");
  // Spaces are removed as well as line breaks.
  EXPECT_EQ(call(*cv, "prepMIME", {"a b", int32_t{0}}), Variant("ab"));
  EXPECT_TRUE(lib.createObject("tavro.tavroEngine"));
  EXPECT_TRUE(lib.createObject("Tavro.TavroLimits"));
  EXPECT_TRUE(lib.createObject("tavro.tavroMail"));
  try {
    lib.createObject("tavro.nothing");
    ADD_FAILURE() << "no failure";
  } catch (const HostError& e) {
    // A library that doesn't know the class answers with another code than a registry without a
    // record, which gives kClassNotRegistered.
    EXPECT_EQ(e.code(), hr::kClassNotAvailable);
  }
  // Restores the registration that TearDown is going to remove.
  ASSERT_EQ(lib.registerServer(), hr::kOk);
}

TEST_F(LoadedByName, ReportsBadCallsWithTheirCodes) {
  DispatchRef engine = createObject("tavro.tavroEngine");
  // Four arguments are required and six are the most allowed: three give kParamNotFound and seven
  // give kBadParamCount. Null can't stand for a text, so it gives kTypeMismatch.
  struct Case {
    const char* name;
    std::vector<Variant> args;
    HResult code;
  } cases[] = {
      {"noSuchMember", {}, hr::kUnknownName},
      {"sendMail", {"a", "b", "c"}, hr::kParamNotFound},
      {"sendMail", {"a", "b", "c", "d", 25, false, "one too many"}, hr::kBadParamCount},
      {"sendMail", {Variant::null(), "b", "c", "d"}, hr::kTypeMismatch},
  };
  for (auto& c : cases) {
    try {
      call(*engine, c.name, c.args);
      ADD_FAILURE() << c.name << " did not fail";
    } catch (const HostError& e) {
      EXPECT_EQ(e.code(), c.code) << c.name << " " << c.args.size() << ": " << e.what();
    }
  }
}

TEST_F(LoadedByName, HandsTheObjectsFailureToTheHost) {
  fs::create_directories(dirs.config() / "tavro");
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the engine reads it. The window's position is given as a word where a number is needed.
  std::ofstream(dirs.config() / "tavro" / "settings.ini") << "[frmSend]\nMainLeft=left\n";
  DispatchRef engine = createObject("tavro.tavroEngine");
  try {
    call(*engine, "sendMail", {"bob@example.test", "ann@example.test", "x", "127.0.0.1", 1});
    ADD_FAILURE() << "a window that cannot load fails the call";
  } catch (const HostError& e) {
    // The failure arises inside the member, so the code is kException and the details are in
    // number, source and text. A badly typed argument gives kTypeMismatch as the code itself.
    EXPECT_EQ(e.code(), hr::kException);
    EXPECT_EQ(e.number(), 13);
    EXPECT_EQ(e.source(), "tavro");
    EXPECT_STREQ(e.what(), "Type mismatch");
  }
}

TEST_F(LoadedByName, CanBeUnloadedOnlyWhenNothingIsHeld) {
  // Starts as a non-null pointer, so the null found below proves that the failed call cleared it.
  void* p = &p;
  const Guid unknown{0x7A3C1EFF, 0x5B4D, 0x4E61, {0x9F, 0x12, 0x3C, 0x8A, 0x61, 0xD0, 0x4B, 0x01}};
  EXPECT_EQ(lib.getClassObject(unknown, IID_IClassFactory, &p), hr::kClassNotAvailable);
  EXPECT_EQ(p, nullptr);

  EXPECT_EQ(lib.canUnloadNow(), hr::kOk);
  DispatchRef engine = createObject("tavro.tavroEngine");
  // A second reference to the same object, not a second object.
  DispatchRef copy = engine;
  EXPECT_EQ(lib.canUnloadNow(), hr::kFalse);
  engine.reset();
  EXPECT_EQ(lib.canUnloadNow(), hr::kFalse) << "the copy still holds it";
  copy.reset();
  // The library may go only when the last reference is gone; dropping the first one wasn't enough.
  EXPECT_EQ(lib.canUnloadNow(), hr::kOk);
}

TEST_F(LoadedByName, CannotCreateTheClassOnceUnregistered) {
  ASSERT_EQ(lib.unregisterServer(), hr::kOk);
  for (const char* progId : {"tavro.b64convert", "tavro.tavroLimits"})
    EXPECT_EQ(com::findClass(progId), std::nullopt) << progId;
  try {
    createObject("tavro.tavroEngine");
    ADD_FAILURE() << "created without a record";
  } catch (const HostError& e) {
    // The failure comes from the registry lookup, and its text names the program id that was asked
    // for.
    EXPECT_EQ(e.code(), hr::kClassNotRegistered);
    EXPECT_STREQ(e.what(), "Class not registered: tavro.tavroEngine");
  }
  ASSERT_EQ(lib.registerServer(), hr::kOk);  // for TearDown
}

}  // namespace
}  // namespace tavro::host
