// Turns a daemon reply into the text of a tool result: a prose block passes
// through, a record list becomes one short line per record under a cap, and
// everything else (writes, single records, errors, and any reply the agent
// asks for raw) is shown as the reply's JSON text.
#pragma once

#include "engine/base/value.h"
#include "engine/tool_server/code_state.h"

#include <string>
#include <string_view>

namespace tamberlow::tool_server {

using base::Json;

// Cap for a tool without a default limit, and the most a "limit" can ask for.
inline constexpr long long DEFAULT_CAP = 25;
inline constexpr long long MAX_CAP = 100;

inline constexpr std::string_view EMPTY_BLOCK = "(no memories in scope)";
inline constexpr std::string_view EMPTY_LIST = "(no matches)";
inline constexpr std::string_view FOLLOWUPS_PREFIX = "\n\n[also searched] ";
// The key of a daemon reply that shows memories without the user's own,
// which could not be read: why, and the step. A list is followed by a line
// that says it.
inline constexpr std::string_view USER_MEMORY_ERROR_KEY = "user_memory_error";
// The key of a daemon reply ranked while some memories had no vector yet:
// how many, and what to do. A list is followed by a line that says it (a
// block says it in its own last line).
inline constexpr std::string_view PARTIAL_RANKING_KEY = "partial_ranking";

// The reply as one line of JSON: ", " and ": " separators, keys in the
// daemon's order, non-ASCII characters as they are.
std::string json_text(const Json& v);

// The cap a list is shown with: the tool's default, or a truthy "limit"
// converted to a whole number (at most MAX_CAP; negative drops that many
// from the end). A limit that does not convert leaves the default.
long long list_cap(std::string_view name, const Json& limit);

// The text of the tool result for `name` (the tool as the agent called it),
// the daemon's reply `resp` and the request payload `args` ("verbose",
// "limit" and "root" are read). Never adds the cost footer.
std::string _render(std::string_view name, const Json& resp, const Json& args);

// One record as one line, possibly empty. A memory record (a map with
// "text") gets its id marker, text, meta parts and marks; the code-state
// mark only when a cache is given. Any other map gets "when kind file" and
// its outcome.
std::string _line(const Json& e, const Json& root = Json(), GitCache* gitcache = nullptr);

}  // namespace tamberlow::tool_server
