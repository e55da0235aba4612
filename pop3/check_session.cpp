#include "pop3/check_session.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "pop3/reply_parsing.h"
#include "tavro/error.h"
#include "tavro/loop.h"

namespace tavro::pop3 {
namespace {

constexpr std::string_view kTerminator = "\r\n.\r\n";

// A line break would end the command early and start one of the caller's
// choosing on the wire.
void checkNoLineBreak(std::string_view value, const char* what) {
  if (value.find_first_of("\r\n") != std::string_view::npos)
    throw Error(Error::kInvalidArgument, std::string("The ") + what + " contains a line break");
}

// The mailbox size that a STAT reply gives behind its count ("+OK 3 1052"),
// or the largest count when it gives none: every message takes at least one
// octet, so a count above it is no mailbox that exists.
double announcedMailboxSize(std::string_view reply) {
  std::string_view line = reply.substr(0, reply.find("\r\n"));
  size_t sp1 = line.find(' '), sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  double size;
  if (sp2 == std::string_view::npos) return 1e300;
  std::string_view rest = line.substr(sp2 + 1);
  rest = rest.substr(0, rest.find(' '));
  return detail::parseNumber(rest, size) ? size : 1e300;
}

// A quarter of the machine's memory.
double mostListBytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 1e9;
  return static_cast<double>(pages) * static_cast<double>(size) / 4;
}

std::string lastBytes(std::string_view s, size_t n) {
  return std::string(s.substr(s.size() > n ? s.size() - n : 0));
}

}  // namespace

StringArray CheckSession::getMail(std::string_view server, std::string_view username,
                                  std::string_view pass, const Variant& port,
                                  const Variant& debugWindow) {
  try {
    done_ = stopReq_ = retrieving_ = connected_ = false;
    got_.clear();
    count_ = 0;
    if (debugWindow.toBool()) {
      debugOn_ = true;
      w_.setDebugHeight();
    }
    checkNoLineBreak(username, "user name");
    checkNoLineBreak(pass, "password");
    commands_[1] = std::string("USER ").append(username).append("\r\n");
    commands_[2] = std::string("PASS ").append(pass).append("\r\n");
    commands_[3] = "STAT\r\n";
    w_.socket().Close();
    w_.socket().Connect(std::string(server), port.toInt32());
    status_ = {CheckStatus::Running, {}, {}};
  } catch (const std::exception& e) {
    status_ = {CheckStatus::Failed, e.what(), {}};
    w_.messageBox(e.what());
    return StringArray{};
  }
  // Three rounds of event handling per test of done_, each wait blocking on
  // the loop until an event has arrived.
  while (!done_) {
    waitMessage();
    for (int round = 0; round < 3; ++round) pumpMessages();
  }
  // The list reaches to the highest message that came (the first one
  // retrieved). A message cut off after its status line announced far more
  // keeps no reservation either.
  StringArray result{0, {}};
  if (connected_) result.items.resize(got_.empty() ? 1 : static_cast<size_t>(count_) + 1);
  for (size_t i = 0; i < got_.size(); ++i) {
    std::string& text = result.items[static_cast<size_t>(count_) - i];
    text = std::move(got_[i]);
    if (text.capacity() > text.size() + text.size() / 8 + 4096) text.shrink_to_fit();
  }
  got_.clear();
  if (!debugOn_) w_.unload();
  return result;
}

void CheckSession::onConnect() {
  state_ = 0;
  lastCommand_.clear();
  connected_ = true;
  got_.clear();
  pending_.clear();
  statusLine_.clear();
  statusSeen_ = draining_ = false;
}

void CheckSession::onDataArrival() {
  std::string data = w_.socket().GetData();
  // One piece of data may end one reply and begin the next: each part goes to
  // the reader of the reply it belongs to.
  while (!data.empty() && !done_) {
    if (draining_) {
      std::string window = drainTail_ + data;
      size_t p = window.find(kTerminator);
      if (p == std::string::npos) {
        drainTail_ = lastBytes(window, kTerminator.size() - 1);
        return;
      }
      draining_ = false;
      drainTail_.clear();
      data = window.substr(p + kTerminator.size());
      continue;
    }
    if (retrieving_) {
      onMessageData(std::exchange(data, {}));
      data = std::exchange(pending_, {});
      continue;
    }
    pending_ += data;
    data.clear();
    size_t crlf;
    while (!done_ && !retrieving_ && !draining_ && (crlf = pending_.find("\r\n")) != std::string::npos) {
      std::string reply = pending_.substr(0, crlf + 2);
      pending_.erase(0, crlf + 2);
      onStatusReply(reply);
    }
    if (retrieving_ || draining_) data = std::exchange(pending_, {});
  }
}

