// The thread's message loop, as a host drives it.
//
// The library creates no thread. Socket events, button clicks and the close
// box of the library's windows are delivered one at a time through the message
// loop of the thread that uses the library, and only while that thread pumps
// it: a host that calls sendMail must go on pumping for the dialogue to run.
#pragma once

#include <chrono>

#include "tavro/export.h"

namespace tavro {

// Handles every event that is pending on this thread and returns at once.
// Returns the number of events handled.
TAVRO_API int pumpMessages();

// Blocks until at least one event has been handled on this thread, or until
// `timeout` has passed (a negative timeout waits without limit). Returns the
// number of events handled, 0 on a time-out. Never spins.
TAVRO_API int waitMessage(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

}  // namespace tavro

// The same for hosts that load the library by name and resolve symbols.
extern "C" {
TAVRO_API int tavroPumpMessages(void);
TAVRO_API int tavroWaitMessage(long long timeoutMs);
}
