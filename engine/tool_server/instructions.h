// The "instructions" text of the initialize reply: which memory tool to use
// for what, then a closing paragraph that depends on whether facts are
// captured automatically at turn end or the agent must save them itself.
#pragma once

#include <string>
#include <string_view>

namespace tamberlow::tool_server {

// Switch file in the data root, written by the agent-flag commands.
inline constexpr std::string_view EXTRACTION_MODE_FILE = "memory-extraction-mode";
// Consulted only when the switch file gives no setting.
inline constexpr std::string_view EXTRACTION_MODE_VAR = "TAMBERLOW_MEMORY_EXTRACTION";

// The fixed guidance: 25 lines, each ended by "\n", the last one empty.
extern const std::string_view INSTRUCTIONS_BASE;
// Closing paragraph when an on-device model captures facts ("local").
extern const std::string_view AUTO_CAPTURE_TAIL;
// Closing paragraph when nobody captures and the agent must ("off").
extern const std::string_view AGENT_CAPTURE_TAIL;

// "local" or "off": the switch file first ("local" and "off" as they are,
// "agent" and "hybrid" as "local"), else the environment variable ("off" is
// "off", anything else "local"), else "local". Read afresh on every call.
std::string extraction_mode();

// The base text followed by the tail of the current extraction mode.
std::string _server_instructions();

}  // namespace tamberlow::tool_server
