/*
 * Turns the local model's raw answers into JSON the engine can use, and holds the instruction
 * texts that ask for those answers. The three public parsers go through answer_array, which hands
 * the text to find_json_array and turns absence or an exception into nullopt, so they agree on
 * what counts as readable. parse_json_array returns the items as they are, while parse_candidates
 * passes each one through candidate_of, which rebuilds it from known fields. No state is kept
 * between calls.
 */
#include "engine/inhouse/_llm_instructions/llm_instructions.h"

#include "engine/base/text.h"
#include "engine/inhouse/_llm_instructions/json_array_find.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace tamberlow::llm_instructions {

namespace {

constexpr const char* kDomainVar = "TAMBERLOW_EXTRACT_DOMAIN";

// Entries must be lower-case, because the model's word is lower-cased before it is compared with
// them.
constexpr std::array<std::string_view, 4> kTypes{"semantic", "procedural", "entity", "episodic"};

// Plain string fields a model may propose, copied when they are strings.
constexpr std::array<std::string_view, 5> kTextFields{"subject", "polarity", "detail", "command", "speaker"};

// Polarity words the extraction prompts offer for something not to do; the
// memory marks all of them "avoid".
constexpr std::array<std::string_view, 2> kAvoidWords{"avoid", "negative"};

constexpr std::array<std::string_view, 3> kRelationEnds{"src", "rel", "dst"};

// Trimming and lower-casing come first, so " Negative " matches "negative".
bool is_avoid(const std::string& polarity) {
  const std::string p = base::lower(base::strip(polarity));
  return std::find(kAvoidWords.begin(), kAvoidWords.end(), p) != kAvoidWords.end();
}

// Accepts a lone string as a list of one: "solo" gives ["solo"], and ["tooling", 3] gives
// ["tooling"]. Any other kind of value gives an empty array, so callers can store the result
// without checking it.
Json string_items(const Json& v) {
  Json out = Json::array();
  if (v.is_string()) {
    out.push_back(v);
  } else if (v.is_array()) {
    for (const Json& item : v) {
      if (item.is_string()) out.push_back(item);
    }
  }
  return out;
}

// Models sometimes quote the number, so text is tried as well: "0.8" becomes 0.8, while "high"
// yields nullopt and the caller leaves the key out.
std::optional<double> salience_of(const Json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if (std::isfinite(d)) return d;
    return std::nullopt;
  }
  if (v.is_string()) return base::parse_real(v.get<std::string>());
  return std::nullopt;
}

// Items that are not objects are skipped. An object stays even when one of its ends is missing or
// not a string; just that key is left out, so readers must not assume all three are there.
Json relations_of(const Json& v) {
  Json out = Json::array();
  if (!v.is_array()) return out;
  for (const Json& item : v) {
    if (!item.is_object()) continue;
    Json rel = Json::object();
    for (std::string_view key : kRelationEnds) {
      if (const Json* end = base::find(item, key); end && end->is_string()) rel[std::string(key)] = *end;
    }
    out.push_back(std::move(rel));
  }
  return out;
}

// The model's item cut down to what a model may propose; nullopt when it
// has no usable text.
std::optional<Json> candidate_of(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  const Json* text = base::find(item, "text");
  if (!text || !text->is_string()) return std::nullopt;
  // Stripped before the empty test, so a text of blanks is refused like an empty one.
  std::string t = base::strip(text->get<std::string>());
  if (t.empty()) return std::nullopt;

  // Starting from an empty object, rather than erasing keys from the item, is what keeps unwanted
  // fields out: a key that no line below copies cannot get through, even one nobody thought of.
  Json c = Json::object();
  c["text"] = std::move(t);
  if (const Json* type = base::find(item, "type"); type && type->is_string()) {
    const std::string ty = base::lower(base::strip(type->get<std::string>()));
    for (std::string_view known : kTypes) {
      // "Procedural" is stored as "procedural"; an unknown word such as "fact" leaves the key
      // unset but does not cost the candidate its place.
      if (ty == known) c["type"] = ty;
    }
  }
  // A missing field leaves no key, while a present but malformed one, such as a number, leaves an
  // empty array. The same holds for relations and files below.
  if (const Json* tags = base::find(item, "tags")) c["tags"] = string_items(*tags);
  if (const Json* sal = base::find(item, "salience")) {
    if (auto s = salience_of(*sal)) c["salience"] = *s;
  }
  for (std::string_view key : kTextFields) {
    const Json* v = base::find(item, key);
    if (!v || !v->is_string()) continue;
    // Polarity is the one text field that is translated instead of copied, so the model's own
    // wording never reaches the candidate.
    if (key == "polarity") {
      if (is_avoid(v->get<std::string>())) c["polarity"] = "avoid";
    } else {
      c[std::string(key)] = *v;
    }
  }
  if (const Json* rels = base::find(item, "relations")) c["relations"] = relations_of(*rels);
  if (const Json* files = base::find(item, "files")) c["files"] = string_items(*files);
  return c;
}

