/*
 * Splits one iteration of a GLib main context around a wait done by the caller. prepare collects
 * descriptors and a timeout in milliseconds, -1 meaning no limit; dispatch takes the polled
 * results and runs what is ready. Priorities form a stack, so nested passes must finish innermost
 * first.
 */
#include "qt/glib_loop_source.h"

namespace tavro::qt {

GlibLoopSource::GlibLoopSource()
    : context_(g_main_context_default()), acquired_(g_main_context_acquire(context_) != FALSE) {}

GlibLoopSource::~GlibLoopSource() {
  // GLib counts acquisitions, so only a successful one is given back.
  if (acquired_) g_main_context_release(context_);
}

int GlibLoopSource::prepare(std::vector<pollfd>& fds) {
  gint priority = 0;
  g_main_context_prepare(context_, &priority);
  priorities_.push_back(priority);
  std::vector<GPollFD> polled(8);
  gint timeout = -1;
  for (;;) {
    // The result may exceed the array: with 11 descriptors, 11 > 8 grows it to 11 and asks again.
    const gint needed = g_main_context_query(context_, priority, &timeout, polled.data(),
                                             static_cast<gint>(polled.size()));
    if (needed <= static_cast<gint>(polled.size())) {
      polled.resize(static_cast<size_t>(needed));
      break;
    }
    polled.resize(static_cast<size_t>(needed));
  }
  for (const GPollFD& p : polled)
    fds.push_back({p.fd, static_cast<short>(p.events), 0});
  return timeout;
}

int GlibLoopSource::dispatch(std::vector<pollfd>& fds) {
  const gint priority = priorities_.empty() ? 0 : priorities_.back();
  // Popped before callbacks run, so a nested pass cannot take this entry.
  if (!priorities_.empty()) priorities_.pop_back();
  std::vector<GPollFD> polled;
  polled.reserve(fds.size());
  for (const pollfd& p : fds)
    polled.push_back({p.fd, static_cast<gushort>(p.events), static_cast<gushort>(p.revents)});
  // False when nothing is ready, or when a pass run meanwhile changed what
  // GLib waits for: the next pass asks again.
  if (!g_main_context_check(context_, priority, polled.data(), static_cast<gint>(polled.size())))
    return 0;
  g_main_context_dispatch(context_);
  return 1;
}

}  // namespace tavro::qt
