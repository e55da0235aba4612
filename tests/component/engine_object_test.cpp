// The engine object against a scripted server: Invoke and the typed slot
// both run the whole dialogue, with the left-out debugWindow taking False.
#include <gtest/gtest.h>

#include "component/surface/engine_object.h"
#include "pop3/frm_check_mail.h"
#include "net/transport.h"
#include "smtp/frm_send.h"
#include "tests/support/scripted_server.h"
#include "tests/support/smtp_script.h"
#include "tests/support/test_host.h"

namespace tavro::surface {
namespace {

using namespace std::chrono_literals;
using testing::Script;
using testing::ScriptedServer;

// Each test points the object at a scripted server on this machine, using the port the server
// reports, and compares what went over the wire or came back. A send only starts inside the call
// and needs the message loop pumped until the server sees the connection close, while checkMail
// has its answer on return. The forms belong to the thread and outlive a call, so the send tests
// unload theirs after each round. This host name goes both to the platform and into the expected
// bytes, which must agree.
constexpr const char* kHost = "client.test";

std::string wire(std::string_view data) {
  return testing::smtpWire(kHost, "ann@example.test", "bob@example.test", data);
}

Script acceptingServer() { return testing::acceptingSmtpServer(); }

struct EngineObjectSession : ::testing::Test {
  void SetUp() override { net::setLocalHostNameForTesting(kHost); }
  void TearDown() override {
    smtp::FrmSend::forThisThread().Unload();
    net::setLocalHostNameForTesting("");
  }

