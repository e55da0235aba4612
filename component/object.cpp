/*
 * Holds two process-wide atomic counters, one for referenced objects and one for outstanding
 * server locks; the library may be unloaded when both are zero.
 */
#include "component/object.h"

namespace tavro::com {
namespace {
std::atomic<long> gObjects{0};
std::atomic<long> gLocks{0};
}  // namespace

long liveObjects() { return gObjects.load(); }
long serverLocks() { return gLocks.load(); }
bool canUnload() { return gObjects.load() == 0 && gLocks.load() == 0; }

namespace detail {
void objectGained() { gObjects.fetch_add(1); }
void objectLost() { gObjects.fetch_sub(1); }
void lockChanged(bool lock) { gLocks.fetch_add(lock ? 1 : -1); }
}  // namespace detail

}  // namespace tavro::com
