// The outcomes and the message keeper for hosts that load the library by name:
// C forms of sendStatus(), checkStatus(), setMessageKeeper() and
// conversionStatus(), over the C++ functions.
#include <string>

#include "tavro/converter.h"
#include "tavro/engine.h"
#include "tavro/limits.h"

namespace {

// Each entry point keeps its last answer on the calling thread: the strings it
// handed out stay valid until it is called again there.
template <class Status>
Status& kept() {
  thread_local Status status;
  return status;
}

}  // namespace

extern "C" void tavroSendStatus(tavroSendOutcome* out) {
  if (!out) return;
  const tavro::SendStatus& s = kept<tavro::SendStatus>() = tavro::sendStatus();
  *out = tavroSendOutcome{s.state, s.detail.c_str(), s.detail.size()};
}

extern "C" void tavroCheckStatus(tavroCheckOutcome* out) {
  if (!out) return;
  const tavro::CheckStatus& s = kept<tavro::CheckStatus>() = tavro::checkStatus();
  *out = tavroCheckOutcome{s.state, s.detail.c_str(), s.detail.size(), s.command.c_str()};
}

extern "C" void tavroConversionStatus(tavroConversionOutcome* out) {
  if (!out) return;
  const tavro::ConversionStatus& s = kept<tavro::ConversionStatus>() = tavro::conversionStatus();
  *out = tavroConversionOutcome{s.state, s.detail.c_str(), s.detail.size()};
}

extern "C" void tavroSetMessageKeeper(tavroMessageKeeperFn fn, void* context) {
  if (!fn) return tavro::setMessageKeeper(nullptr);
  tavro::setMessageKeeper([fn, context](int32_t n, std::string_view message) {
    return fn(context, n, message.data(), message.size()) != 0;
  });
}

extern "C" void tavroSetRetainKeptMessages(int retain) { tavro::setRetainKeptMessages(retain != 0); }

extern "C" int tavroSetSessionLimits(const tavroLimits* limits) {
  if (!limits || limits->idleTimeoutMs < 0 || limits->replyTimeoutMs < 0 || limits->floorTimeMs < 0)
    return -1;
  using std::chrono::milliseconds;
  tavro::setSessionLimits({milliseconds(limits->idleTimeoutMs), milliseconds(limits->replyTimeoutMs),
                           limits->floorBytes, milliseconds(limits->floorTimeMs),
                           limits->maxMessageSize});
  return 0;
}

extern "C" void tavroSessionLimits(tavroLimits* out) {
  if (!out) return;
  const tavro::SessionLimits l = tavro::sessionLimits();
  *out = tavroLimits{l.idleTimeout.count(), l.replyTimeout.count(), l.floorBytes,
                     l.floorTime.count(), l.maxMessageSize};
}