  testing::TempUserDirs dirs;
  testing::MessageBoxRecorder boxes;
  EngineObject obj{com::Lifetime::Static};
};

TEST_F(EngineObjectSession, InvokeRunsTheDialogue) {
  // The values in rest follow the port, so an empty list makes a call with five arguments and one
  // value makes it six. The body is a Variant so that the last row can pass the number 42, which
  // goes out as the text "42".
  struct Case {
    Variant body;
    std::vector<Variant> rest;  // after port
    std::string data;
    bool windowStays;
    const char* why;
  } cases[] = {
      {"Subject: a\r\n\r\nHi", {}, "Subject: a\r\n\r\nHi", false, "debugWindow left out: False"},
      {"b", {Variant::missing()}, "b", false, "debugWindow Missing: False"},
      {"c", {true}, "c", true, "debugWindow True keeps the window"},
      {int32_t{42}, {}, "42", false, "a number for a String parameter"},
  };
  for (auto& c : cases) {
    // A new server for each row, so connection 0 is the one this row made.
    ScriptedServer srv({acceptingServer()});
    std::vector<Variant> args = {"bob@example.test", "ann@example.test", c.body, "127.0.0.1",
                                 int32_t{srv.port()}};
    args.insert(args.end(), c.rest.begin(), c.rest.end());
    std::vector<Variant*> ptrs;
    for (Variant& a : args) ptrs.push_back(&a);
    DispParams params{ptrs};
    ExcepInfo excep;
    ASSERT_EQ(obj.Invoke(DISPID_sendMail, kDispatchMethod, params, nullptr, &excep), hr::kOk)
        << c.why << ": " << excep.description;
    EXPECT_EQ(srv.received(), "") << c.why << ": the dialogue waits for the loop";
    // The wait inside is zero, so the condition only polls. Blocking there would stop the very
    // loop the dialogue needs to move on.
    ASSERT_TRUE(testing::pumpUntil([&] { return srv.waitClosed(0, 0ms); })) << c.why;
    EXPECT_EQ(srv.received(), wire(c.data)) << c.why;
    EXPECT_EQ(smtp::FrmSend::forThisThread().loaded(), c.windowStays) << c.why;
    EXPECT_EQ(args[2], c.body) << c.why << ": sendMail writes no argument";
    // Needed after the row that keeps its window: the next row expects none and would otherwise
    // find this one still loaded.
    smtp::FrmSend::forThisThread().Unload();
  }
  EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(EngineObjectSession, TheTypedSlotRunsTheDialogue) {
  // Here Missing reaches the slot directly, with no dispatcher in between to fill in the default,
  // so the method has to read it as False by itself.
  struct Case {
    Variant debugWindow;
    bool windowStays;
  } const cases[] = {{Variant::missing(), false}, {true, true}};
  for (const auto& c : cases) {
    ScriptedServer srv({acceptingServer()});
    std::string to = "bob@example.test", from = "ann@example.test", body = "typed",
                server = "127.0.0.1";
    Variant port = int32_t{srv.port()}, debug = c.debugWindow;
    ASSERT_EQ(obj.sendMail(to, from, body, server, port, debug, nullptr), hr::kOk);
    ASSERT_TRUE(testing::pumpUntil([&] { return srv.waitClosed(0, 0ms); }));
    EXPECT_EQ(srv.received(), wire("typed"));
    EXPECT_EQ(smtp::FrmSend::forThisThread().loaded(), c.windowStays);
    smtp::FrmSend::forThisThread().Unload();
  }
  EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(EngineObjectSession, CheckMailAndParseMailAnswerThroughInvokeAndTheirSlots) {
  // The status line and the closing dot line belong to the expected message too: checkMail hands
  // back the reply whole.
  const std::string reply = "+OK 26 octets\r\nFrom: Ann\r\nSubject: Hi\r\n\r\nx\r\n.\r\n";
  Script pop3 = Script()
                    .send("+OK ready\r\n").expect("USER ann\r\n").send("+OK\r\n")
                    .expect("PASS pw\r\n").send("+OK\r\n").expect("STAT\r\n").send("+OK 1 26\r\n")
                    .expect("RETR 1\r\n").send(reply).expect("DELE 1\r\n").send("+OK\r\n")
                    .expect("QUIT\r\n").send("+OK bye\r\n");
  // The same script twice, one connection for Invoke and one for the typed slot.
  ScriptedServer srv({pop3, pop3});
  std::vector<Variant> args = {"127.0.0.1", "ann", "pw", int32_t{srv.port()}};  // debugWindow left out
  std::vector<Variant*> ptrs;
  for (Variant& a : args) ptrs.push_back(&a);
  DispParams params{ptrs};
  Variant result;
  ExcepInfo excep;
  ASSERT_EQ(obj.Invoke(DISPID_checkMail, kDispatchMethod, params, &result, &excep), hr::kOk)
      << excep.description;
  // Item 0 is empty and message 1 sits at index 1, which is why at(1) is parsed further down.
  EXPECT_EQ(result, Variant(StringArray{0, {"", reply}}));
  EXPECT_FALSE(pop3::FrmCheckMail::forThisThread().loaded());

  std::string server = "127.0.0.1", user = "ann", pass = "pw";
  Variant port = int32_t{srv.port()}, debug = Variant::missing();
  StringArray list;
  ASSERT_EQ(obj.checkMail(server, user, pass, port, debug, &list, nullptr), hr::kOk);
  EXPECT_EQ(list.items, (std::vector<std::string>{"", reply}));

  Variant msg(list.at(1));
  Variant* one[] = {&msg};
  DispParams parseParams{one};
  ASSERT_EQ(obj.Invoke(DISPID_parseMail, kDispatchMethod, parseParams, &result, &excep), hr::kOk);
  // The body field keeps the complete text, headers included; the sender and subject are copied
  // out of it.
  EXPECT_EQ(result, Variant(parsed{reply, "Ann", "Hi", "0"}));
  std::string text = reply;
  parsed record;
  ASSERT_EQ(obj.parseMail(text, &record, nullptr), hr::kOk);
  EXPECT_EQ(record, (parsed{reply, "Ann", "Hi", "0"}));
  EXPECT_TRUE(boxes.boxes.empty());
}

}  // namespace
}  // namespace tavro::surface
