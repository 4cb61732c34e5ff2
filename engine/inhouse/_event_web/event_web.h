// The event graph: relation-graph edges the engine derives rather than
// learns, linking what the memory talks about to where it happens.
//
// Bridge edges lead from an entity name to a file that implements it
// ("implemented_in", name -> file reference); the ledger views follow them
// from a question's terms to the events that touched those files.
#pragma once

#include "engine/base/value.h"

#include <optional>
#include <string>
#include <vector>

namespace tamberlow::event_web {

using base::Json;

// Relation of a bridge edge, and the provenance source of derived bridges.
inline constexpr std::string_view BRIDGE_REL = "implemented_in";
inline constexpr std::string_view BRIDGE_SOURCE = "auto-bridge";

// One edge per (name, file) pair: names in their order, then files in
// theirs, each trimmed, empty ones and repeats left out; with `fact_id` on
// every edge when given, and provenance {"source": "auto-bridge"}. Empty
// when there is no name or no file. No input or output.
std::vector<Json> derive_bridge_edges(const std::vector<std::string>& names, const std::vector<std::string>& files,
                                      const std::optional<std::string>& fact_id = std::nullopt);

}  // namespace tamberlow::event_web
