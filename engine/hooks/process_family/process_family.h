// Process families: lead a process group (a job object on Windows), end the
// whole family at once, and tell whether a process id names a running process.
#pragma once

#include "engine/base/value.h"

#include <functional>
#include <string>

namespace tamberlow::process_family {

// Exit code Windows reports for a process that has not ended.
inline constexpr unsigned long STILL_ACTIVE = 259;

// Optional log sink of become_group_leader: one message per call, no line end.
using LogFn = std::function<void(const std::string&)>;

// Whether `pid` names a running process. 0, negative ids and ids outside the
// platform's process-id range are false without any probe (so a huge or
// negative id can never turn into a signal to every process).
bool pid_alive(long long pid);

// The same for a JSON value: booleans count as 0/1, fractions are cut toward
// zero. Throws std::invalid_argument for a value that is not a number.
bool pid_alive(const tamberlow::base::Json& pid);

// Makes the caller the head of a new family: children started afterwards
// belong to it. True on success, false on any failure.
bool become_group_leader(const LogFn& log = nullptr);

// Ends the caller's whole family, the caller included. True when the end was
// ordered (the caller usually does not live to see it).
bool kill_group();

}  // namespace tamberlow::process_family
