// The "instructions" text of the initialize reply: which memory tool to use
// for what, then a closing paragraph that depends on whether facts are
// captured automatically at turn end or the agent must save them itself.
#pragma once

#include "engine/base/value.h"

#include <optional>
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

// Whether the daemon says a turn sent now is extracted: the "extracts" of
// the status in its ping reply; nullopt when the reply does not say (no
// daemon answered, or one that does not tell).
std::optional<bool> daemon_extracts(const base::Json& ping_reply);

// The base text followed by the tail of the current extraction mode, or by
// the agent-capture tail whenever the daemon says it extracts nothing
// (`extracts` false): then no model captures facts at turn end, whatever
// the mode, and the agent must save them itself.
std::string _server_instructions(std::optional<bool> extracts = std::nullopt);

}  // namespace tamberlow::tool_server
