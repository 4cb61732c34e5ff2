/*
 * Holds the two extraction instructions and recognises candidates that merely hand back one of
 * their sample sentences. The samples are macros because adjacent string literals join at compile
 * time, so the prompts and the list from extraction_example_texts carry the same wording.
 * _example_like walks that list, comparing normalised text first and similarity second. A sample
 * added to a prompt but not to the list would not be looked for, so both have to change together.
 */
#include "engine/inhouse/_llm_instructions/extraction_prompts.h"

#include "engine/hooks/_scoring/scoring.h"

namespace tamberlow::llm_instructions {
namespace {

// A small model copies its examples when it finds nothing else to say;
// _example_like catches those copies, so every example text is listed here
// once and spliced into the prompts.
#define DEV_EX1 "The project builds with `cmake --build build -j3`; plain make is not used."
// These texts are pasted between the quotes of a JSON string, so keep double quotes and
// backslashes out of them: unescaped they would break the sample JSON, and escaped they would make
// the listed text differ from the parsed one.
#define DEV_EX2 "Retrying the flaky socket test with a longer sleep did not help; the fix was to wait for the ready line."
#define DEV_EX3 "Configuration loading lives in src/config/loader.py."
#define CONV_EX1 "The user prefers short answers without bullet lists."
#define CONV_EX2 "The user's sister Ana moves to Lisbon on March 02, 2026."


// The comparison is inclusive, so a score of exactly 0.8 counts as an echo. A lower value would
// also match real facts that happen to share a sample's wording.
constexpr double kEchoSimilarity = 0.8;

}  // namespace

// The type words offered here must also be in the list parse_candidates checks, or the type is
// dropped from the candidate. Of the polarities, "negative" is stored as "avoid" and "positive"
// leaves no key.
const std::string_view EXTRACTION_PROMPT =
    "You read part of a coding agent's session and write down what a future session on the same project must "
    "know. Keep only durable knowledge:\n"
    "- decisions and the reason for them;\n"
    "- project conventions and preferences the user stated;\n"
    "- exact file paths, commands, flags and versions that worked;\n"
    "- dead ends: what was tried, failed, and why, so it is not tried again;\n"
    "- the entities (modules, services, classes) and where they live.\n"
    "Skip greetings, chit-chat, the agent's plans that were not carried out, and anything only true for this "
    "moment. Never invent facts. Copy paths and commands exactly. Do not copy transcript lines; state each fact "
    "in one self-contained sentence.\n\n"
    "Answer with a JSON array only, no prose around it. Each item is an object:\n"
    "{\"text\": the fact, \"type\": \"semantic\" | \"procedural\" | \"entity\" | \"episodic\", "
    "\"tags\": [short words], \"salience\": 0.0 to 1.0 (how much it matters later), "
    "\"subject\": what the fact is about, \"polarity\": \"positive\" | \"negative\" (negative for dead ends "
    "and things to avoid), \"detail\": optional longer explanation, \"command\": the exact command when there "
    "is one, \"files\": [paths the fact is about]}.\n"
    "Add at most one item with \"subject\": \"session-gist\" and \"type\": \"episodic\" that sums up in one "
    "or two sentences what the session achieved.\n"
    "When nothing is worth keeping, answer [].\n\n"
    "Example answer:\n"
    "[{\"text\": \"" DEV_EX1 "\", \"type\": \"procedural\", \"tags\": [\"build\"], \"salience\": 0.7, "
    "\"subject\": \"build\", \"polarity\": \"positive\", \"command\": \"cmake --build build -j3\"},\n"
    " {\"text\": \"" DEV_EX2 "\", \"type\": \"semantic\", \"tags\": [\"tests\", \"dead-end\"], \"salience\": 0.6, "
    "\"subject\": \"socket test\", \"polarity\": \"negative\"},\n"
    " {\"text\": \"" DEV_EX3 "\", \"type\": \"entity\", \"tags\": [\"config\"], \"salience\": 0.5, "
    "\"subject\": \"config loader\", \"files\": [\"src/config/loader.py\"]}]\n";

// Asks for a speaker and not for polarity, command or files. parse_candidates needs no switch for
// this, because it copies whichever known fields an item has.
const std::string_view EXTRACTION_PROMPT_CONVERSATIONAL =
    "You read part of a conversation and write down what should be remembered for later conversations with "
    "the same user: stated preferences, facts about the user and the people, places and plans they mention, "
    "and decisions they made. Skip small talk and anything only true for this moment. Never invent facts. "
    "State each fact in one self-contained sentence; do not copy lines of the conversation.\n\n"
    "Answer with a JSON array only, no prose around it. Each item is an object:\n"
    "{\"text\": the fact, \"type\": \"semantic\" | \"entity\" | \"episodic\", \"tags\": [short words], "
    "\"salience\": 0.0 to 1.0, \"subject\": who or what the fact is about, \"speaker\": who said it}.\n"
    "Add at most one item with \"subject\": \"session-gist\" and \"type\": \"episodic\" that sums up the "
    "conversation in one or two sentences.\n"
    "When nothing is worth keeping, answer [].\n\n"
    "Example answer:\n"
    "[{\"text\": \"" CONV_EX1 "\", \"type\": \"semantic\", \"tags\": [\"preference\"], \"salience\": 0.7, "
    "\"subject\": \"answer style\", \"speaker\": \"user\"},\n"
    " {\"text\": \"" CONV_EX2 "\", \"type\": \"episodic\", \"tags\": [\"family\"], \"salience\": 0.5, "
    "\"subject\": \"Ana\", \"speaker\": \"user\"}]\n";

const std::vector<std::string>& extraction_example_texts() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers.
  static const std::vector<std::string> texts = {DEV_EX1, DEV_EX2, DEV_EX3, CONV_EX1, CONV_EX2};
  return texts;
}

bool _example_like(std::string_view text) {
  const std::string norm = scoring::_norm_text(text);
  // Text with nothing left after normalising is not an echo, whatever text_sim would make of it.
  if (norm.empty()) return false;
  for (const std::string& example : extraction_example_texts()) {
    if (scoring::_norm_text(example) == norm) return true;
    // Takes the original strings, not norm, and catches near copies that the equality test misses.
    if (scoring::text_sim(example, text) >= kEchoSimilarity) return true;
  }
  return false;
}

}  // namespace tamberlow::llm_instructions
