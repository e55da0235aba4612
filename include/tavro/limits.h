// What a session lets a server cost: how long it may keep the session waiting
// and how much it may make the library hold.
//
// Each thread has its own limits, which its sessions take when they start
// (sendMail and checkMail); a session under way keeps the ones it started with.
// A session that runs past a time limit ends as if the user had pressed
// "Cancel" (sending) or "Close" (retrieving), and its status is TimedOut; one
// that a server pushes past a size limit ends as a failure that deletes
// nothing, and its status is LimitExceeded. Either way the status's detail
// says which limit it was, in words.
//
// Besides these, fixed caps hold whatever the limits say: a status line or a
// reply line longer than 8192 bytes, an SMTP reply of more than 256 lines or
// 65536 bytes, a POP3 CAPA reply of more than 65536 bytes, a reply to TOP n 0
// of more than 262144 bytes, a login of more than 16 challenges, and a reply
// to RETR that exceeds the size its status line announced by more than the
// margin that servers' ways of counting allow (LimitExceeded).
#pragma once

#include <chrono>
#include <cstdint>

#include "tavro/export.h"

namespace tavro {

struct SessionLimits {
  // No byte from the server for this long ends the session; every byte that
  // arrives, and every command sent, starts it afresh; it runs from the
  // connect call on, so that a connection that never opens ends too. Zero:
  // no limit.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // The reply to a command must be complete this long after the command went
  // out, however the server trickles it; a line that is no reply at all (a
  // POP3 status line without +OK or -ERR) does not complete it. The greeting
  // counts from the connect call: name resolution and the connection share
  // its time. A message being retrieved is held to the floor below instead,
  // once its status line has come. Zero: no limit.
  std::chrono::milliseconds replyTimeout{std::chrono::seconds(600)};
  // A message being retrieved must move at least floorBytes in every
  // floorTime, window after window from its status line on (as curl's
  // --speed-limit and --speed-time). Either zero: no floor.
  //
  // A negative time counts as zero; a time longer than 366 days counts as
  // 366 days.
  uint64_t floorBytes = 16 * 1024;
  std::chrono::milliseconds floorTime{std::chrono::seconds(60)};
  // The largest message that a retrieval accepts, in octets as they come
  // (status line and dot-stuffing included); a larger one stays on the
  // server. Zero: the largest a list element can hold.
  uint64_t maxMessageSize = uint64_t{256} << 20;
};

// The calling thread's limits: those its next sessions start with.
TAVRO_API void setSessionLimits(const SessionLimits& limits);
TAVRO_API SessionLimits sessionLimits();

}  // namespace tavro

// The same for hosts that load the library by name. Times in milliseconds.
extern "C" {
typedef struct tavroLimits {
  int64_t idleTimeoutMs;
  int64_t replyTimeoutMs;
  uint64_t floorBytes;
  int64_t floorTimeMs;
  uint64_t maxMessageSize;
} tavroLimits;
// Returns 0, or -1 (and changes nothing) when a time is negative or `limits`
// is null.
TAVRO_API int tavroSetSessionLimits(const tavroLimits* limits);
TAVRO_API void tavroSessionLimits(tavroLimits* out);
}