// The catch-all here keeps exceptions from the search away from the public parsers; they see
// nullopt for an absent text, a failed search and an answer without an array alike.
std::optional<Json> answer_array(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return internal::find_json_array(*text);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::string _capture_domain() {
  const char* v = std::getenv(kDomainVar);
  // getenv returns null for an unset variable, so the pointer is tested before strip sees it. The
  // match is on the whole word: "conversation" still means "dev".
  if (v && base::lower(base::strip(v)) == "conversational") return "conversational";
  return "dev";
}

// The text ends right after the sample array with no newline, so anything appended must bring its
// own line break.
const std::string_view RECONCILE_PROMPT =
    "You keep a coding project's long-term memory tidy. Below are numbered pairs. In each pair, NEW is a fact "
    "just learned and EXISTING is the stored memory closest to it.\n"
    "For every pair decide one op:\n"
    "- \"update\": NEW is a newer or corrected version of EXISTING (a value, path, command, version or decision "
    "changed); NEW replaces EXISTING.\n"
    "- \"confirm\": NEW says the same thing as EXISTING and adds nothing; EXISTING is kept and NEW is dropped.\n"
    "- \"separate\": they are about different things, or both are worth keeping.\n"
    "When unsure, answer \"separate\".\n"
    "Answer with a JSON array only, one object per pair, \"i\" being the pair number as an integer, for example:\n"
    "[{\"i\": 0, \"op\": \"update\"}, {\"i\": 1, \"op\": \"separate\"}]";

const std::string_view AUTO_FEEDBACK_PROMPT =
    "You check a coding agent's memory against what actually happened. Below are numbered MEMORIES that were "
    "shown to the agent before its last turn, then the TRANSCRIPT of that turn.\n"
    "Judge only the memories the turn clearly bears on:\n"
    "- \"confirmed\": the turn relied on the memory and it held (the command worked, the path existed, the "
    "decision stood).\n"
    "- \"contradicted\": the turn showed the memory to be wrong or out of date. Give \"fix\", the memory "
    "rewritten so it is true now, and \"evidence\", a short quote copied word for word from the transcript "
    "that shows it.\n"
    "Leave out every memory the turn does not bear on. When unsure, leave it out.\n"
    "Answer with a JSON array only, \"i\" being the memory number as an integer, for example:\n"
    "[{\"i\": 0, \"v\": \"confirmed\"}, {\"i\": 2, \"v\": \"contradicted\", \"fix\": \"Tests run with make "
    "check.\", \"evidence\": \"make: *** No rule to make target 'test'\"}]\n"
    "Answer [] when no memory is clearly confirmed or contradicted.";

const std::string_view INSIGHT_PROMPT =
    "You look after a coding project's long-term memory. Below are its RECENT MEMORIES, newest first, and some "
    "of its EXISTING FACTS.\n"
    "Find at most two general insights that the recent memories imply together and that no single memory "
    "states: a convention the project follows, a recurring cause of trouble, a rule that holds across several "
    "of them. Each insight is one self-contained sentence that stays true on its own, naming the files, "
    "commands or tools it is about.\n"
    "Do not repeat or reword a single memory, do not restate an existing fact, and do not guess.\n"
    "Answer with a JSON array only, for example:\n"
    "[{\"text\": \"Every service reads its settings from config/*.toml; environment variables only override "
    "them.\"}]\n"
    "Answer [] when nothing general follows.";

const std::string_view DEEP_RECALL_PROMPT =
    "You help search a coding project's long-term memory. Below are a QUESTION and the memories a first search "
    "found for it.\n"
    "Name what is still missing to answer the question: a person, file, command, decision or event the memories "
    "point to but do not explain. Write at most three short search queries for those missing pieces, one per "
    "line, each a few words with the exact names to look for. No numbering, no explanations.\n"
    "Answer NONE when the memories already answer the question.";

const std::string_view CORE_REFLECT_PROMPT =
    "You write the core block of a coding project's memory: the few lines an agent reads before every task. "
    "Below are the project's most important FACTS, most important first.\n"
    "Write at most ten short lines, one point per line starting with \"- \": what the project is, how to build, "
    "test and run it, the conventions to keep and the mistakes to avoid. Keep exact paths, commands and names "
    "as the facts give them. Leave out anything temporary or doubtful.\n"
    "Answer with the block only, no heading and no comments.";

std::vector<Json> parse_json_array(const std::optional<std::string>& text) {
  // answer_array guards just the search; this second guard covers copying the items into the
  // vector. An empty result can mean "[]" or an unreadable answer, and parse_failed tells the two
  // apart.
  try {
    std::optional<Json> arr = answer_array(text);
    if (!arr) return {};
    return std::vector<Json>(arr->begin(), arr->end());
  } catch (...) {
    return {};
  }
}

bool parse_failed(const std::optional<std::string>& text) {
  if (!text || base::strip(*text).empty()) return true;
  // An empty array is still a value, so "[]" counts as a successful answer with nothing to keep.
  return !answer_array(text).has_value();
}

std::vector<Json> parse_candidates(const std::optional<std::string>& text) {
  std::vector<Json> out;
  try {
    std::optional<Json> arr = answer_array(text);
    if (!arr) return out;
    // Items are judged one by one and keep their order, so one bad item does not cost the others.
    for (const Json& item : *arr) {
      if (auto c = candidate_of(item)) out.push_back(std::move(*c));
    }
  } catch (...) {
    // Drops the candidates gathered before the exception, so the caller gets a complete list or an
    // empty one, not a part of it.
    out.clear();
  }
  return out;
}

}  // namespace tamberlow::llm_instructions
