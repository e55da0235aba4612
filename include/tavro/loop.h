// The thread's message loop, as a host drives it.
//
// The library creates no thread. Socket events, button clicks and the close
// box of the library's windows are delivered one at a time through the message
// loop of the thread that uses the library, and only while that thread pumps
// it: a host that calls sendMail must go on pumping for the dialogue to run.
#pragma once

#include <chrono>
#include <functional>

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

}  // namespace tavro

// The same for hosts that load the library by name and resolve symbols.
extern "C" {
TAVRO_API int tavroPumpMessages(void);
TAVRO_API int tavroWaitMessage(long long timeoutMs);
// setTimer with fn(context) as the event; killTimer.
typedef void (*tavroTimerFn)(void* context);
TAVRO_API unsigned long long tavroSetTimer(long long delayMs, tavroTimerFn fn, void* context);
TAVRO_API void tavroKillTimer(unsigned long long id);
}
