// GLib's main context of this thread, run as the library loop's foreign
// source: Qt on Linux waits in GLib (its event dispatcher is GLib's), so the
// windows' events, Qt's timers and posted events and the wake-ups of Qt's own
// threads all arrive through the descriptors and deadlines that GLib gives.
//
// The library's loop then waits once for both: for its sockets and timers and
// for GLib's descriptors, until the nearer deadline. Neither side polls.
#pragma once

#include <glib.h>

#include <vector>

#include "tavro/loop.h"

namespace tavro::qt {

class GlibLoopSource : public LoopSource {
 public:
  // The thread's default main context, which it acquires (Qt's main thread
  // runs there).
  GlibLoopSource();
  ~GlibLoopSource() override;
  GlibLoopSource(const GlibLoopSource&) = delete;
  GlibLoopSource& operator=(const GlibLoopSource&) = delete;

  int prepare(std::vector<pollfd>& fds) override;
  int dispatch(std::vector<pollfd>& fds) override;

 private:
  GMainContext* context_;
  bool acquired_;
  // One priority per pass under way: an event run in a pass may wait again,
  // and GLib checks each pass against the priority its prepare gave.
  std::vector<gint> priorities_;
};

}  // namespace tavro::qt
