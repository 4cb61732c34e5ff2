/*
 * Turns a conversation turn into stored memory candidates. The turn's raw text goes to the event
 * journal first, and event edges are derived from it; then candidates come either from the request
 * or from the local extractor, which reads the transcript window by window. Both kinds pass
 * through one loop that drops blank ones, stamps provenance and reshapes session summaries, before
 * the ingest side reconciles and stores them. Bridge edges between entities and files come last,
 * since they are optional. Failure counts and the set of changed directories live in the shared
 * engine state, where they outlast the request.
 */
#include "engine/hooks/recall_daemon/extract/extract.h"

#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_event_journal/ingest.h"
#include "engine/hooks/_model_runtime/call_bounds.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/common/switches.h"
#include "engine/hooks/recall_daemon/extract/windowing.h"
#include "engine/hooks/recall_daemon/ingest/event_edges.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_event_web/event_web.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"
#include "engine/inhouse/_llm_instructions/extraction_prompts.h"
#include "engine/inhouse/_llm_instructions/llm_instructions.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <atomic>
#include <set>
#include <stdexcept>

namespace tamberlow::recall_daemon {
namespace {

// Atomic because a test may set it while an extraction reads it; each extraction copies the value
// once, so a later change leaves a running one alone.
std::atomic<double> g_extract_window_sec{EXTRACT_WINDOW_SEC};

// File references in a candidate's text, for the entity-to-file bridges.
const base::Regex& bridge_file_re() {
  // At least three characters must stand before the dot: "main.py" matches, "a.py" alone does not,
  // "./a.py" does. The closing \b makes the order of the endings harmless: on "app.tsx" the
  // shorter "ts" fails because "x" follows, and "tsx" is tried next.
  static const base::Regex re(R"([\w/.-]{3,}\.(?:py|ts|js|tsx|go|rs|java|rb|c|h|cpp|md|json|yaml|yml|toml)\b)");
  return re;
}

// A member read as text: "" when absent or null, a text as it is, anything
// else in its printed form.
std::string text_of(const Json& obj, std::string_view key) {
  const Json* v = base::find(obj, key);
  if (v == nullptr || v->is_null()) return "";
  return v->is_string() ? v->get<std::string>() : base::value_text(*v);
}

// The turn's text as extraction reads it: the goal line first when given.
std::string turn_text(std::string transcript, const Json& goal) {
  // An empty transcript stays empty even with a goal, so a goal alone never sets off an
  // extraction.
  if (transcript.empty() || goal.is_null()) return transcript;
  return with_goal_line(transcript, base::value_text(goal));
}

bool is_session_summary(const Json& cand) { return is_session_gist(base::get_or(cand, "subject", nullptr)); }

// The provenance a kept candidate leaves with: what it brought wins, the
// request fills in what is missing.
struct ProvenanceDefaults {
  // These are references, so the struct must not outlive the request's own variables.
  const std::string& ws;
  const Json& source_ref;
  const std::string& model;
  bool local_curated;
};

Json stamped_provenance(const Json& cand, const ProvenanceDefaults& d) {
  const Json* brought = base::find(cand, "provenance");
  Json prov;
  // An absent or empty provenance gets a fresh map with the automatic source; a map that was
  // brought is copied without adding a source. Anything else throws, which ends the whole request
  // before any candidate is stored.
  if (brought != nullptr && base::truthy(*brought)) {
    if (!brought->is_object()) throw std::invalid_argument("candidate provenance is not a map");
    prov = *brought;
  } else {
    prov = Json::object();
    prov["source"] = AUTO_LOCAL_SOURCE;
  }
  // Tests for the key, not its value: a key brought with null stays null.
  auto fill = [&prov](const char* key, Json value) {
    if (!prov.contains(key)) prov[key] = std::move(value);
  };
  if (base::truthy(d.source_ref)) fill("steps", base::value_text(d.source_ref));
  if (!d.ws.empty()) fill("channel", d.ws);
  // Written out instead of using fill, whose argument would be computed even when the key is
  // already there.
  if (!prov.contains("domain")) prov["domain"] = llm_instructions::_capture_domain();
  if (!d.model.empty()) fill("model", d.model);
  if (d.local_curated) fill("curator", LOCAL_EXTRACTOR);
  return prov;
}

// A session summary becomes a dated episodic fact of its workspace; false
// when it is too thin or carries markup and is dropped.
bool rewrite_session_summary(Json& cand, const std::string& ws, const OptNow& now) {
  const std::string text = text_of(cand, "text");
  // Length counts code points, not bytes, and a text of exactly the minimum is kept.
  if (text.find('<') != std::string::npos || base::cp_len(text) < SESSION_SUMMARY_MIN_CHARS) return false;
  mark_session_gist(cand, ws, now ? *now : scoring::_now_dt());
  return true;
}

// Links the entities the kept candidates name to the files they mention.
// Best effort: any failure ends it, and edges appended before stay.
void add_bridge_edges(const std::string& ws, const std::string& root, const std::vector<Record>& kept) {
  try {
    std::set<std::string> targets;
    std::vector<std::string> ents;
    for (const Record& c : kept) {
      if (const Json* files = base::find(*c, "files"); files != nullptr && files->is_array()) {
        for (const Json& f : *files) targets.insert(f.get<std::string>());  // a non-text reference ends the step
      }
      const std::string text = text_of(*c, "text");
      for (const base::Match& m : bridge_file_re().find_all(text)) targets.insert(m.str());
      // An entity is named by its subject, or failing that by the start of its text.
      if (text_of(*c, "type") == "entity") {
        std::string name = base::strip(text_of(*c, "subject"));
        if (name.empty()) name = base::cp_head(base::strip(text), ENTITY_NAME_CHARS);
        if (!name.empty()) ents.push_back(std::move(name));
      }
    }
    if (ents.empty() || targets.empty()) return;

    const std::string gp = relation_web::graph_path(entry_vault::scope_dir(root, ws, "channel"));
    const relation_web::GraphSnapshot graph = relation_web::load_graph_snapshot(gp);

    // Both caps bound the number of edges derived from one turn. Names are cut in candidate order,
    // files in sorted order, so the same input keeps the same ones.
    if (ents.size() > BRIDGE_MAX_NAMES) ents.resize(BRIDGE_MAX_NAMES);
    std::vector<std::string> files(targets.begin(), targets.end());  // ascending by code point
    if (files.size() > BRIDGE_MAX_FILES) files.resize(BRIDGE_MAX_FILES);
    const std::vector<Json> bridges = event_web::derive_bridge_edges(ents, files);
    // A graph edge without text ends throws here: no bridge is added then.
    TripleSet existing = triples_present(*graph.edges, bridges);
    // A triple is remembered only once its append succeeded, so a repeat within this batch is
    // skipped, while a failed one does not block a later equal edge.
    for (const Json& edge : bridges) {
      std::string t = edge_triple(edge);
      if (existing.count(t)) continue;
      if (relation_web::append_edge(gp, edge)) existing.insert(std::move(t));
    }
  } catch (...) {
    // The memory is stored already; a missing bridge only costs a hint.
  }
}

}  // namespace

TranscriptExtraction Extract::_extract_transcript(const std::string& transcript, const OptNow& context_date) {
  TranscriptExtraction out;
  if (transcript.empty()) return out;
  // With no extractor configured, each window counts as failed: a transcript cut into 4 windows
  // reports 4.
  if (!ModelPool::extractor_configured()) {
    out.failed = static_cast<int>(cut_windows(transcript).size());
    out.no_extractor = true;
    state_._last_extract_failed.store(*out.failed);
    return out;
  }
  const std::string domain = llm_instructions::_capture_domain();
  const std::string prompt = extraction_prompt(context_date ? *context_date : scoring::_now_dt(), domain);

  // The windows go to the extractor on threads of their own: each keeps
  // the deadline of the request that asked for them.
  const std::optional<std::chrono::steady_clock::time_point> by = model_runtime::request_deadline();
  // The bound lives until fn has returned, so the deadline covers the whole call; without a
  // request deadline, fn runs unbounded.
  auto within = [by](auto&& fn) {
    std::optional<model_runtime::RequestDeadline> bound;
    if (by) bound.emplace(*by, "a turn's extraction");
    return fn();
  };
  ExtractorAccess access;
  access.complete = [this, within](const std::string& head, const std::string& piece, const CompletionCall& call) {
    return within([&] { return complete_window(head, piece, call); });
  };
  access.fit_window = [this, within](const std::string& head, const std::string& window, bool spawn) {
    return within([&] { return models_._extractor_windows(head, window, EXTRACT_MAX_TOKENS, spawn); });
  };
  access.extractor_up = [this] { return models_._extractor_url(true).has_value(); };
  access.window_sec = extract_window_sec();
  // Looked up when called, not here, so a change of power kind is seen by the next call.
  access.workers = [this] { return _power_parallel(power_kind_name(state_._extract_power_kind.load())); };
  access.parse_failed = [](const std::optional<std::string>& r) { return llm_instructions::parse_failed(r); };
  access.parse_candidates = [](const std::optional<std::string>& r) { return llm_instructions::parse_candidates(r); };
  access.example_like = [](std::string_view t) { return llm_instructions::_example_like(t); };

  out = extract_transcript_text(transcript, prompt, access);
  // Tests whether a count is present, not whether it is nonzero: a run with 0 failures overwrites
  // the previous count.
  if (out.failed) state_._last_extract_failed.store(*out.failed);
  if (out.failed.value_or(0) != 0) out.why = models_.why_not_serving(ModelRole::kExtractor);
  return out;
}

double extract_window_sec() { return g_extract_window_sec.load(); }

// No value restores the default window.
void set_extract_window_sec_for_test(std::optional<double> seconds) {
  g_extract_window_sec.store(seconds.value_or(EXTRACT_WINDOW_SEC));
}

std::optional<std::string> Extract::complete_window(const std::string& head, const std::string& piece,
                                                    const CompletionCall& call) {
  ExtractorCompleteOptions opts;
  opts.timeout = call.timeout;
  opts.max_tokens = call.max_tokens;
  opts.task = "extraction";
  // The last, longer try of a piece asks more room than extraction needs.
  opts.required = call.max_tokens <= EXTRACT_MAX_TOKENS;
  return models_._extractor_complete({model_runtime::fixed_part(head), model_runtime::cut_part(piece)}, call.spawn,
                                     opts);
}

// Edges are derived even when the events were recorded earlier; only the journal write is skipped
// then.
void Extract::capture_events(const std::string& ws, const std::string& root, const ExtractOptions& opts) {
  if (opts.transcript.empty()) return;
  const std::string mem_dir = entry_vault::scope_dir(root, ws, "channel");
  if (!opts.events_recorded) event_journal::ingest_raw(mem_dir, turn_text(opts.transcript, opts.goal));
  ingest_._derive_event_edges(mem_dir);
}

// Passes the transcript on as it is: no goal line is added and no edges are derived, unlike in
// capture_events.
int Extract::ingest_events(const std::string& mem_dir, const std::string& transcript) {
  return event_journal::record_events(mem_dir, transcript);
}

ExtractOutcome Extract::extract(const std::string& ws, const std::string& root, ExtractOptions opts) {
  // Must run before the move below, which gives the transcript away.
  capture_events(ws, root, opts);
  return extract_captured(ws, root, std::move(opts));
}

ExtractOutcome Extract::extract_captured(const std::string& ws, const std::string& root, ExtractOptions opts) {
  ExtractOutcome outcome;
  // A supplied list, even an empty one, means no local extraction and no outcome feedback.
  const bool local_curated = !opts.candidates.has_value();
  const std::string transcript = turn_text(std::move(opts.transcript), opts.goal);
  std::string model;
  if (local_curated && !transcript.empty()) model = history_sweep::_model_from_text(transcript);

  std::vector<Record> candidates;
  if (local_curated) {
    TranscriptExtraction got = _extract_transcript(transcript, opts.now);
    outcome.extract_failed = got.failed;
    outcome.extract_why = std::move(got.why);
    outcome.no_extractor = got.no_extractor;
    for (Json& c : got.candidates) candidates.push_back(std::make_shared<Json>(std::move(c)));
    // Runs even when windows failed, and gets the text with its goal line.
    if (_auto_outcome_feedback) _auto_outcome_feedback(ws, root, transcript);
  } else {
    candidates = std::move(*opts.candidates);
  }

  const ProvenanceDefaults defaults{ws, opts.source_ref, model, local_curated};
  std::vector<Record> kept;
  // Records are shared pointers and are changed in place, so whoever else holds a supplied
  // candidate sees the stamped provenance too.
  for (const Record& c : candidates) {
    if (!c || !c->is_object()) throw std::invalid_argument("candidate is not a map");
    // Comes before the provenance check, so a blank candidate is skipped even if its provenance
    // would throw.
    if (base::strip(text_of(*c, "text")).empty()) continue;
    (*c)["provenance"] = stamped_provenance(*c, defaults);
    if (is_session_summary(*c) && !rewrite_session_summary(*c, ws, opts.now)) continue;
    kept.push_back(c);
  }

  ReconcileResult rec = ingest_._reconcile_candidates(ws, root, kept);
  Json stats = ingest_.ingest_candidates(ws, root, rec.kept, opts.now);
  stats["confirmed"] = rec.confirmed;

  const Json* added = base::find(stats, "added");
  // Confirmations count as a change as well: 0 added and 2 confirmed still mark the directory. It
  // is a set, so repeated turns leave one entry.
  if ((added != nullptr && base::truthy(*added)) || rec.confirmed != 0) {
    const std::string mem_dir = entry_vault::scope_dir(root, ws, "channel");
    state_._dirty_dirs.with([&](std::set<std::string>& dirs) { dirs.insert(mem_dir); });
  }

  // Works on the reconciled list, after storing; it swallows its own failures, so the stats stand
  // either way.
  add_bridge_edges(ws, root, rec.kept);
  outcome.stats = std::move(stats);
  return outcome;
}

}  // namespace tamberlow::recall_daemon
