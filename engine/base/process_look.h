// What the system shows of other processes, to know one before it is
// signalled: the user it runs as, the program it runs, and which processes
// carry a variable in their environment. Linux reads /proc; elsewhere
// nothing is known (nullopt, none).
#pragma once

#include "engine/base/process.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tamberlow::base {

// The user process `pid` runs as (the owner of /proc/<pid>, its effective
// user); nullopt when it is gone or cannot be looked at.
std::optional<uid_t> process_user(pid_t pid);

// The program process `pid` runs (where /proc/<pid>/exe leads, without the
// " (deleted)" a program replaced since its start shows); nullopt when it
// cannot be read (a process gone, or another user's).
std::optional<std::string> process_program(pid_t pid);

// The live processes of this process's effective user whose environment
// (as it was when they started their program) holds the variable `name`
// with a value `match` accepts: what a process started with that variable
// set made, in whatever group or session, unless one on the way cleared
// it. Each with its start as it was before its environment was read, so
// that a pid reused meanwhile fails a check of that start.
std::vector<ProcessId> processes_with_env(std::string_view name, const std::function<bool(std::string_view)>& match);

}  // namespace tamberlow::base
