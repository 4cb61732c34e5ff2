/*
 * Holds one table of the tools agents are offered and turns it into two shapes: the JSON list of
 * tools with their input schemas, and the map from a tool's name to the op behind it. Both come
 * from the same rows, so a tool added to the table appears in both without further edits. The
 * default limits are a separate table that names its tools by hand, and the footer set grows out
 * of it. Each table is built once, on first use, in a function-local static, so callers need no
 * setup order and may keep the references they get.
 */
#include "engine/tool_server/tool_catalogue.h"

#include <vector>

namespace tamberlow::tool_server {
namespace {

// One parameter of a tool's input schema.
struct Param {
  // Becomes the key under "properties", so it has to be unique within its tool: a second parameter
  // of the same name would overwrite the schema of the first.
  std::string_view name;
  // A JSON Schema type name such as "string", "integer" or "array", put into the schema as it
  // stands.
  std::string_view type;
  std::vector<std::string_view> enum_values;  // "enum" when non-empty
  std::string_view items;                     // "items": {"type": items} when non-empty
  std::string_view description;               // no "description" key when empty
};

// One row of the catalogue. Rows are filled by position, so the order of these fields is part of
// the table: name and op have the same type, and swapping them would still compile. The views
// point at string literals, which live as long as the program, so a row owns none of its text. A
// row built from a temporary string would be left dangling.
struct Tool {
  // What the agent calls. It has to be unique: of two rows with the same name the op map keeps the
  // first, while the JSON list would show both.
  std::string_view name;
  // Equal to the name except in two rows: recall stands for retrieve, and remember_batch shares
  // remember with the tool of that name. The op alone therefore does not tell those last two
  // apart; code that must do so needs the tool's name.
  std::string_view op;
  // nullopt: no "required" key. (Written with double braces in the table:
  // one pair for the optional, one for the list.)
  std::optional<std::vector<std::string_view>> required;
  std::string_view description;
  std::vector<Param> params;  // in schema order
};

// The catalogue itself. These texts are the agents' whole view of the
// memory: they go on the wire exactly as written here.
const std::vector<Tool>& catalogue() {
  // A parameter row reads name, type, enum values, item type, description. So {"tags", "array",
  // {}, "string", ""} is an array of strings with no enum and no description. Unused places are
  // still written out as {} or "", because leaving one out would shift the values after it into
  // the wrong field.
  static const std::vector<Tool> tools = {
    {"remember", "remember", {{"text"}},
     "Save a durable fact/decision/convention to the channel's shared memory so every agent recalls it later. Deduped automatically. Make it SELF-CONTAINED: exact paths, commands, names — never 'the script' or 'the new location'.",
     {
      {"text", "string", {}, "", "The fact, one self-contained sentence with exact paths/commands/identifiers."},
      {"why", "string", {}, "", "Short rationale for decisions — what stops the next agent from re-litigating it (folded into the memory)."},
      {"detail", "string", {}, "", "Optional how-to-apply (1-2 sentences, max ~240 chars) — shown with the memory when it ranks high."},
      {"command", "string", {}, "", "The exact runnable command this knowledge boils down to (e.g. 'bash build/build-hooks.sh') — rendered as an executable line with the memory."},
      {"salience", "number", {}, "", "0.1-1.0 importance: 1.0 = core decision or hard-won lesson, 0.7 = ordinary useful fact (default), 0.3 = minor detail."},
      {"relations", "array", {}, "object", "Entity links [{src,rel,dst}] feeding the knowledge graph. Prefer CAUSAL rels where true — requires, causes, enables, blocks, preceded_by — they power dependency reasoning (e.g. {src:'deploying hooks',rel:'requires',dst:'build/build-hooks.sh'}); plain links (deploys_to, uses) stay fine."},
      {"subject", "string", {}, "", "Stable key to UPDATE a prior fact instead of duplicating it (reuse the same subject; the old version is superseded)."},
      {"type", "string", {"semantic", "procedural", "episodic", "entity"}, "", ""},
      {"polarity", "string", {"avoid"}, "", "Set for DEAD ENDS / do-not-do lessons — rendered as an explicit warning to every agent."},
      {"tags", "array", {}, "string", ""},
      {"scope", "string", {"channel", "project", "user"}, "", "channel (default), project-wide, or user-global preference."},
      {"pinned", "boolean", {}, "", "Keep always in context."},
      {"model", "string", {}, "", "Your model id (e.g. claude-fable-5) — stored as provenance so future readers can calibrate trust."},
     }},
    {"remember_batch", "remember", {{"facts"}},
     "Save SEVERAL memories in one call — the end-of-session capture path. Each fact takes the same fields as `remember` (text required; why/detail/command/salience/polarity/tags/subject/relations/model optional). Returns the new ids in order.",
     {
      {"facts", "array", {}, "object", "Array of fact objects, same shape as remember's arguments."},
      {"scope", "string", {"channel", "project", "user"}, "", ""},
     }},
    {"search", "search", {{"query"}},
     "Search the shared memory semantically and return the most relevant entries. Structured filters narrow before ranking (e.g. polarity='avoid' for every recorded dead end, file='src/tts.ts' for everything known about a file).",
     {
      {"query", "string", {}, "", ""},
      {"limit", "integer", {}, "", ""},
      {"type", "string", {"semantic", "procedural", "episodic", "entity"}, "", ""},
      {"tags", "array", {}, "string", ""},
      {"polarity", "string", {"avoid"}, "", ""},
      {"scope", "string", {"channel", "project", "user"}, "", ""},
      {"file", "string", {}, "", "Only memories anchored to this file path (basename match ok)."},
      {"verbose", "boolean", {}, "", "Return raw full JSON records instead of the lean one-line summary."},
     }},
    {"recall", "retrieve", {{"context"}},
     "Get the assembled memory context for a task — the same budget-aware block that hooked agents receive automatically per prompt (core rules + top-ranked relevant memories, warnings marked, each line ending [m:id]). Call this ONCE when starting work if your host does not inject memory automatically; pass your task description.",
     {
      {"context", "string", {}, "", "What you're about to work on, in a sentence or two."},
     }},
    {"ask", "ask", {{"question"}},
     "Ask the project's memory a QUESTION and get a grounded answer (deep retrieval + an on-device reader model). Slower than search/recall — use for genuine questions ('why did we switch to X?', 'what was the state of Y before Z?'), not for fetching context.",
     {
      {"question", "string", {}, "", ""},
     }},
    {"briefing", "briefing", std::nullopt,
     "Cold-start orientation when JOINING this project: the core memory block, pinned always-true rules, active warnings (recorded dead ends), and the most important recent facts. Call once at session start; use `recall`/`search` for task-specific context afterwards.",
     {}},
    {"get", "get", {{"id"}},
     "Expand one memory by id (e.g. from an injected [m:id] tag) to its FULL record: detail, command, tags, file anchors, provenance, and its supersession history (what it replaced, what replaced it).",
     {
      {"id", "string", {}, "", ""},
     }},
    {"revise", "revise", {{"id", "text"}},
     "Replace a specific memory's text with the corrected/current version in one step (supersedes it, keeps lineage + type/tags/pin). Use when an injected memory is outdated but the topic still matters; use feedback('wrong') only when it should simply disappear.",
     {
      {"id", "string", {}, "", ""},
      {"text", "string", {}, "", "The corrected fact, one self-contained sentence with exact paths/commands/names."},
      {"why", "string", {}, "", "Optional rationale, folded into the text."},
      {"detail", "string", {}, "", "Optional replacement how-to-apply (omit to keep the old one)."},
      {"command", "string", {}, "", "Optional replacement runnable command (omit to keep)."},
     }},
    {"recap", "recap", std::nullopt,
     "What changed in memory since a point in time — new facts plus superseded/retired ones with their replacements. The question to ask when RETURNING to a project ('what was decided since last week?').",
     {
      {"since", "string", {}, "", "Window: '7d' (default), '48h', '2w', or an ISO date."},
     }},
    {"timeline", "timeline", std::nullopt,
     "CHRONOLOGICAL work history — events in time order (search scrambles time on purpose; this keeps it). Each line carries its date, git commit at capture, and [m:id]. Ask it 'when did X happen', 'what happened between A and B', or 'what was the last time Y broke and what fixed it'. Filter by topic (query), file, or start date.",
     {
      {"query", "string", {}, "", "Optional topic — relevance filters the set before time-ordering."},
      {"file", "string", {}, "", "Only events anchored to this file."},
      {"since", "string", {}, "", "ISO date lower bound."},
      {"limit", "integer", {}, "", "Newest N events (default 40)."},
      {"verbose", "boolean", {}, "", "Return raw full JSON records instead of the lean one-line summary."},
     }},
    {"events", "events", std::nullopt,
     "The EXACT activity record — every observed tool call (edits, commands, test runs) parsed losslessly from agent transcripts, no AI in the loop. Query by kind/file/date. Answers 'what commands ran', 'when was this file last edited', and honest negation: an empty result means it did not happen within the observed coverage (reported alongside).",
     {
      {"kind", "string", {"file_edit", "file_create", "file_view", "command", "test_run", "inspect", "mcp_call", "subagent"}, "", ""},
      {"file", "string", {}, "", "Filter to events touching this path or command text."},
      {"query", "string", {}, "", "Relevance-rank events by content ('which step did X') instead of filtering. With flips=true, adds the causal digest: what fixed/broke it and the edit responsible."},
      {"resonant", "boolean", {}, "", "With query: the RESONANCE profile of the whole record — spreading-activation over time/structure; every step present, depth follows relevance. The strongest full-context view for hard questions."},
      {"connected", "boolean", {}, "", "With query: return the CONNECTED slice of the record — typed-edge graph traversal (edit spines, cause->fix links, entity bridges, reasoning milestones) around the query, in step order. The coherent-evidence view for why/how questions."},
      {"first_seen", "boolean", {}, "", "With query: the EARLIEST recorded event showing each distinctive term — answers 'when did we first see/learn X' and 'which step led to discovering X'."},
      {"story", "boolean", {}, "", "The ABSTRACTION view: problem statement, causal chain (what broke/got fixed and which edit did it), net result per file, final verification — mechanically composed from exact record content."},
      {"net", "boolean", {}, "", "The NET-RESULT view: the last standing change per touched file — what the record actually ends with ('what was the fix', 'what changed in the end')."},
      {"steps", "string", {}, "", "Step range 'a-b' (or one step): return those exact recorded turns IN ORDER with full content — the slice to reason about a specific moment."},
      {"since", "string", {}, "", "ISO date lower bound."},
      {"ok", "boolean", {}, "", "Only succeeded (true) or failed (false) calls."},
      {"flips", "boolean", {}, "", "Instead of raw events, return OUTCOME TRANSITIONS — exactly when a command/test flipped pass→fail (broke) or fail→pass (fixed)."},
      {"limit", "integer", {}, "", "Newest N events (default 100)."},
      {"verbose", "boolean", {}, "", "Return raw full JSON records instead of the lean one-line summary."},
     }},
    {"history", "history", {{"subject"}},
     "The full EVOLUTION of one subject key — every version the memory ever held, in order, with validity windows and which is CURRENT. Ask it how a decision, config, or convention changed over time (subjects are the stable keys shown on memories and used by remember/revise).",
     {
      {"subject", "string", {}, "", ""},
      {"verbose", "boolean", {}, "", "Return raw full JSON records instead of the lean one-line summary."},
     }},
    {"file_brief", "file_brief", {{"file"}},
     "PRE-FLIGHT check before editing a file: everything memory knows about it in one call — recorded DEAD ENDS to avoid, stale warnings, key decisions, and the exact edit history with outcomes. Call this before touching an unfamiliar file.",
     {
      {"file", "string", {}, "", ""},
     }},
    {"file_at", "file_at", std::nullopt,
     "Reconstruct a file's HISTORICAL state — what it actually looked like when a past decision was made. Pass a memory id (uses the commit stamped when that memory was learned) or a file + ISO date. Memory-guided git archaeology: turns 'what did this look like back then?' into an exact answer.",
     {
      {"id", "string", {}, "", "A memory id — reconstructs its anchored file at the commit it was learned at."},
      {"file", "string", {}, "", "File path (required if not using id)."},
      {"at", "string", {}, "", "ISO date — resolves the commit that was HEAD then."},
      {"step", "integer", {}, "", "Recorded step number — replays the file's state as of that step from captured edit deltas (no git needed)."},
      {"commit", "string", {}, "", "Explicit commit (overrides id/at)."},
     }},
    {"related", "related", {{"query"}},
     "Knowledge-graph neighborhood: facts connected to the entities in the query through stored relations (1-hop direct, 2-hop indirect) — even when they share no wording with it.",
     {
      {"query", "string", {}, "", ""},
      {"limit", "integer", {}, "", ""},
      {"verbose", "boolean", {}, "", "Return raw full JSON records instead of the lean one-line summary."},
     }},
    {"deep_recall", "deep_recall", {{"query"}},
     "Thorough multi-hop memory search for HARD questions: retrieves, has the on-device model spot what's still missing, searches again for those pieces, and returns the merged best context. Takes seconds — use when a plain search likely misses connected facts (chains across people/projects/events); use `search` for everything routine.",
     {
      {"query", "string", {}, "", "The full question to answer."},
     }},
    {"list", "list", std::nullopt,
     "List current memory entries (optionally for one scope).",
     {
      {"scope", "string", {"channel", "project", "user"}, "", ""},
      {"limit", "integer", {}, "", "Newest N entries (default 25)."},
      {"verbose", "boolean", {}, "", "Return raw full JSON records instead of the lean one-line summary."},
     }},
    {"pin", "pin", {{"id"}},
     "Pin (or unpin) a memory entry by id so it's always injected.",
     {
      {"id", "string", {}, "", ""},
      {"value", "boolean", {}, "", ""},
     }},
    {"forget", "forget", {{"id"}},
     "Invalidate (forget) a memory entry by id.",
     {
      {"id", "string", {}, "", ""},
     }},
    {"edit_core", "edit_core", {{"text"}},
     "Replace the always-in-context core memory block for a scope.",
     {
      {"text", "string", {}, "", ""},
      {"scope", "string", {"channel", "project", "user"}, "", ""},
     }},
    {"feedback", "feedback", {{"id", "verdict"}},
     "Report how a memory PERFORMED so the system learns from outcomes: 'helpful' reinforces it, 'wrong' retires it immediately, 'stale' makes it fade fast. Use whenever an injected/searched memory proves incorrect, outdated, or decisively useful (find its id via search/list).",
     {
      {"id", "string", {}, "", ""},
      {"verdict", "string", {"helpful", "wrong", "stale"}, "", ""},
     }},
  };
  // The static outlives every caller, so the reference stays good and the rows are never copied.
  return tools;
}

// Builds the schema of one parameter, writing optional keys only where the row has something to
// say. For example, the verdict row of feedback gives {"type": "string", "enum": ["helpful",
// "wrong", "stale"]}, without "items" or "description".
Json param_schema(const Param& p) {
  Json s = Json::object();
  s["type"] = p.type;
  // The enum is tested first, so a row that had both enum values and an item type would send only
  // the enum. No row has both: enums stand on string parameters and item types on arrays.
  if (!p.enum_values.empty()) {
    Json values = Json::array();
    for (auto v : p.enum_values) values.push_back(v);
    s["enum"] = std::move(values);
  } else if (!p.items.empty()) {
    // The inner braces are one key and its value, which gives the object {"type": "string"} for
    // tags and {"type": "object"} for relations and facts.
    s["items"] = Json{{"type", p.items}};
  }
  // An empty text means no key at all, not an empty description: the query of search is sent as
  // just {"type": "string"}.
  if (!p.description.empty()) s["description"] = p.description;
  return s;
}

// Turns one row into the entry agents see: name, description and inputSchema. The op is left out
// on purpose of the format, since agents only know tools by name; the op is reached through kOp.
Json tool_json(const Tool& t) {
  Json schema = Json::object();
  schema["type"] = "object";
  // Tests whether the list is there, not whether it has entries: std::nullopt gives no "required"
  // key, while an empty list would give "required": []. Each name listed should also be a
  // parameter of the same row, since nothing here compares the two.
  if (t.required) {
    Json req = Json::array();
    for (auto r : *t.required) req.push_back(r);
    schema["required"] = std::move(req);
  }
  // Made an object before the loop, so that a tool without parameters, such as briefing, still
  // gets "properties": {}.
  Json props = Json::object();
  for (const auto& p : t.params) props[std::string(p.name)] = param_schema(p);
  schema["properties"] = std::move(props);

  Json out = Json::object();
  out["name"] = t.name;
  out["description"] = t.description;
  // The schema is moved, not copied, so it must be complete by now; a key added to it after this
  // line would not reach the entry.
  out["inputSchema"] = std::move(schema);
  return out;
}

}  // namespace

// The whole list of tools in the order of the table, built on the first call. Initialization of a
// local static is thread-safe, so two first callers at once still build it only once. Changing a
// text in the table changes what this returns in the next run, with no other place to update.
const Json& TOOLS() {
  static const Json tools = [] {
    Json list = Json::array();
    for (const auto& t : catalogue()) list.push_back(tool_json(t));
    return list;
  }();
  return tools;
}

// Maps each tool's name to its op. The keys and values are strings of their own, and std::less<>
// lets a lookup take a string_view without building a string first.
const std::map<std::string, std::string, std::less<>>& kOp() {
  static const auto ops = [] {
    std::map<std::string, std::string, std::less<>> m;
    // emplace leaves an existing key alone, which is why the first of two equal names would win.
    for (const auto& t : catalogue()) m.emplace(t.name, t.op);
    return m;
  }();
  return ops;
}

// Looks a tool up by its exact name, case included. "recall" gives "retrieve" and "remember_batch"
// gives "remember", but "retrieve" gives nullopt, because it is an op and not a tool.
std::optional<std::string> op_for(std::string_view tool) {
  const auto& ops = kOp();
  auto it = ops.find(tool);
  // An unknown or empty name ends here, so the caller has to test the result before using it.
  if (it == ops.end()) return std::nullopt;
  return it->second;
}

// Default limits by tool name; a tool that is not listed has none. The keys must match names in
// the catalogue by hand, as nothing ties the two tables together. The six tools listed are the
// same six whose schema offers "verbose". history has an entry too, although its schema has no
// "limit".
const std::map<std::string, long long, std::less<>>& RENDER_CAP() {
  // The "limit" descriptions of timeline and events speak of 40 and 100,
  // yet 25 is what goes out when the agent names no limit.
  static const std::map<std::string, long long, std::less<>> caps = {
      {"search", 10}, {"list", 25}, {"history", 25}, {"events", 25}, {"timeline", 25}, {"related", 12},
  };
  return caps;
}

// The names of the tools that get the footer: three fixed ones and each key of RENDER_CAP, nine in
// all at present. Only the names are taken over, so changing a cap's number does not change this
// set.
const std::set<std::string, std::less<>>& kFooterTools() {
  // Derived from RENDER_CAP so a tool given a default limit gets the footer too.
  static const auto tools = [] {
    // These three have no default limit, so the loop below would not bring them in.
    std::set<std::string, std::less<>> s = {"recall", "briefing", "deep_recall"};
    // Calling RENDER_CAP here builds it first if nobody has yet. It must not call back into this
    // function, since entering a static's initializer again while it runs is undefined behaviour.
    // A name already in the set is simply not added twice.
    for (const auto& [name, cap] : RENDER_CAP()) s.insert(name);
    return s;
  }();
  return tools;
}

}  // namespace tamberlow::tool_server
