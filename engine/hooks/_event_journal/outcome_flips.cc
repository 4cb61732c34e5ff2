// Outcome flips: when a run of the same test or command went from pass to
// fail or back.
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/ledger_store.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/run_signature.h"
#include "engine/hooks/_event_journal/view_text.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace tamberlow::event_journal {

const base::Regex kNeverRanRe(
    R"((no tests ran|not found in any of \[|collected 0 items[^\n]*error|error: unrecognized arguments|usage: pytest|ERROR: file or directory not found|errors? during collection))",
    base::kIgnoreCase);

namespace {

using views::member;

constexpr std::string_view kFlipsTitle = "## Outcome transitions (exact — when things broke or got fixed)";
// Durable runs read: in effect the whole record.
constexpr long long kRunsRead = 1000000;

// What a command text says about its run: whether it is a one-off and its
// signature.
struct RunFacts {
  bool oneoff = false;
  std::string sig;
};

// The facts of command texts seen before. Every call over a growing ledger
// meets the same commands again, and the facts depend on the text alone, so
// they are kept process-wide, in shards so that threads rarely wait on each
// other; a full shard starts over.
class RunFactsMemo {
 public:
  std::shared_ptr<const RunFacts> get(std::string_view cmd) {
    const std::size_t h = views::TextHash{}(cmd);
    Shard& shard = shards_[h % kShards];
    {
      std::lock_guard<std::mutex> lock(shard.mu);
      auto it = shard.facts.find(cmd);
      if (it != shard.facts.end()) return it->second;
    }
    auto facts = std::make_shared<RunFacts>();
    facts->oneoff = _oneoff_stdin(cmd);
    if (!facts->oneoff) facts->sig = norm_run_sig(cmd);
    std::lock_guard<std::mutex> lock(shard.mu);
    if (shard.facts.size() >= kShardCap) shard.facts.clear();
    shard.facts.emplace(std::string(cmd), facts);
    return facts;
  }

 private:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kShardCap = 4096;
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const RunFacts>, views::TextHash, std::equal_to<>> facts;
  };
  std::array<Shard, kShards> shards_;
};

RunFactsMemo& run_facts() {
  static RunFactsMemo memo;
  return memo;
}

// What detection reads of one event: from the parsed ledger's fields when
// the events came from a query, else from the record.
struct RunView {
  bool is_run = false;
  // -1 null, 0 false, 1 true, 2 any other value.
  std::int8_t ok = -1;
  std::string_view cmd;
};

bool is_run_kind(std::string_view kind) { return kind == "test_run" || kind == "command"; }

RunView view_of(const LedgerRecord& e, const internal::RecordFields* f, std::string& scratch) {
  RunView v;
  if (f) {
    v.is_run = f->ev_is == internal::Presence::kText && is_run_kind(f->ev);
    v.ok = f->ok;
    v.cmd = f->cmd;
    return v;
  }
  const auto& ev = member(e, "ev");
  v.is_run = ev.is_string() && is_run_kind(ev.str());
  const auto& ok = member(e, "ok");
  v.ok = ok.is_null() ? -1 : ok.is_boolean() ? (ok.get<bool>() ? 1 : 0) : 2;
  v.cmd = views::text_or_empty(member(e, "cmd"), scratch);
  return v;
}

// The last counted run of one signature. The signature text is the map's key
// and lives in `facts`, which the entry keeps.
struct LastRun {
  std::shared_ptr<const RunFacts> facts;
  std::int8_t ok;
  const LedgerRecord* e;
};

bool same_outcome(const LastRun& prev, std::int8_t ok, const LedgerRecord& e) {
  if (prev.ok != 2 && ok != 2) return prev.ok == ok;
  return member(*prev.e, "ok") == member(e, "ok");
}

// A failed run whose output shows that no test ran.
bool never_ran(const LedgerRecord& e) {
  std::string scratch;
  std::string_view out = views::text_or_empty(member(e, "result"), scratch);
  if (out.empty()) out = views::text_or_empty(member(e, "obs"), scratch);
  if (out.empty()) return false;
  return kNeverRanRe.contains(base::cp_head(out, NEVER_RAN_SCAN_CHARS));
}

std::string_view outcome_word(const LedgerRecord& e) { return truthy(member(e, "ok")) ? "pass" : "fail"; }

// One flip found: the run and the run before it of the same signature. Made
// into a transition only when it is returned.
struct Flip {
  const LedgerRecord* run;
  const LedgerRecord* prev;
  std::shared_ptr<const RunFacts> facts;
};

std::vector<Flip> detect(const EventList& events, const std::vector<const internal::RecordFields*>* fields) {
  std::vector<Flip> out;
  std::unordered_map<std::string_view, LastRun> series;
  series.reserve(events.size());
  std::string scratch;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const LedgerRecord& e = *events[i];
    const RunView run = view_of(e, fields ? (*fields)[i] : nullptr, scratch);
    if (!run.is_run || run.ok < 0 || run.cmd.empty()) continue;
    std::shared_ptr<const RunFacts> facts = run_facts().get(run.cmd);
    if (facts->oneoff) continue;
    if (run.ok == 0 && never_ran(e)) continue;
    auto [it, fresh] = series.try_emplace(facts->sig, LastRun{facts, run.ok, &e});
    if (fresh) continue;
    LastRun& prev = it->second;
    if (!same_outcome(prev, run.ok, e)) out.push_back({&e, prev.e, prev.facts});
    prev.ok = run.ok;
    prev.e = &e;
  }
  return out;
}