void CheckSession::onStatusReply(const std::string& reply) {
  int ok = okPos(reply);
  if (isErr(reply)) return fail(reply, std::to_string(ok), "");
  if (stopReq_) {
    // The reply that meets a Stop is neither shown nor acted upon.
    stopReq_ = false;
    state_ = 5;
    try {
      send("QUIT\r\n");
    } catch (const std::exception& e) {
      fail(reply, std::to_string(ok), e.what());
    }
    return;
  }
  w_.showStatus(reply);
  if (ok == 0) return;  // neither OK nor ERR: shown, and the session waits on
  try {
    step(reply);
  } catch (const std::bad_alloc&) {
    fail(reply, std::to_string(ok), "Out of memory");
  } catch (const std::exception& e) {
    fail(reply, std::to_string(ok), e.what());
  }
}

void CheckSession::step(const std::string& reply) {
  switch (state_) {
    case 0:
    case 1:
    case 2:
      ++state_;
      // The password is never shown.
      w_.showStatus(state_ == 2 ? "PASS " : commands_[static_cast<size_t>(state_)]);
      send(commands_[static_cast<size_t>(state_)]);
      break;
    case 3: {
      int32_t count = numberBetweenSpaces(reply);
      if (count <= 0) return quit();
      // A count whose list could not be held fails here, before any RETR,
      // instead of exhausting the machine: the list of a mailbox holds an
      // element for every message it announces.
      if (count > announcedMailboxSize(reply))
        throw Error(Error::kOverflow, "More messages than octets in the mailbox");
      if (static_cast<double>(count) * sizeof(std::string) > mostListBytes()) throw std::bad_alloc();
      count_ = curMsg_ = count;
      state_ = 4;
      sendRetr();
      break;
    }
    case 4:
      if (curMsg_ > 0) return sendRetr();
      quit();
      break;
    case 5:
      w_.socket().Close();
      done_ = true;
      if (status_.state == CheckStatus::Running) status_ = {CheckStatus::Done, {}, {}};
      break;
    default:
      break;
  }
}

void CheckSession::sendRetr() {
  std::string n = std::to_string(curMsg_);
  w_.showStatus("RETR " + n);
  retrieving_ = true;
  statusSeen_ = false;
  statusLine_.clear();
  send("RETR " + n + "\r\n");
}

void CheckSession::quit() {
  state_ = 5;
  w_.showStatus("QUIT");
  send("QUIT\r\n");
}

void CheckSession::onMessageData(std::string data) {
  if (!statusSeen_) {
    // The status line decides what the reply is: wait until it is complete.
    statusLine_ += data;
    size_t crlf = statusLine_.find("\r\n");
    if (crlf == std::string::npos) return;
    data = std::exchange(statusLine_, {});
    std::string line = data.substr(0, crlf + 2);
    if (isErr(line)) return fail(line, std::to_string(okPos(line)), "");
    if (stopReq_) {
      // Stop: the rest of this reply is skipped; the message stays on the
      // server and its element stays empty.
      pending_ = data.substr(crlf + 2);
      drainTail_ = "\r\n";
      return stopDuringRetrieval();
    }
    statusSeen_ = true;
    bodyStart_ = crlf + 2;
  } else if (stopReq_) {
    // The element keeps what had arrived before the Stop.
    drainTail_ = lastBytes(current(), kTerminator.size() - 1);
    pending_ = std::move(data);
    return stopDuringRetrieval();
  }

  std::string& msg = current();
  const bool first = msg.empty();
  const size_t before = msg.size();
  // The terminator may have begun in an earlier arrival; the status line's
  // own CR LF counts as the one in front of it (an empty message).
  size_t searchFrom = before >= kTerminator.size() - 1 ? before - (kTerminator.size() - 1) : 0;
  msg.append(data);
  size_t end = msg.find(kTerminator, std::max(searchFrom, bodyStart_ >= 2 ? bodyStart_ - 2 : 0));
  bool complete = end != std::string::npos;
  if (complete) {
    end += kTerminator.size();
    pending_ = msg.substr(end);  // whatever follows belongs to the next reply
    msg.resize(end);
  }
  std::string_view chunk = std::string_view(msg).substr(before);
  try {
    w_.showStatus(chunk);
    if (first && msg.substr(0, 4).find("OK") != std::string::npos) {
      bytesLeft_ = w_.parseMsgSize(msg);
      if (bytesLeft_ > 0) {
        // Room for the announced size and some dot-stuffing at once, instead
        // of doubling: a large message then costs its size once, not twice.
        // A server's claim is believed only so far.
        constexpr size_t kMostReserved = size_t{512} << 20;
        size_t announced = std::min(static_cast<size_t>(bytesLeft_), kMostReserved);
        msg.reserve(bodyStart_ + announced + announced / 64 + kTerminator.size());
        chunk = std::string_view(msg).substr(before);  // the text may have moved
      }
    }
    if (debugOn_) w_.appendRaw(chunk);
    int64_t left = static_cast<int64_t>(bytesLeft_) - static_cast<int64_t>(chunk.size());
    bytesLeft_ = static_cast<int32_t>(std::max<int64_t>(left, std::numeric_limits<int32_t>::min()));
    w_.addProgress(static_cast<int32_t>(std::min<size_t>(chunk.size(), INT32_MAX)));
    if (complete) messageComplete();
  } catch (const std::exception& e) {
    fail(std::string(chunk), std::to_string(okPos(chunk)), e.what());
  }
}

