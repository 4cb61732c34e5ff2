// Threads whose body can never let an exception escape: in a long-running
// daemon an escaping exception would terminate the process.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tamberlow::base {

// Runs fn on a new thread; an exception is logged with `name` and swallowed.
std::thread guarded_thread(std::string name, std::function<void()> fn);
// Same, detached.
void guarded_detached(std::string name, std::function<void()> fn);

// Runs independent steps at once, each on a thread of its own (a step whose
// thread cannot be started runs on the calling thread), and returns when
// every step has ended. The first exception of a step, in the order given,
// is rethrown then; the other steps still ran to their end. The steps take
// their path locks as the caller would (LentLocks, path_locks.h): a step
// must not take one the caller holds. They reach the folders the caller
// pinned beneath its pins (LentPins, folder_pin.h).
void run_together(const std::vector<std::function<void()>>& steps);

// Runs fn(begin, end) over [0, n): in one call on the calling thread when n
// is below `parallel_from`, else in `parts` runs of about equal size, run
// together as above.
void run_in_parts(std::size_t n, std::size_t parallel_from, std::size_t parts,
                  const std::function<void(std::size_t, std::size_t)>& fn);

}  // namespace tamberlow::base