OutcomeTransition transition(const Flip& f) {
  OutcomeTransition t = base::Json::object();
  t["at"] = member(*f.run, "at").to_json();
  t["cmd"] = f.facts->sig;
  t["from"] = outcome_word(*f.prev);
  t["to"] = outcome_word(*f.run);
  t["since"] = member(*f.prev, "at").to_json();
  t["step"] = member(*f.run, "step").to_json();
  t["since_step"] = member(*f.prev, "step").to_json();
  return t;
}

// How many of `size` flips to pass over to keep the last `limit` (0: all;
// negative: all but the first |limit|), as query keeps events.
std::size_t skipped(std::size_t count, long long limit) {
  const auto size = static_cast<long long>(count);
  long long skip = 0;
  if (limit > 0) {
    skip = limit >= size ? 0 : size - limit;
  } else if (limit < 0) {
    skip = limit <= -size ? size : -limit;
  }
  return static_cast<std::size_t>(skip);
}

std::vector<OutcomeTransition> transitions(const std::vector<Flip>& flips, std::size_t from) {
  std::vector<OutcomeTransition> out;
  out.reserve(flips.size() - from);
  for (std::size_t i = from; i < flips.size(); ++i) out.push_back(transition(flips[i]));
  return out;
}

// The flips of the whole record for the latest few parsed ledgers, held
// weakly: a ledger that changed or left the parse memo never matches.
class WholeRecordFlips {
 public:
  std::optional<FlipsResult> find(const std::shared_ptr<const void>& owner, const LedgerCoverage& coverage,
                                  long long limit) {
    std::shared_ptr<const std::vector<Flip>> found;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const Entry& e : entries_) {
        if (owner && e.owner.lock() == owner) found = e.flips;
      }
    }
    if (!found) return std::nullopt;
    return FlipsResult{transitions(*found, skipped(found->size(), limit)), coverage};
  }
  void store(const std::shared_ptr<const void>& owner, const std::vector<Flip>& flips) {
    std::lock_guard<std::mutex> lock(mu_);
    if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
    entries_.push_back({owner, std::make_shared<const std::vector<Flip>>(flips)});
  }

 private:
  static constexpr std::size_t kEntries = 4;
  struct Entry {
    std::weak_ptr<const void> owner;
    std::shared_ptr<const std::vector<Flip>> flips;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

WholeRecordFlips& whole_record_flips() {
  static WholeRecordFlips memo;
  return memo;
}

}  // namespace

std::vector<OutcomeTransition> flips_over_events(const EventList& events) {
  return transitions(detect(events, nullptr), 0);
}

FlipsResult flips(std::string_view mem_dir, const base::Json& file, long long limit) {
  // The flips of the whole record depend on the parsed ledger alone: a
  // caller that asks again of an unchanged ledger gets them from the memo.
  const bool whole = file.is_null();
  std::shared_ptr<const void> owner;
  if (whole) {
    const ParsedLedger parsed = _parsed_ledger(ledger_path(mem_dir));
    owner = parsed.owner;
    if (std::optional<FlipsResult> known = whole_record_flips().find(owner, parsed.coverage, limit)) return *known;
  }
  LedgerQuery q;
  q.kind = base::Json::array({"test_run", "command"});
  q.file = file;
  q.limit = kRunsRead;
  const internal::FieldedQueryResult read = internal::query_with_fields(mem_dir, q);
  const std::vector<Flip> found = detect(read.result.events, &read.fields);
  if (whole && owner && owner == read.result.owner) whole_record_flips().store(owner, found);
  return {transitions(found, skipped(found.size(), limit)), read.result.coverage};
}

std::string render_flips(const std::vector<OutcomeTransition>& transitions, const LedgerCoverage& coverage) {
  if (transitions.empty()) {
    const base::Json cov = coverage.to_json();
    return "(no outcome transitions in captured activity " + value_text(member(cov, "observed_from")) + " → " +
           value_text(member(cov, "observed_to")) +
           " — capture may have gaps, so this is 'none seen', not 'none happened')";
  }
  std::vector<std::string> lines{std::string(kFlipsTitle)};
  for (const OutcomeTransition& t : transitions) {
    const auto& to = member(t, "to");
    std::string since = views::shown_time(member(t, "since"));
    if (!truthy(member(t, "since"))) since = "?";
    const bool broke = to.is_string() && to.get_ref<const std::string&>() == "fail";
    lines.push_back(std::string(views::ITEM) + "[" + views::shown_time(member(t, "at")) + "] " +
                    (broke ? "BROKE" : "FIXED") + ": `" + value_text(member(t, "cmd")) + "` (" +
                    value_text(member(t, "from")) + " → " + value_text(to) +
                    "; previous state since " + since + ")");
  }
  return base::join(lines, "\n");
}

}  // namespace tamberlow::event_journal
