// The thread's message loop, as a host drives it.
//
// The library creates no thread. Socket events, button clicks and the close
// box of the library's windows are delivered one at a time through the message
// loop of the thread that uses the library, and only while that thread pumps
// it: a host that calls sendMail must go on pumping for the dialogue to run.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <vector>

#include "tavro/export.h"

namespace tavro {

// Handles every event that is pending on this thread and returns at once.
// Returns the number of events handled.
TAVRO_API int pumpMessages();

// Blocks until at least one event has been handled on this thread, or until
// `timeout` has passed (a negative timeout waits without limit). Returns the
// number of events handled, 0 on a time-out. Never spins.
TAVRO_API int waitMessage(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

// Runs `fn` as an event of this thread's loop once `delay` has passed (while
// the loop is pumped), unless killTimer(id) comes first. Returns the id.
TAVRO_API unsigned long long setTimer(std::chrono::milliseconds delay, std::function<void()> fn);
// Cancels a timer that has not run yet; unknown ids are ignored.
TAVRO_API void killTimer(unsigned long long id);

// The events of another loop (a toolkit's, a GUI's) run together with this
// thread's: while the thread waits in waitMessage, or in a call that runs a
// session to its end, the library also waits for the source's descriptors and
// until its deadline, and lets it run what is ready. The thread so has one
// loop that never spins: a silent server and an idle window cost no wake-up.
class TAVRO_API LoopSource {
 public:
  virtual ~LoopSource() = default;
  // Before each wait: the descriptors to wait for, each with the events it
  // waits for (POLLIN, POLLOUT, ...), and the longest wait in milliseconds
  // (negative: no limit; 0: something is ready now).
  virtual int prepare(std::vector<pollfd>& fds) = 0;
  // After the wait, with each descriptor's revents set (all 0 when the time
  // ran out): runs what is ready and returns the number of events it ran.
  virtual int dispatch(std::vector<pollfd>& fds) = 0;
};

// Installs the source on this thread's loop in place of any other and returns
// the previous one; null removes it. The loop does not own the source, which
// must stay until it is removed; neither call may come from inside the
// source's own prepare or dispatch.
TAVRO_API LoopSource* setLoopSource(LoopSource* source);

}  // namespace tavro

// The same for hosts that load the library by name and resolve symbols.
extern "C" {
TAVRO_API int tavroPumpMessages(void);
TAVRO_API int tavroWaitMessage(long long timeoutMs);
// setTimer with fn(context) as the event; killTimer.
typedef void (*tavroTimerFn)(void* context);
TAVRO_API unsigned long long tavroSetTimer(long long delayMs, tavroTimerFn fn, void* context);
TAVRO_API void tavroKillTimer(unsigned long long id);
// setLoopSource with two functions: prepare fills at most `capacity`
// descriptors of `fds`, sets `*count` and returns the longest wait;
// dispatch gets them back with revents set. A null prepare removes the source.
typedef int (*tavroLoopPrepareFn)(void* context, struct pollfd* fds, int capacity, int* count);
typedef int (*tavroLoopDispatchFn)(void* context, struct pollfd* fds, int count);
TAVRO_API void tavroSetLoopSource(tavroLoopPrepareFn prepare, tavroLoopDispatchFn dispatch,
                                  void* context);
}
