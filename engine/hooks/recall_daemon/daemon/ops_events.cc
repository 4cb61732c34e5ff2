// The "events" op: one view of the project's event ledger, chosen by the
// request's keys in a fixed order (first evidence, story, net result,
// resonance, connected slice, step window, outcome transitions, relevant
// events, else the filtered listing). It only reads: the channel directory's
// ledger through the ledger views, and the causal digest of retrieval.
#include "engine/base/regex.h"
#include "engine/base/value.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <string>

namespace tamberlow::recall_daemon {

namespace ej = event_journal;

namespace {

// Defaults of "limit" per view.
constexpr long long FLIPS_LIMIT = 20;
constexpr long long RELEVANT_LIMIT = 10;
constexpr long long LISTING_LIMIT = 100;
// A step window covers at most this many steps past its lower end.
constexpr __int128 STEP_WINDOW_SPAN = 24;
constexpr long long STEP_WINDOW_BODY_CHARS = 1600;

constexpr std::string_view kStepsError = "steps must be 'a-b' or a single step number";

Json block_reply(std::string text, std::string_view when_empty) {
  return {{"block", text.empty() ? std::string(when_empty) : std::move(text)}};
}

Json events_json(const ej::EventList& events) {
  Json out = Json::array();
  for (const ej::LedgerRecord* e : events) out.push_back(e->to_json());
  return out;
}

// "a-b" or "a" (a text, or a JSON integer's digits) as the lowest and
// highest step of a window of at most 25 steps; nullopt when it does not
// read as one.
std::optional<std::pair<long long, long long>> step_range(const Json& steps) {
  static const base::Regex pattern(R"(^\s*(\d+)\s*(?:-\s*(\d+))?\s*$)");
  std::string text;
  if (steps.is_string()) {
    text = steps.get<std::string>();
  } else if (steps.is_number_integer()) {
    text = steps.dump();
  } else {
    return std::nullopt;
  }
  const std::optional<base::Match> m = pattern.search(text);
  if (!m) return std::nullopt;
  long long a = ej::step_number(m->str(1));
  long long b = m->has(2) ? ej::step_number(m->str(2)) : a;
  if (b < a) std::swap(a, b);
  if (static_cast<__int128>(b) > a + STEP_WINDOW_SPAN) b = static_cast<long long>(a + STEP_WINDOW_SPAN);
  return std::make_pair(a, b);
}

Json step_window_reply(const std::string& mem_dir, const Json& steps) {
  const std::optional<std::pair<long long, long long>> range = step_range(steps);
  if (!range) return {{"error", kStepsError}};
  Json reply = Json::object();
  const auto [a, b] = *range;
  if (a >= ej::STEP_PAST_RANGE) {
    reply["events"] = Json::array();
    reply["block"] = "";
    return reply;
  }
  Json anchors = Json::array();
  for (long long s = a; s <= b; ++s) anchors.push_back(s);
  const ej::LedgerQueryResult window = ej::step_window(mem_dir, anchors, 0, b - a + 1);
  reply["events"] = events_json(window.events);
  reply["block"] = ej::render_step_window(window.events, STEP_WINDOW_BODY_CHARS);
  return reply;
}

// The listing's "kind": one kind or a list of kinds, each one of
// EVENT_KINDS (null when not given); a kind no event can have would list
// nothing and read as "it did not happen".
Json event_kinds(const Json& req) {
  const Json* v = base::find(req, "kind");
  if (v == nullptr || !v->is_array()) return choice_or_null(req, "kind", ej::EVENT_KINDS);
  Json kinds = Json::array();
  for (const Json& item : *v) {
    if (std::optional<std::string> kind = choice_value(item, "kind", ej::EVENT_KINDS)) kinds.push_back(*kind);
  }
  return kinds;
}

}  // namespace

Json op_events(MemoryEngine& engine, const OpRequest& r) {
  const Json& req = r.req;
  const std::string mem_dir = entry_vault::scope_dir(text_key(req, "root"), ws_text(req), "channel");
  // A ledger that is there and cannot be read answers why, whichever view
  // was asked (also one that would not read it), never "no events".
  (void)ej::_parsed_ledger(ej::ledger_path(mem_dir));
  // The view switches are yes-or-no, all read before one is chosen: a "no"
  // must neither open a view nor pass unnoticed behind another.
  const bool first_seen = flag_key(req, "first_seen", false), story = flag_key(req, "story", false),
             net = flag_key(req, "net", false), resonant = flag_key(req, "resonant", false),
             connected = flag_key(req, "connected", false), flips = flag_key(req, "flips", false);
  const Json* query = base::find(req, "query");
  const bool has_query = query != nullptr && base::truthy(*query);
  // The listing's filters likewise, whichever view answers.
  check_time_key(req, "since", TimeForms::kTime);
  const Json kinds = event_kinds(req);
  const std::optional<bool> ok = optional_flag(req, "ok");

  if (first_seen && has_query) {
    return block_reply(ej::render_first_seen(ej::first_seen(mem_dir, text_key(req, "query"))),
                       "(no first-evidence found)");
  }
  if (story) return block_reply(ej::story_digest(mem_dir), "(no recorded story)");
  if (net) return block_reply(ej::durable_changes(mem_dir), "(no recorded file changes)");
  if (resonant && has_query) {
    return block_reply(ej::resonant_record(mem_dir, text_key(req, "query")), "(empty record)");
  }
  if (connected && has_query) {
    return block_reply(ej::connected_record(mem_dir, text_key(req, "query")), "(nothing connected to that query)");
  }
  if (const Json* steps = base::find(req, "steps"); steps != nullptr && !steps->is_null()) {
    return step_window_reply(mem_dir, *steps);
  }
  if (flips) {
    const long long limit = request_whole(req, "limit", FLIPS_LIMIT);
    const ej::FlipsResult found = ej::flips(mem_dir, key_or(req, "file"), limit);
    std::string text = ej::render_flips(found.transitions, found.coverage);
    if (has_query) {
      std::string digest = engine.ledger_causal_digest(mem_dir, text_key(req, "query"));
      if (!digest.empty()) text = text.empty() ? std::move(digest) : digest + "\n\n" + text;
    }
    Json reply = Json::object();
    reply["flips"] = found.transitions;
    reply["coverage"] = found.coverage.to_json();
    reply["block"] = std::move(text);
    return reply;
  }

  Json reply = Json::object();
  if (has_query) {
    const long long k = request_whole(req, "limit", RELEVANT_LIMIT);
    const ej::LedgerQueryResult found = ej::relevant_events(mem_dir, text_key(req, "query"), k);
    reply["events"] = events_json(found.events);
    reply["coverage"] = found.coverage.to_json();
    reply["block"] = ej::render_events_block(found.events);
    return reply;
  }
  ej::LedgerQuery q;
  q.kind = kinds;
  q.file = key_or(req, "file");
  q.since = key_or(req, "since");
  q.ok = ok ? Json(*ok) : Json(nullptr);
  q.limit = request_whole(req, "limit", LISTING_LIMIT);
  const ej::LedgerQueryResult found = ej::query(mem_dir, q);
  reply["events"] = events_json(found.events);
  reply["coverage"] = found.coverage.to_json();
  reply["block"] = ej::render_block(found.events, found.coverage);
  return reply;
}

}  // namespace tamberlow::recall_daemon
