// Test-only builders of host transcript lines.
#pragma once

#include "engine/base/json_text.h"
#include "engine/base/value.h"

#include <string>

namespace tamberlow::event_journal::test_lines {

using base::Json;

// The "input" member takes any JSON value, so a test can also give a call whose input is not an
// object.
inline Json tool_use(const std::string& tid, const std::string& name, const Json& input) {
  return {{"type", "tool_use"}, {"id", tid}, {"name", name}, {"input", input}};
}

// Joins all of `blocks` into one message on one line, so several calls can share a line and a
// timestamp.
inline std::string assistant(const Json& blocks, const std::string& timestamp = "2025-06-01T10:20:30.123Z") {
  Json line = {{"parentUuid", "p"}, {"type", "assistant"},
               {"message", {{"role", "assistant"}, {"content", blocks}}}};
  // An empty timestamp leaves the member out instead of writing "", which lets tests cover
  // messages without a time of their own.
  if (!timestamp.empty()) line["timestamp"] = timestamp;
  return base::dump_compact(line) + "\n";
}

inline std::string call(const std::string& tid, const std::string& name, const Json& input,
                        const std::string& timestamp = "2025-06-01T10:20:30.123Z") {
  return assistant(Json::array({tool_use(tid, name, input)}), timestamp);
}

inline std::string result(const std::string& tid, const Json& is_error = false, const std::string& output = "done") {
  Json block = {{"tool_use_id", tid}, {"type", "tool_result"}, {"content", output}};
  // A null `is_error` leaves the member out; any other JSON value, such as 0 or "false", is
  // written as it stands.
  if (!is_error.is_null()) block["is_error"] = is_error;
  Json line = {{"type", "user"}, {"message", {{"role", "user"}, {"content", Json::array({block})}}},
               {"timestamp", "2025-06-01T10:20:31.000Z"}};
  return base::dump_compact(line) + "\n";
}

}  // namespace tamberlow::event_journal::test_lines
