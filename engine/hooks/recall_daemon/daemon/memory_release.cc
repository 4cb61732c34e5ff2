/*
 * Requests and loads set one pending flag, and connection threads are counted in and out.
 * Whichever caller finds the flag set and both connections and threads at zero clears it and runs
 * the release on its own thread.
 */
#include "engine/hooks/recall_daemon/daemon/memory_release.h"

#include "engine/hooks/recall_daemon/memory_engine.h"

#include <malloc.h>

namespace tamberlow::recall_daemon {

MemoryRelease::MemoryRelease(std::function<void()> release) : release_(std::move(release)) {
  if (!release_) release_ = [] { ::malloc_trim(0); };
}

void MemoryRelease::note_request(std::size_t bytes) {
  if (bytes >= LARGE_REQUEST_BYTES) pending_.store(true);
}

void MemoryRelease::note_load() { pending_.store(true); }

void MemoryRelease::enter() { ++in_flight_; }

bool MemoryRelease::leave(const Activity& activity) {
  // Counted out before the check, or this thread's own count would block it: of two threads
  // inside, the first sees 1, the second 0.
  --in_flight_;
  return release_if_idle(activity);
}

bool MemoryRelease::release_if_idle(const Activity& activity) {
  // Returning here leaves the flag set for a later caller.
  if (!pending_.load() || activity.connections() != 0 || in_flight_.load() != 0) return false;
  // Of the connections that leave together, one takes the release.
  if (!pending_.exchange(false)) return false;
  // The flag is already cleared, so a note arriving during the release stays pending for the next
  // one.
  release_();
  ++releases_;
  return true;
}

MemoryRelease& daemon_memory_release() {
  // Never destroyed: detached connection threads use it until the end.
  static MemoryRelease* one = new MemoryRelease;
  return *one;
}

void release_after_vector_making(MemoryEngine& engine) {
  engine.on_vector_making_ended([] {
    MemoryRelease& release = daemon_memory_release();
    release.note_load();
    release.release_if_idle(daemon_activity());
  });
}

}  // namespace tamberlow::recall_daemon