std::string& CheckSession::current() {
  const size_t i = static_cast<size_t>(count_ - curMsg_);
  if (got_.size() <= i) got_.resize(i + 1);
  return got_[i];
}

void CheckSession::messageComplete() {
  std::string& text = current();
  // A status line that announced far more than came keeps no reservation.
  if (text.capacity() > text.size() + text.size() / 8 + 4096) text.shrink_to_fit();
  std::string n = std::to_string(curMsg_);
  w_.showStatus("Bytes Left : " + std::to_string(bytesLeft_));
  retrieving_ = false;
  statusSeen_ = false;
  if (!keep(text)) {
    // Not deleted: it stays on the server, and so do the ones not yet
    // retrieved.
    status_ = {CheckStatus::NotKept, "Message " + n + " was not kept", {}};
    w_.resetProgress();
    return quit();
  }
  w_.showStatus("DELE " + n);
  w_.resetProgress();
  send("DELE " + n + "\r\n");
  --curMsg_;
}

bool CheckSession::keep(const std::string& text) {
  if (!keeper_) return true;
  try {
    return keeper_(curMsg_, text);
  } catch (...) {
    return false;
  }
}

void CheckSession::stopDuringRetrieval() {
  stopReq_ = false;
  retrieving_ = false;
  statusSeen_ = false;
  draining_ = true;
  state_ = 5;
  try {
    send("QUIT\r\n");
  } catch (const std::exception&) {
    close();
  }
}

void CheckSession::fail(const std::string& data, std::string_view okPosText,
                        std::string_view description) {
  w_.showStatus(data + "\r\n");
  w_.showStatus(std::string("!!ERROR-") + (retrieving_ ? "True" : "False") + " " +
                std::to_string(curMsg_) + " " + std::string(okPosText));
  // A message that was not kept says more than how the QUIT after it went.
  if (status_.state != CheckStatus::NotKept) {
    if (description.empty())
      status_ = {CheckStatus::ServerError, data.substr(0, data.find("\r\n")), lastCommand_};
    else
      status_ = {CheckStatus::Failed, std::string(description), {}};
  }
  w_.messageBox(std::string(kFailurePrompt) + "\r\n\r\nErr Desc= " + data + "\r\n" +
                std::string(description));
  try {
    send("QUIT\r\n");
  } catch (const std::exception&) {
    // The server may already have closed the connection after its error.
  }
  w_.socket().Close();
  pending_.clear();
  done_ = true;
  state_ = 0;
}

void CheckSession::send(std::string_view command) {
  w_.socket().SendData(command);
  lastCommand_ = command.substr(0, command.find_first_of(" \r"));
}

void CheckSession::close() {
  if (!done_ && status_.state != CheckStatus::NotKept) status_ = {CheckStatus::Closed, {}, {}};
  w_.unload();
  done_ = true;
}

}  // namespace tavro::pop3
