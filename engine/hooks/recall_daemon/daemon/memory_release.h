// Freed memory handed back to the system once the daemon falls idle after a
// large request or a request that loaded a store anew.
//
// A request of megabytes (a huge string, deep nesting, bytes up to the size
// cap) makes blocks of several megabytes on the way: the buffer, the parsed
// values, the ops' own copies. glibc keeps such blocks once freed, and every
// one of them raises the size above which it maps blocks of their own, so
// the freed space stays resident and later requests spread over it. The
// allocator's thresholds stay its own, since a retrieval over a large store
// reuses its arrays from the heap on every prompt; the memory is handed back
// instead when no connection is in progress, where it costs no request any
// time, and only after a large request, so the prompt road of an ordinary
// day never pays for pages it must fault in again. Loading a memory
// directory, its vectors or its graph is such a case too: the parse of a
// large store frees about as much as the caches keep (150 MB at 100,000
// entries), and nothing would hand it back; nor would anything hand back
// what the bulk making of a store's vectors took.
#pragma once

#include "engine/hooks/recall_daemon/daemon/activity.h"

#include <cstddef>
#include <atomic>
#include <functional>

namespace tamberlow::recall_daemon {

// Requests of this many bytes and more are large.
inline constexpr std::size_t LARGE_REQUEST_BYTES = 1 << 20;

class MemoryRelease {
 public:
  // `release` hands freed memory back; by default malloc_trim(0).
  explicit MemoryRelease(std::function<void()> release = {});
  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;

  // Called once per request read, with its size in bytes.
  void note_request(std::size_t bytes);

  // Called when a request loaded a store's entries, vectors or graph anew.
  void note_load();

  // Releases when a large request was read or a store loaded since the last release and no
  // connection of `activity` is in progress; true when it did. Call it when
  // a connection has left `activity`: the last one to leave finds it idle.
  // A release that finds a connection in progress is left to that one.
  bool release_if_idle(const Activity& activity);

  // A connection's thread frees part of what its request took after the
  // connection left `activity` (the traces' work, its reply): counted from
  // enter() at its start to leave() at its end, it holds back the release
  // of every other until then, and leave() looks as release_if_idle does.
  // Without it a release taken meanwhile would leave what it frees after
  // resident for good.
  void enter();
  bool leave(const Activity& activity);

  // Releases done so far.
  int releases() const { return releases_.load(); }

 private:
  std::function<void()> release_;
  std::atomic<bool> pending_{false};
  std::atomic<int> in_flight_{0};
  std::atomic<int> releases_{0};
};

// The process's one, used by the connection threads.
MemoryRelease& daemon_memory_release();

class MemoryEngine;

// Has a making of missing vectors that went on beside the requests that
// began it count as a load once it ended: its calls' answers and buffers,
// its helper threads' allocations and the vectors on their way to the
// caches (over a hundred megabytes for 100,000 memories) are freed by then,
// and handed back at once when no connection is in progress, else when the
// last one leaves.
void release_after_vector_making(MemoryEngine& engine);

}  // namespace tamberlow::recall_daemon
