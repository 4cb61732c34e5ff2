// The fixed vocabulary of the tool server: the 21 memory tools as agents see
// them, the daemon op behind each tool, the default result limits and the
// tools whose replies end with the cost footer. All are built once, on first
// use, from one table, and never change.
#pragma once

#include "engine/base/value.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tamberlow::tool_server {

using base::Json;

// The protocol version that initialize always answers.
inline constexpr std::string_view PROTOCOL_VERSION = "2024-11-05";

// The tool descriptions in catalogue order: each {"name", "description",
// "inputSchema"}, the schema {"type", "required" (only where a tool has
// one), "properties"}, each property {"type", "enum" or "items",
// "description" (only where it has one)}.
const Json& TOOLS();

// Tool name to daemon op, for exactly the names in TOOLS.
const std::map<std::string, std::string, std::less<>>& kOp();

// The op serving `tool`; nullopt for a name that is not a tool.
std::optional<std::string> op_for(std::string_view tool);

// Default "limit" per tool, sent when the agent gives none and used by the
// renderer as the default cap.
const std::map<std::string, long long, std::less<>>& RENDER_CAP();

// Tools whose successful, non-verbose replies get the cost footer: the
// RENDER_CAP tools plus "recall", "briefing" and "deep_recall".
const std::set<std::string, std::less<>>& kFooterTools();

}  // namespace tamberlow::tool_server
