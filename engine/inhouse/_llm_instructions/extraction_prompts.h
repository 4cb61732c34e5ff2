// The extraction instructions of the two capture domains and the check that
// drops candidates which only repeat the instructions' worked examples.
// Their answers are JSON arrays of candidate objects, read by the prompt
// module's parse_failed and parse_candidates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::llm_instructions {

// Coding sessions: decisions, conventions, exact paths and commands, dead
// ends, and one "session-gist" summary.
extern const std::string_view EXTRACTION_PROMPT;
// Plain conversations: preferences, facts about people and plans.
extern const std::string_view EXTRACTION_PROMPT_CONVERSATIONAL;

// The texts of the worked examples in both prompts.
const std::vector<std::string>& extraction_example_texts();

// True when `text` only echoes a worked example: its normalised words equal
// an example's, or share at least 80% of their distinct words with one.
bool _example_like(std::string_view text);

}  // namespace tamberlow::llm_instructions
