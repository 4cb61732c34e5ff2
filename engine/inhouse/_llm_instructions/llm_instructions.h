// What the engine says to the local extractor model and how it reads the
// answers: the instruction texts as constants, and parsers that never throw.
//
// Every answer the engine asks for is a JSON array, so one finder serves all
// parsers: parse_json_array digs the first readable array out of whatever
// the model wrapped around it (reasoning blocks, code fences, prose).
//
// Candidates proposed by a model are outside input: parse_candidates keeps
// only the fields a model may propose, so it can never name an entry to
// retire (`supersedes`), forge where a fact came from (`provenance`) or pick
// an id.
#pragma once

#include "engine/base/value.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::llm_instructions {

using base::Json;

// ---------------------------------------------------------------------------
// Capture domain

// "conversational" when TAMBERLOW_EXTRACT_DOMAIN, trimmed and lower-cased,
// reads "conversational" (the same switch the reader's framing follows);
// "dev" otherwise. Read on every call.
std::string _capture_domain();

// ---------------------------------------------------------------------------
// Instruction texts

// Reconciliation: numbered pairs of a NEW fact and an EXISTING memory follow
// the text; the answer is a JSON array of {"i": pair number, "op": "update" |
// "confirm" | "separate"}.
extern const std::string_view RECONCILE_PROMPT;

// Outcome feedback: numbered MEMORIES that were shown to the agent and the
// TRANSCRIPT of the turn that followed come after the text; the answer is a
// JSON array of {"i": memory number, "v": "confirmed" | "contradicted",
// "fix": corrected text, "evidence": a verbatim quote from the transcript}.
extern const std::string_view AUTO_FEEDBACK_PROMPT;

// Insight synthesis: "RECENT MEMORIES:" and "EXISTING FACTS:" follow the
// text, one "- " line per memory; the answer is a JSON array of at most two
// {"text": general fact}, read by parse_candidates ("[]" for none).
extern const std::string_view INSIGHT_PROMPT;

// Follow-up queries of a deep recall: "Question:" and "Memories found:" (one
// "- " line per memory, or "(none)") follow the text; the answer is up to
// three short search queries, one per line, or the single word NONE when the
// memories already answer the question. Read line by line, not parsed.
extern const std::string_view DEEP_RECALL_PROMPT;

// Core reflection: "FACTS:" follows the text, one "- " line per fact, best
// first; the answer is the core block itself, plain text, not parsed.
extern const std::string_view CORE_REFLECT_PROMPT;

// ---------------------------------------------------------------------------
// Parsers. None of them throws.

// The items of the first JSON array found in `text`: the whole text when it
// is one, else the first bracketed stretch that parses as an array (after
// reasoning blocks "<think>...</think>" are removed). Empty for nullopt, for
// a text without a readable array, and for "[]".
std::vector<Json> parse_json_array(const std::optional<std::string>& text);

// True when the answer cannot be read as a list of candidates: absent, empty,
// or without a readable JSON array. "[]" (nothing worth keeping) is readable.
bool parse_failed(const std::optional<std::string>& text);

// The candidates of an answer: one new map per array item that is an object
// with a non-empty text, holding only the fields a model may propose, in
// this order and only when well-formed:
//   text (string, trimmed), type (one of "semantic", "procedural", "entity",
//   "episodic", lower-cased), tags (the string items), salience (a number,
//   or a numeric text), subject, detail, command, speaker (strings),
//   polarity ("avoid" for "avoid" or "negative", in any case; other values
//   are left out, since only "avoid" means anything to the memory), relations (the items that are objects, with only their
//   string `src`, `rel` and `dst`), files (the string items).
// Empty for nullopt and for an answer that parse_failed refuses.
std::vector<Json> parse_candidates(const std::optional<std::string>& text);

}  // namespace tamberlow::llm_instructions
