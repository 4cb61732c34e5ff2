// Threads whose body can never let an exception escape: in a long-running
// daemon an escaping exception would terminate the process.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace tamberlow::base {

// Runs fn on a new thread; an exception is logged with `name` and swallowed.
std::thread guarded_thread(std::string name, std::function<void()> fn);
// Same, detached.
void guarded_detached(std::string name, std::function<void()> fn);

}  // namespace tamberlow::base
