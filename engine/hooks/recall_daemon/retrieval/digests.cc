// The exact event-ledger prefixes of a retrieval: a causal or first-evidence
// digest, else a state digest, and the recorded-activity block when event
// recall is switched on. They are side passes: any failure leaves the block
// without them.
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/hooks/_edit_rewind/edit_rewind.h"
#include "engine/hooks/_event_journal/ledger_access.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/common/patterns.h"
#include "engine/hooks/recall_daemon/common/switches.h"
#include "engine/hooks/recall_daemon/corpus/model_access.h"
#include "engine/hooks/recall_daemon/retrieval/retrieval.h"
#include "engine/inhouse/_event_catalog/event_catalog.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <set>
#include <tuple>

namespace tamberlow::recall_daemon {

namespace {

// Questions about when something was first understood or seen.
const base::Regex& first_evidence_re() {
  static const base::Regex re("\\b(understand|discover|realiz|recogniz|learn|identif|first)\\w*", base::kIgnoreCase);
  return re;
}

// Questions naming a step by number (matched on the lower-cased query).
const base::Regex& step_q_re() {
  static const base::Regex re("\\bsteps?\\s+\\d+");
  return re;
}
namespace ej = tamberlow::event_journal;

// Transitions fetched and shown by the causal digest, and its edit cut.
constexpr long long CAUSAL_FLIPS = 4;
constexpr std::size_t CAUSAL_SHOWN = 3;
constexpr long long CAUSAL_EDITS = 100000;
constexpr std::size_t CAUSAL_NEW_CHARS = 120;
// The state digest's lines, cuts and ledger calls.
constexpr std::size_t STATE_LINES = 6;
constexpr std::size_t STATE_FILES = 2;
constexpr std::size_t STATE_TERMS = 2;
constexpr long long STATE_ALL_EVENTS = 1000000;
constexpr std::size_t BRANCH_STEPS = 6;
constexpr std::size_t CONTENTS_CHARS = 220;
constexpr std::size_t CONTENTS_CHARS_VERBOSE = 4000;
constexpr std::size_t NOW_CONTAINS_CHARS = 140;
constexpr std::size_t TERM_TARGET_CHARS = 80;
constexpr std::size_t LOC_AT_CHARS = 16;
// Event evidence: relevant events, the semantic top-up and its key.
constexpr long long EVENT_RECALL_K = 10;
constexpr long long EVENT_INDEX_LIMIT = 4000;
constexpr std::size_t SEMANTIC_K = 6;
constexpr std::size_t SEMANTIC_ADDED = 5;

const Json& edit_kinds() {
  static const Json kinds = Json::array({"file_edit", "file_create"});
  return kinds;
}

using ej::FieldValue;
using ej::LedgerRecord;

// A member as text: "" when absent or null, the printed form for another type.
std::string text_or_empty(const Json& e, std::string_view key) {
  const Json* v = base::find(e, key);
  if (v == nullptr || v->is_null()) return "";
  return v->is_string() ? v->get<std::string>() : v->dump();
}
std::string text_or_empty(const LedgerRecord& e, std::string_view key) {
  const FieldValue v = e.get(key);
  if (v.is_null()) return "";
  return v.is_string() ? std::string(v.str()) : v.to_json().dump();
}

std::optional<long long> int_step(const Json& e) {
  const Json* v = base::find(e, "step");
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  return v->get<long long>();
}
std::optional<long long> int_step(const LedgerRecord& e) {
  const FieldValue v = e.get("step");
  if (!v.is_number_integer()) return std::nullopt;
  return v.get<long long>();
}

// "step N" when the record has a step, else the start of its time, else "?".
std::string loc(const Json& e) {
  const Json* step = base::find(e, "step");
  if (step != nullptr && !step->is_null()) return "step " + (step->is_string() ? step->get<std::string>() : step->dump());
  const std::string at = text_or_empty(e, "at");
  return at.empty() ? "?" : base::cp_head(at, LOC_AT_CHARS);
}
std::string loc(const LedgerRecord& e) {
  const FieldValue step = e.get("step");
  if (!step.is_null()) return "step " + (step.is_string() ? std::string(step.str()) : step.to_json().dump());
  const std::string at = text_or_empty(e, "at");
  return at.empty() ? "?" : base::cp_head(at, LOC_AT_CHARS);
}

// The step a query names ("step 12", "Steps 0012"), digits of any script by
// value; saturated past the integer range, so it still lies after every
// recorded step.
std::optional<long long> named_step(const std::string& query) {
  static const base::Regex re("\\bsteps?\\s+(\\d+)");
  const std::string lowered = base::lower(query);  // the match points into it
  std::optional<base::Match> m = re.search(lowered);
  if (!m) return std::nullopt;
  long long n = 0;
  for (char32_t c : base::to_u32(m->str(1))) {
    const int d = std::max(0, static_cast<int>(u_charDigitValue(static_cast<UChar32>(c))));
    if (n > (LLONG_MAX - d) / 10) return LLONG_MAX;
    n = n * 10 + d;
  }
  return n;
}

// The first two texts quoted with ', " or ` (4 to 60 characters).
std::vector<std::string> quoted_terms(const std::string& query) {
  static const base::Regex re("'([^']{4,60})'|\"([^\"]{4,60})\"|`([^`]{4,60})`");
  std::vector<std::string> out;
  for (const base::Match& m : re.find_all(query)) {
    for (std::size_t g = 1; g <= 3; ++g) {
      if (m.has(g)) {
        out.push_back(m.str(g));
        break;
      }
    }
    if (out.size() == STATE_TERMS) break;
  }
  return out;
}

// An edit or creation that happened: one the host refused changed nothing.
bool is_edit(const LedgerRecord& e) {
  const std::string ev = text_or_empty(e, "ev");
  return (ev == "file_edit" || ev == "file_create") && !ej::host_refused(e);
}

// The text an edit inserted, on one line and cut to `chars`.
std::string shown_inserted(std::string_view inserted, std::size_t chars) {
  return base::one_line(ej::recorded_text(inserted, ej::EDIT_TEXT_CHARS, chars));
}

bool path_has(const LedgerRecord& e, const std::string& needle) {
  return text_or_empty(e, "path").find(needle) != std::string::npos;
}

// The as-of-step lines for the query's files, or for the newest edit when
// it names none.
std::vector<std::string> as_of_lines(const std::string& mem_dir, long long n, const std::vector<std::string>& files,
                                     bool verbose) {
  ej::LedgerQuery all_q;
  all_q.limit = STATE_ALL_EVENTS;
  const ej::LedgerQueryResult all = ej::query(mem_dir, all_q);
  std::vector<const LedgerRecord*> upto, edits_upto, all_edits;
  for (const LedgerRecord* e : all.events) {
    const std::optional<long long> s = int_step(*e);
    if (is_edit(*e)) all_edits.push_back(e);
    if (s && *s <= n) {
      upto.push_back(e);
      if (is_edit(*e)) edits_upto.push_back(e);
    }
  }
  std::vector<std::optional<std::string>> targets(files.begin(), files.end());
  if (targets.empty()) targets.emplace_back(std::nullopt);
  const std::string n_text = std::to_string(n);
  std::vector<std::string> lines;
  for (const std::optional<std::string>& name : targets) {
    const LedgerRecord* last = nullptr;
    long long last_step = LLONG_MIN;
    for (const LedgerRecord* e : edits_upto) {
      if (name && !path_has(*e, *name)) continue;
      const long long s = *int_step(*e);
      if (last == nullptr || s > last_step) {
        last = e;
        last_step = s;
      }
    }
    if (last != nullptr) {
      std::string path = text_or_empty(*last, "path");
      if (path.empty() && name) path = *name;
      lines.push_back("· as of step " + n_text + " — last edit to " + path + " was at step " + std::to_string(last_step));
      std::vector<long long> later;
      for (const LedgerRecord* e : all_edits) {
        const std::optional<long long> s = int_step(*e);
        if (s && *s > n && path_has(*e, path)) later.push_back(*s);
      }
      std::sort(later.begin(), later.end());
      if (!later.empty()) {
        std::vector<std::string> shown;
        for (std::size_t i = 0; i < later.size() && i < BRANCH_STEPS; ++i) shown.push_back(std::to_string(later[i]));
        lines.push_back("  BRANCH: " + path + " was modified again later at step" + (later.size() >= 2 ? "s" : "") + " " +
                        base::join(shown, ",") + " — the state shown above is the literal as-of-step-" + n_text +
                        " value, not the final one.");
      }
      // A replay stopped at an edit it could not apply shows nothing; one
      // that is not the file's whole text says why.
      const edit_rewind::Replay replayed = edit_rewind::replay_file(upto, path);
      if (replayed.stopped_at == nullptr && replayed.text && !replayed.text->empty()) {
        std::string line = "  " + path + " at step " + n_text + " contains: " +
                           ej::one_line(*replayed.text, verbose ? CONTENTS_CHARS_VERBOSE : CONTENTS_CHARS);
        const std::vector<std::string> partial = edit_rewind::partial_clauses(replayed);
        if (!partial.empty()) line.append(" [not the whole file: ").append(base::join(partial, "; ")).append("]");
        lines.push_back(std::move(line));
      }
    } else if (name) {
      std::optional<long long> first;
      for (const LedgerRecord* e : all_edits) {
        const std::optional<long long> s = int_step(*e);
        if (s && path_has(*e, *name) && (!first || *s < *first)) first = s;
      }
      lines.push_back("· " + *name + " was NOT yet modified as of step " + n_text +
                      (first ? " (first edit at step " + std::to_string(*first) + ")" : ""));
    }
  }
  return lines;
}

// The latest-state lines: quoted terms, the named files' last edits, else
// (verbose) the newest edits, then (verbose) the newest flips.
std::vector<std::string> latest_lines(const std::string& mem_dir, const std::string& query,
                                      const std::vector<std::string>& files, bool verbose) {
  std::vector<std::string> lines;
  for (const std::string& term : quoted_terms(query)) {
    ej::LedgerQuery q;
    q.file = term;
    q.limit = 2;
    for (const LedgerRecord* e : ej::query(mem_dir, q).events) {
      const std::string ev = text_or_empty(*e, "ev");
      const std::string path = text_or_empty(*e, "path");
      const std::string target = !path.empty() ? ej::recorded_path(path, TERM_TARGET_CHARS)
                                               : ej::recorded_cmd(text_or_empty(*e, "cmd"), ev, TERM_TARGET_CHARS);
      // A call the host refused, or a run that failed, is marked as the
      // events listing marks it: it was seen, and did not do what it asked.
      lines.push_back("· `" + term + "` last seen: " + ev + " " + (target.empty() ? "?" : base::one_line(target)) +
                      " at " + loc(*e) + std::string(ej::failed_mark(*e)));
    }
  }
  if (!files.empty()) {
    for (const std::string& file : files) {
      ej::LedgerQuery q;
      q.kind = edit_kinds();
      q.file = file;
      q.limit = 2;
      q.drop_refused = true;
      for (const LedgerRecord* e : ej::query(mem_dir, q).events) {
        const std::string path = text_or_empty(*e, "path");
        std::string line = std::string("· last ") + (text_or_empty(*e, "ev") == "file_edit" ? "edit to" : "creation of") +
                           " " + (path.empty() ? file : path) + " at " + loc(*e);
        const std::string inserted = text_or_empty(*e, "new");
        if (verbose && !inserted.empty()) line += " — now contains: " + shown_inserted(inserted, NOW_CONTAINS_CHARS);
        lines.push_back(std::move(line));
      }
    }
  } else if (verbose) {
    ej::LedgerQuery q;
    q.kind = edit_kinds();
    q.limit = 3;
    q.drop_refused = true;
    for (const LedgerRecord* e : ej::query(mem_dir, q).events) {
      const std::string path = text_or_empty(*e, "path");
      lines.push_back("· last edit: " + (path.empty() ? std::string("?") : path) + " at " + loc(*e));
    }
  }
  if (verbose) {
    for (const Json& t : ej::flips(mem_dir, nullptr, 2).transitions) {
      lines.push_back("· tests: `" + text_or_empty(t, "cmd") + "` went " + text_or_empty(t, "from") + "→" +
                      text_or_empty(t, "to") + " at " + loc(t));
    }
  }
  return lines;
}

// Each line one line, whatever a path or command in it holds.
std::string state_block(const std::string& header, std::vector<std::string> lines) {
  if (lines.size() > STATE_LINES) lines.resize(STATE_LINES);
  for (std::string& line : lines) line = ej::one_line(line);
  return header + base::join(lines, "\n");
}

// Characters of an event's command or path in its key.
constexpr std::size_t EVENT_KEY_CHARS = 60;

}  // namespace

EventKey event_key(const LedgerRecord& ev) {
  std::string what = text_or_empty(ev, "cmd");
  if (what.empty()) what = text_or_empty(ev, "path");
  return {ev.get("step").to_json().dump(), text_or_empty(ev, "ev"), base::cp_head(what, EVENT_KEY_CHARS)};
}

Retrieval::Prefixes Retrieval::exact_prefixes(const Json& ws, const std::string& root, const std::string& query,
                                              bool state_q) {
  Prefixes out;
  try {
    const std::string mem_dir = entry_vault::scope_dir(root, ws.is_string() ? ws.get<std::string>() : "", "channel");
    std::string digest;
    if (kCausalQRe().contains(query)) digest = _ledger_causal_digest(mem_dir, query);
    if (first_evidence_re().contains(query)) {
      std::string first = _first_evidence_block(mem_dir, query);
      if (!first.empty()) digest = digest.empty() ? first : digest + "\n\n" + first;
    }
    const bool step_q = step_q_re().contains(base::lower(query));
    if (digest.empty() && (step_q || state_q || kQueryFileRe().contains(query))) {
      digest = _ledger_state_digest(mem_dir, query, state_q || step_q);
    }
    std::string ev_block;
    if (env_or_empty("TAMBERLOW_EVENT_RECALL") == "1") ev_block = _event_evidence_block(mem_dir, query);
    out.digest = std::move(digest);
    out.ev_block = std::move(ev_block);
  } catch (const ej::LedgerAccessError& e) {
    // No evidence rather than a ledger read as empty; the memories still
    // serve, and the log says why the evidence is gone.
    ej::log_ledger_failure(root, e);
    return {};
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

std::string Retrieval::_ledger_causal_digest(const std::string& mem_dir, const std::string& query) {
  try {
    Json file = nullptr;
    if (std::optional<base::Match> m = kQueryFileRe().search(query)) file = m->str();
    ej::FlipsResult fr = ej::flips(mem_dir, file, CAUSAL_FLIPS);
    if (fr.transitions.empty() && !file.is_null()) fr = ej::flips(mem_dir, nullptr, CAUSAL_FLIPS);
    if (fr.transitions.empty()) return "";
    ej::LedgerQuery eq;
    eq.kind = edit_kinds();
    eq.limit = CAUSAL_EDITS;
    eq.drop_refused = true;
    const ej::LedgerQueryResult edits = ej::query(mem_dir, eq);

    std::vector<std::string> lines;
    const std::size_t from = fr.transitions.size() > CAUSAL_SHOWN ? fr.transitions.size() - CAUSAL_SHOWN : 0;
    for (std::size_t i = from; i < fr.transitions.size(); ++i) {
      const Json& t = fr.transitions[i];
      const Json* step_v = base::find(t, "step");
      const bool has_step = step_v != nullptr && !step_v->is_null();
      const std::optional<long long> step = int_step(t);
      lines.push_back(std::string("· ") + (text_or_empty(t, "to") == "pass" ? "FIXED" : "BROKE") + " at " +
                      (has_step ? loc(t) : base::cp_head(text_or_empty(t, "at"), LOC_AT_CHARS)) + ": `" +
                      text_or_empty(t, "cmd") + "` went " + text_or_empty(t, "from") + "→" + text_or_empty(t, "to"));
      // The durable edit with the greatest step at or before the run's (any
      // stepped edit when the run has no step).
      const LedgerRecord* chosen = nullptr;
      long long best = LLONG_MIN;
      for (const LedgerRecord* e : edits.events) {
        const std::optional<long long> es = int_step(*e);
        if (!es || (has_step && (!step || *es > *step))) continue;
        if (chosen == nullptr || *es > best) {
          chosen = e;
          best = *es;
        }
      }
      if (chosen == nullptr) continue;
      std::string name = text_or_empty(*chosen, "path");
      if (name.empty()) name = text_or_empty(*chosen, "symbol");
      std::string line = "  ↳ last durable edit before it: [step " + std::to_string(best) + "] " + (name.empty() ? "?" : name);
      const std::string inserted = text_or_empty(*chosen, "new");
      if (!inserted.empty()) line += " — " + shown_inserted(inserted, CAUSAL_NEW_CHARS);
      lines.push_back(std::move(line));
    }
    // Each line one line, whatever a path in it holds.
    for (std::string& line : lines) line = ej::one_line(line);
    return "CAUSAL EVIDENCE (exact, from the event record — trust over inference):\n" + base::join(lines, "\n");
  } catch (const ej::LedgerAccessError&) {
    throw;  // a ledger that could not be read is said, not shown as one without evidence
  } catch (const std::exception&) {
    return "";
  }
}

std::string Retrieval::_ledger_state_digest(const std::string& mem_dir, const std::string& query, bool verbose) {
  try {
    std::vector<std::string> files;
    for (const base::Match& m : kQueryFileRe().find_all(query)) {
      if (files.size() == STATE_FILES) break;
      files.push_back(m.str());
    }
    if (std::optional<long long> n = named_step(query)) {
      std::vector<std::string> lines = as_of_lines(mem_dir, *n, files, verbose);
      if (!lines.empty()) {
        return state_block("STATE AS OF STEP " + std::to_string(*n) + " (exact, replayed from the event record):\n",
                           std::move(lines));
      }
    }
    std::vector<std::string> lines = latest_lines(mem_dir, query, files, verbose);
    if (lines.empty()) return "";
    return state_block("LATEST STATE (exact, from the event record):\n", std::move(lines));
  } catch (const ej::LedgerAccessError&) {
    throw;  // a ledger that could not be read is said, not shown as one without evidence
  } catch (const std::exception&) {
    return "";
  }
}

std::string Retrieval::_first_evidence_block(const std::string& mem_dir, const std::string& query) {
  return ej::render_first_seen(ej::first_seen(mem_dir, query));
}

std::string Retrieval::_event_evidence_block(const std::string& mem_dir, const std::string& query) {
  const ej::LedgerQueryResult relevant = ej::relevant_events(mem_dir, query, EVENT_RECALL_K);
  ej::EventList events = relevant.events;
  ej::LedgerQueryResult pool;  // keeps the semantic events alive until rendered
  try {
    if (Embedder embedder = engine_embedder(models_)) {
      ej::LedgerQuery q;
      q.limit = EVENT_INDEX_LIMIT;
      q.drop_scaffold = true;
      pool = ej::query(mem_dir, q);
      // The index reads events as JSON records.
      std::vector<Json> pool_records;
      pool_records.reserve(pool.events.size());
      for (const LedgerRecord* e : pool.events) pool_records.push_back(e->to_json());
      std::vector<const Json*> pool_json;
      pool_json.reserve(pool_records.size());
      for (const Json& e : pool_records) pool_json.push_back(&e);
      const event_catalog::IndexPtr index = event_catalog::ensure_index(
          mem_dir, pool_json, embedder, [](std::string_view t) { return model_runtime::_e5_passage(t); });
      std::optional<event_catalog::Vector> qvec;
      if (std::optional<std::vector<Embedding>> qv = embedder({model_runtime::_e5_query(query)}); qv && !qv->empty() && !qv->front().empty()) {
        qvec = qv->front();
      }
      std::set<EventKey> seen;
      for (const LedgerRecord* e : relevant.events) seen.insert(event_key(*e));
      std::size_t added = 0;
      for (const Json* j : event_catalog::semantic_events(pool_json, qvec, *index, SEMANTIC_K)) {
        const LedgerRecord* e = pool.events[static_cast<std::size_t>(j - pool_records.data())];
        if (added == SEMANTIC_ADDED) break;
        if (seen.contains(event_key(*e))) continue;
        events.push_back(e);
        ++added;
      }
    }
  } catch (const std::exception&) {
    events = relevant.events;  // the top-up is a bonus: the relevant events stand alone
  }
  return ej::render_events_block(events);
}

}  // namespace tamberlow::recall_daemon
