// The sending window against a server whose every byte, and the cuts between
// its arrivals, come from the input (dialogue_input.h), with the user's
// Cancel and close box and the network's failures between them.
//
// What must hold, read from the record of the connection:
// - one command at a time: the client sends its k-th command only once the
//   server's k-th complete reply has arrived (the greeting is the first);
// - each command is the script's next one when that reply carries an
//   accepted code (220, 250, 354), and the failure QUIT, as the last thing
//   sent, when it does not;
// - every complete reply that arrived is answered, up to QUIT or the first
//   refusal: once the input is used up, the dialogue has ended or waits for
//   data, and the loop goes quiet;
// - a reply that breaks a cap is answered as a refusal is, with the failure
//   QUIT after the refusal's box, and sendStatus is LimitExceeded;
// - sendStatus is Sent exactly when the server accepted all six steps, and
//   otherwise tells how the dialogue stopped;
// - in debug mode the transcript is the dialogue as it went.
//
// A complete reply is a run of lines ending in CR LF whose last line is not a
// continuation line (three digits and "-"). The caps: no line longer than
// 8192 bytes (CR LF not counted), no reply of more than 256 lines or 65536
// bytes; a breach counts as soon as the bytes so far prove it, which is what
// lets the oracle judge the stream as a whole, however it was cut. The seeds
// break each cap.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/frm_send.h"
#include "tavro/engine.h"
#include "tavro/windows.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/dialogue_input.h"
#include "tests/fuzz/session_host.h"

