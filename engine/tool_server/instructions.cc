/*
 * Builds the instruction text for the tool server: a fixed base followed by one of two endings,
 * which tell the model either that facts are captured for it or that it must save them itself. The
 * choice joins two sources, the locally configured mode (switch file first, then environment
 * variable) and what the daemon's ping reply says about extraction. Either source can select the
 * self-capture ending on its own. The mode is read again on every call, so a changed switch file
 * shows in the next text built.
 */
#include "engine/tool_server/instructions.h"

#include "engine/base/text.h"
#include "engine/hooks/_statedir/statedir.h"
#include "engine/hooks/_statedir/switch_file.h"

#include <cstdlib>
#include <exception>
#include <optional>

namespace tamberlow::tool_server {

// Ends with an empty line because the tail is appended with no separator; without it the tail
// would run on from the last bullet.
const std::string_view INSTRUCTIONS_BASE =
    "This project has a shared, persistent memory (Tamberlow Memory).\n"
    "\n"
    "RULE: search memory before asking the user about conventions, decisions, or where things live — it likely knows.\n"
    "\n"
    "PICK THE RETRIEVER\n"
    "- `recall(context)` — assembled context for a task you're starting.\n"
    "- `briefing()` — once at cold start if your host doesn't auto-inject memory.\n"
    "- `search(query)` — one specific fact; filters: type/tags/file/polarity. Cheap — the default for lookups.\n"
    "- `ask(question)` — a composed answer from the slow on-device reader. ONLY for genuine why/how questions; never to fetch a fact or context.\n"
    "- `events` — the exact activity record: \"what commands ran\", \"when was this file edited\", \"did X ever happen\".\n"
    "- `events(flips=true)` — when did a command/test BREAK or get FIXED (pass→fail / fail→pass transitions).\n"
    "- `timeline` — the work history in chronological order, with dates and commits.\n"
    "- `history(subject)` — how one decision/convention evolved over time.\n"
    "- `file_brief(file)` — before editing an unfamiliar file. `file_at` — a file's state at a past moment.\n"
    "- `deep_recall(query)` — ONLY hard multi-hop questions; run broad sweeps in a subagent that returns a synthesis.\n"
    "\n"
    "TRUST\n"
    "- A weak, lone top search score means memory doesn't know — say so, don't guess.\n"
    "- If the record supports several readings (a later-corrected value, an ambiguous reference), report each with its condition; never silently pick one.\n"
    "- Lines marked \"(code changed since — verify)\": verify against the file, then `feedback` or `revise`.\n"
    "\n"
    "CLOSE THE LOOP\n"
    "- `feedback(id, helpful|wrong|stale)` when a recalled memory proves right or wrong; wrong retires it immediately.\n"
    "- `revise(id, text)` when a memory is outdated but the topic still matters. `get(id)` expands any [m:id].\n"
    "\n";

const std::string_view AUTO_CAPTURE_TAIL =
    "An on-device model captures durable facts automatically at turn end; use `remember` only for what must be recorded explicitly (a decision the user states, a hard-won dead end).";

const std::string_view AGENT_CAPTURE_TAIL =
    "There is no automatic capture for this session — YOU are the capturer: when you finish substantial work, save anything durable it produced with `remember` (decisions, conventions, where things live, and dead ends — tried-and-failed approaches). Capture contract: one SELF-CONTAINED sentence per fact with exact paths/commands/names; SPLIT compound statements into separate facts; never drop a stated number, version, or date — keep timing IN the text; state resulting facts, never narrate activity; rate salience; attach why= to decisions, polarity=avoid to dead ends, relations= for entity links — CAUSAL ones (requires/causes/enables/blocks/preceded_by) wherever a dependency or precondition is true. Once per substantial session, also save ONE line summarizing what it covered with subject=\"session-gist\". Skip session status and anything false tomorrow. Nothing durable: save nothing. Several facts at once → ONE remember_batch call.";

namespace {

// The mode the switch file sets, if any. The comparison is exact apart from
// the strip: a word in another case is no setting. A missing, unreadable,
// undecodable or overlong file is no setting either, and never an error.
std::optional<std::string> mode_from_switch_file() try {
  const std::string path = statedir::TAMBERLOW_ROOT() + "/" + std::string(EXTRACTION_MODE_FILE);
  auto content = statedir::read_switch_file(path);
  // Content that is not valid UTF-8 is dropped here, before it is stripped or compared.
  if (!content || !base::is_valid_utf8(*content)) return std::nullopt;
  // Stripping lets a file written with a trailing newline, "off\n", still match "off".
  const std::string value = base::strip(*content);
  if (value == "local" || value == "off") return value;
  // Both words fold into "local", so callers only ever have to tell "local" from "off".
  if (value == "agent" || value == "hybrid") return "local";
  // An unknown word falls through to the environment variable: with "OFF" in the file and "off" in
  // the variable, the mode is "off".
  return std::nullopt;
} catch (const std::exception&) {
  return std::nullopt;
}

}  // namespace

std::string extraction_mode() {
  // A recognised word in the file settles the mode, so "local" there wins even when the variable
  // says "off".
  if (auto mode = mode_from_switch_file()) return *mode;
  // The variable is taken as it stands: not stripped, case kept.
  const char* env = std::getenv(std::string(EXTRACTION_MODE_VAR).c_str());
  // The null test must come first, since a string_view cannot be built from a null pointer.
  // Anything but the exact word gives "local", so "off " with a trailing space does too.
  return env != nullptr && std::string_view(env) == "off" ? "off" : "local";
}

// Three outcomes: true or false as the daemon reports it, and nullopt when the reply does not say,
// which callers must keep apart from false.
std::optional<bool> daemon_extracts(const base::Json& ping_reply) {
  const base::Json* status = base::find(ping_reply, "status");
  const base::Json* extracts = status != nullptr ? base::find(*status, "extracts") : nullptr;
  // Only a real boolean counts: {"status": {"extracts": 0}} gives nullopt, not false.
  if (extracts == nullptr || !extracts->is_boolean()) return std::nullopt;
  return extracts->get<bool>();
}

std::string _server_instructions(std::optional<bool> extracts) {
  std::string text(INSTRUCTIONS_BASE);
  // Comparing with false is deliberate: an empty optional is not equal to false, so an unknown
  // answer leaves the choice to the mode, whereas !extracts would treat unknown as a no. Mode
  // "off" selects the agent tail even when the daemon reports true.
  const bool agent_captures = extraction_mode() == "off" || extracts == false;
  text += agent_captures ? AGENT_CAPTURE_TAIL : AUTO_CAPTURE_TAIL;
  return text;
}

}  // namespace tamberlow::tool_server
