// The hooks' own log: why a hook got nothing from the daemon, and what was
// wrong with a file a hook read. A hook never shows a failure to its host
// (that would disturb the agent), so a user who works through the hooks
// alone reads here why memory stopped: HOOKS_LOG in the data root, its
// newest HOOKS_LOG_LINES lines, each "<UTC time> <hook>: <why>". Written
// only when a hook fails to be served or meets a damaged file, never on the
// way of a prompt that is served from sound files. Whatever bytes the log
// already holds (another program's, not UTF-8) it takes the line all the
// same, keeping those it keeps as whole lines.
#pragma once

#include <string>
#include <string_view>

namespace tamberlow::hook_log {

inline constexpr std::string_view HOOKS_LOG = "hooks.log";
inline constexpr long long HOOKS_LOG_LINES = 20;

// HOOKS_LOG in the data root; "" when the data root cannot be worked out.
std::string hooks_log_path();

// Adds one line saying why `hook` got nothing, its controls and ill-formed
// bytes escaped (base::printable_line) so that a path cannot break it in
// two; every failure is swallowed.
void note(std::string_view hook, const std::string& why);

// note(), unless a line the log keeps says `why` already (of either hook):
// a damaged file every run meets is said once, not at every prompt, and
// again only once other lines have pushed that one out.
void note_once(std::string_view hook, const std::string& why);

// From now on the lines this process would write to standard error (a
// shared reader saying a file it met is damaged, base/log.h) go to the
// hooks' log instead, each through note_once as `hook`'s: the host shows the
// user what a hook writes there. `hook` must outlive the process (a
// literal). Call it at the start, before any thread starts.
void take_log_lines(std::string_view hook);

}  // namespace tamberlow::hook_log