namespace {

using tavro::SendStatus;
using tavro::fuzz::ScriptedPeer;

constexpr std::string_view kHost = "client.test";
constexpr std::string_view kFrom = "ann@example.test";
constexpr std::string_view kTo = "bob@example.test";
constexpr std::string_view kBody = "Subject: fuzz\r\n\r\n.a line with a full stop\r\nend";
constexpr std::string_view kRefusedBox = "Communication Error,Exiting Program";
constexpr std::string_view kFailureQuit = "\r\nQUIT\r\n\r\n";
constexpr std::string_view kStopNote = "user: Cancel";
constexpr std::string_view kCloseNote = "user: close";

// The script's commands after the greeting, as they go on the wire.
const std::vector<std::string> kScript = {
    "HELO client.test\r\n",
    "MAIL FROM: ann@example.test\r\n",
    "RCPT TO: <bob@example.test>\r\n",
    "DATA\r\n",
    "Subject: fuzz\r\n\r\n..a line with a full stop\r\nend\r\n.\r\n",
    "QUIT \r\n\r\n",
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr size_t kMaxLine = 8192, kMaxLines = 256, kMaxReply = 65536;

struct Framed {
  std::vector<std::string> replies;  // the complete replies before any breach
  bool breached = false;             // a cap was broken after them
};

// The complete replies at the start of `stream`, up to a breach of a cap.
Framed completeReplies(std::string_view stream) {
  Framed f;
  size_t start = 0, line = 0, lines = 0;
  for (size_t crlf; (crlf = stream.find("\r\n", line)) != std::string_view::npos;) {
    const std::string_view text = stream.substr(line, crlf - line);
    line = crlf + 2;
    ++lines;
    const bool continued = text.size() >= 4 && isDigit(text[0]) && isDigit(text[1]) &&
                           isDigit(text[2]) && text[3] == '-';
    if (text.size() > kMaxLine || line - start > kMaxReply || (continued && lines >= kMaxLines)) {
      f.breached = true;
      return f;
    }
    if (continued) continue;
    f.replies.emplace_back(stream.substr(start, line - start));
    start = line;
    lines = 0;
  }
  std::string_view partial = stream.substr(line);
  if (partial.ends_with('\r')) partial.remove_suffix(1);
  f.breached = partial.size() > kMaxLine || stream.size() - start > kMaxReply;
  return f;
}

bool accepted(std::string_view reply) {
  const std::string_view code = reply.substr(0, 3);
  return code == "220" || code == "250" || code == "354";
}

struct Run {
  std::string stream;                 // every byte delivered
  std::vector<std::string> commands;  // every send, in order
  bool userStopped = false, connectionLost = false;
  bool refusedBoxBeforeLastSend = false;
};

Run readRecord() {
  Run run;
  bool boxSinceSend = false;
  for (const ScriptedPeer::Event& e : tavro::fuzz::peer().log()) {
    switch (e.kind) {
      case ScriptedPeer::Event::Delivered:
        run.stream += e.bytes;
        break;
      case ScriptedPeer::Event::Sent: {
        const size_t k = run.commands.size();
        const Framed framed = completeReplies(run.stream);
        const std::vector<std::string>& replies = framed.replies;
        FUZZ_CHECK(replies.size() > k || (replies.size() == k && framed.breached),
                   "a command goes out only after a complete reply to the last one, or a breach");
        FUZZ_CHECK(k == 0 || run.commands.back() != kFailureQuit,
                   "nothing follows the failure QUIT");
        const std::string& want = replies.size() > k && accepted(replies[k])
                                      ? kScript.at(k)
                                      : std::string(kFailureQuit);
        FUZZ_CHECK(e.bytes == want,
                   "the script's next command for an accepted code, else the failure QUIT");
        run.commands.push_back(e.bytes);
        run.refusedBoxBeforeLastSend = boxSinceSend;
        boxSinceSend = false;
        break;
      }
      case ScriptedPeer::Event::PeerClosed:
      case ScriptedPeer::Event::Failed:
        run.connectionLost = true;
        break;
      case ScriptedPeer::Event::Note:
        if (e.bytes == std::string(tavro::fuzz::kBoxNote) + std::string(kRefusedBox))
          boxSinceSend = true;
        if (e.bytes == kStopNote || e.bytes == kCloseNote) run.userStopped = true;
        break;
      default:
        break;
    }
  }
  return run;
}

void checkDialogue(const tavro::fuzz::Dialogue& d) {
  const Run run = readRecord();
  const Framed framed = completeReplies(run.stream);
  const std::vector<std::string>& replies = framed.replies;

  // Every reply that arrived was answered, up to QUIT or the first refusal;
  // a breach after them, with the failure QUIT.
  size_t answered = 0;
  bool refused = false;
  while (answered < replies.size() && answered < kScript.size() && !refused)
    refused = !accepted(replies[answered++]);
  const bool breached = !refused && answered < kScript.size() && framed.breached;
  FUZZ_CHECK(run.commands.size() == answered + (breached ? 1 : 0),
             "every complete reply that arrived was answered");

  const SendStatus status = tavro::sendStatus();
  const bool sentAll = answered == kScript.size() && !refused;
  FUZZ_CHECK((status.state == SendStatus::Sent) == sentAll,
             "Sent exactly when the server accepted every step");
  if (breached) {
    FUZZ_CHECK(status.state == SendStatus::LimitExceeded && !status.detail.empty(),
               "a broken cap is reported as such, in words");
    FUZZ_CHECK(run.refusedBoxBeforeLastSend,
               "the refusal's message box comes before the failure QUIT");
  } else if (refused) {
    FUZZ_CHECK(status.state == SendStatus::Refused && status.detail == replies[answered - 1],
               "a refusal is reported with the refused reply");
    FUZZ_CHECK(run.refusedBoxBeforeLastSend,
               "the refusal's message box comes before the failure QUIT");
  } else if (!sentAll) {
    const SendStatus::State want = run.connectionLost ? SendStatus::ConnectionLost
                                   : run.userStopped  ? SendStatus::Cancelled
                                                      : SendStatus::Running;
    FUZZ_CHECK(status.state == want, "a dialogue that stopped early says why, or waits for data");
  }

  // The transcript of the debug window, while it is still open.
  tavro::smtp::FrmSend& w = tavro::smtp::FrmSend::forThisThread();
  if (d.debug && w.loaded()) {
    std::string want = "\r\n";  // the empty first slot, sent when the connection opens
    for (size_t k = 0; k < answered; ++k) {
      want += replies[k] + "\r\n";
      if (accepted(replies[k])) want += kScript[k] + "\r\n";
    }
    FUZZ_CHECK(w.Text1().Text() == want, "the transcript shows every reply and every command");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavro::fuzz::setUpSessionHost(kHost);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavro::fuzz::peer;
  const tavro::fuzz::Dialogue d =
      tavro::fuzz::readDialogue(std::string_view(reinterpret_cast<const char*>(data), size));
  peer().reset();
  const tavro::fuzz::UserActions actions{
      [] {
        peer().note(std::string(kStopNote));
        tavro::pressButton("frmSend", "Command2");
      },
      [debug = d.debug] {
        peer().note(std::string(kCloseNote));
        if (debug) {
          tavro::pressButton("frmSend", "Command1");
        } else {
          tavro::pressCloseBox("frmSend");
        }
      },
  };
  const std::vector<ScriptedPeer::Step> steps = tavro::fuzz::stepsOf(d, actions);
  peer().play(steps, /*closeAtEnd=*/false);
  tavro::tavroEngine().sendMail(kTo, kFrom, kBody, "smtp.test", int32_t{25}, d.debug);
  tavro::fuzz::runUntilQuiet(100 + 4 * steps.size(), "the dialogue goes on without input");
  checkDialogue(d);

  tavro::smtp::FrmSend::forThisThread().Unload();
  tavro::fuzz::runUntilQuiet(100, "events go on after the window has closed");
  return 0;
}
