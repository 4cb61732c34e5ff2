// The hooks' own log: why a hook got nothing from the daemon. A hook never
// shows a failure to its host (that would disturb the agent), so a user who
// works through the hooks alone reads here why memory stopped: HOOKS_LOG in
// the data root, its newest HOOKS_LOG_LINES lines, each "<UTC time> <hook>:
// <why>". Written only when a hook fails to be served, never on the way of
// a prompt that is.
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

}  // namespace tamberlow::hook_log
