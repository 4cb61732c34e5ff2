// Timeline: when something happened. The project's memory entries and the
// recorded tool calls of the agent's channel on one time line, oldest first,
// optionally narrowed to a topic, a file and a start.
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/ledger_access.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/hooks/_event_journal/query.h"
#include "engine/hooks/_recall_ops/recall_ops.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <algorithm>
#include <deque>
#include <limits>

namespace tamberlow::recall_ops {

namespace {

using event_journal::FAILED_MARK;

// The part after the last "/" (all of it when there is none).
std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The time an entry sits at: `valid_from`, else `created_at`, else "".
std::string entry_time(const Json& e) {
  std::string t = field_text(e, "valid_from");
  return t.empty() ? field_text(e, "created_at") : t;
}

// Whether one of the entry's file references names the file: contains the
// file as given or in its stored form, or has the same base name.
class FileNeedle {
 public:
  FileNeedle(const std::string& file, const std::string& root) {
    wants_.push_back(base::lower(file));
    std::string stored = base::lower(event_journal::norm_path(file, event_journal::norm_roots(root)));
    if (stored != wants_[0]) wants_.push_back(std::move(stored));
    base_ = base::lower(base_name(file));
  }

  bool touches(const Json& e) const {
    const Json* files = base::find(e, "files");
    if (files == nullptr || !files->is_array()) return false;
    for (const Json& ref : *files) {
      const std::string r = base::lower(text_or_empty(ref));
      for (const std::string& w : wants_) {
        if (r.find(w) != std::string::npos) return true;
      }
      if (!base_.empty() && base_name(r) == base_) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> wants_;
  std::string base_;
};

// With a query, the entries kept by rank: max(2 x limit, 60), saturating.
std::size_t topic_keep(long long limit) {
  const long long twice = limit > std::numeric_limits<long long>::max() / 2 ? std::numeric_limits<long long>::max()
                                                                            : 2 * limit;
  return static_cast<std::size_t>(std::max(twice, TIMELINE_TOPIC_MIN));
}

// `entries` reordered by `score` (highest first, ties in their order) and
// cut to the first `keep`.
template <typename Score>
std::vector<Entry> best_first(std::span<const Entry> entries, std::size_t keep, Score&& score) {
  std::vector<std::pair<double, std::size_t>> order;
  order.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) order.emplace_back(score(*entries[i]), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Entry> out;
  for (std::size_t i = 0; i < order.size() && i < keep; ++i) out.push_back(entries[order[i].second]);
  return out;
}

// Where the rows shown start: the last `limit` of `n`; 0 keeps all, -k
// drops the first k.
std::size_t first_shown(std::size_t n, long long limit) {
  if (limit > 0) return static_cast<unsigned long long>(limit) >= n ? 0 : n - static_cast<std::size_t>(limit);
  if (limit == 0) return 0;
  if (limit == std::numeric_limits<long long>::min()) return n;
  return std::min(n, static_cast<std::size_t>(-limit));
}

struct Row {
  std::string time;
  const Json* item;
  bool memory;
};

}  // namespace

std::string _fmt_event(const Json& ev) {
  const Json* kind_v = base::find(ev, "ev");
  const std::string kind = kind_v != nullptr ? text_or_empty(*kind_v) : "";
  const Json* ok = base::find(ev, "ok");
  const std::string mark = ok != nullptr && ok->is_boolean() && !ok->get<bool>() ? std::string(FAILED_MARK) : "";
  // Whole, on the row's one line, and marked where the ledger may have cut
  // them.
  const std::string path = base::one_line(event_journal::recorded_path(field_text(ev, "path")));
  const std::string cmd = base::one_line(event_journal::recorded_cmd(field_text(ev, "cmd"), kind));
  if (kind == "file_edit") return "edited " + (path.empty() ? "?" : path) + mark;
  if (kind == "file_create") return "created " + (path.empty() ? "?" : path) + mark;
  if (kind == "test_run") return "ran tests: " + cmd + mark;
  if (kind == "command") return "$ " + cmd + mark;
  if (kind == "subagent") return "delegated: " + (cmd.empty() ? field_text(ev, "tool") : cmd) + mark;
  return (kind_v != nullptr ? base::value_text(*kind_v) : "None") + " " + (path.empty() ? cmd : path) + mark;
}

Json timeline(Engine& engine, const Json& ws, const std::string& root, const TimelineOptions& opts) {
  const std::string reader = engine._reader_ref(root, ws, opts.agent);
  const LoadedEntries loaded = engine._load_all(root, reader);
  const std::string query = text_or_empty(opts.query);
  const std::string file = text_or_empty(opts.file);
  const std::string since = text_or_empty(opts.since);

  // The entries narrowed by file and start; the loaded list itself (which
  // the engine serves from its caches) while nothing narrows it.
  std::vector<Entry> narrowed;
  bool is_loaded = true;
  if (!file.empty() || !since.empty()) {
    const std::optional<FileNeedle> needle = file.empty() ? std::nullopt : std::optional<FileNeedle>(FileNeedle(file, root));
    const std::string cutoff = base::cp_head(since, 19);
    for (const Entry& e : loaded.entries) {
      if (needle && !needle->touches(*e)) continue;
      if (!since.empty() && !(entry_time(*e) >= cutoff)) continue;
      narrowed.push_back(e);
    }
    is_loaded = false;
  }
  std::span<const Entry> entries = is_loaded ? loaded.entries : std::span<const Entry>(narrowed);

  // Topic: the entries closest to the query by rank alone, by embedding when
  // an embedder answers, else by shared words.
  std::vector<Entry> topical;
  if (!query.empty()) {
    const std::size_t keep = topic_keep(opts.limit);
    if (const Embedder embedder = engine._ensure_embedder()) {
      // The query as it is: no instruction in front of it.
      const std::optional<std::vector<Embedding>> qv = embedder({query});
      if (qv && !qv->empty() && !qv->front().empty()) {
        const LoadedEntries view = is_loaded ? loaded : LoadedEntries{entries, "", nullptr};
        const std::shared_ptr<const EntryVectors> vecs = engine._entry_vectors(embedder, view);
        const std::unordered_map<std::string, double> sem = engine._bulk_sims(qv->front(), view, *vecs);
        topical = best_first(entries, keep, [&](const Json& e) {
          auto it = sem.find(field_text(e, "id"));
          return it == sem.end() ? 0.0 : it->second;
        });
        entries = topical;
      }
    } else {
      scoring::TokenSets sets;
      const scoring::TokenSet q = sets.of(query);
      topical = best_first(entries, keep, [&](const Json& e) { return scoring::token_sim(q, sets.of(field_text(e, "text"))); });
      entries = topical;
    }
  }

  std::vector<Row> rows;
  rows.reserve(entries.size());
  for (const Entry& e : entries) rows.push_back({entry_time(*e), e.get(), true});

  event_journal::LedgerQuery lq;
  lq.kind = Json::array();
  for (std::string_view k : TIMELINE_EVENT_KINDS) lq.kind.push_back(std::string(k));
  lq.file = opts.file;
  lq.since = opts.since;
  lq.limit = opts.limit;
  event_journal::LedgerQueryResult events;
  std::string ledger_error;
  try {
    const std::string channel = entry_vault::scope_dir(root, ws.is_string() ? ws.get<std::string>() : "", "channel");
    events = event_journal::query(channel, lq);
  } catch (const event_journal::LedgerAccessError& e) {
    // The memories still serve; the block says beside them why the
    // recorded calls are missing, and the log says it once.
    event_journal::log_ledger_failure(root, e);
    ledger_error = e.what();
  }
  const std::string topic = base::lower(query);
  // The events as JSON records, as the rows show them.
  std::deque<Json> event_records;
  for (const event_journal::LedgerRecord* rec : events.events) {
    const Json& ev = event_records.emplace_back(rec->to_json());
    if (!topic.empty() && base::lower(field_text(ev, "cmd")).find(topic) == std::string::npos &&
        base::lower(field_text(ev, "path")).find(topic) == std::string::npos) {
      continue;
    }
    rows.push_back({field_text(ev, "at"), &ev, false});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.time < b.time; });

  const base::DateTime now = scoring::_now_dt();
  std::vector<std::string> lines;
  lines.push_back(query.empty() ? std::string("## Timeline") : "## Timeline \u2014 " + echoed(query));
  if (!ledger_error.empty()) lines.push_back("(recorded tool calls not shown: " + ledger_error + ")");
  const std::size_t start = first_shown(rows.size(), opts.limit);
  for (std::size_t i = start; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (row.memory) {
      std::string line = scoring::fmt_retrieval_entry(*row.item, now);
      const Json* prov = base::find(*row.item, "provenance");
      const std::string commit = prov != nullptr && prov->is_object() ? field_text(*prov, "commit") : "";
      if (!commit.empty()) line += " (commit " + commit + ")";
      lines.push_back(std::move(line));
    } else {
      lines.push_back("\u00b7 [" + base::cp_head(field_text(*row.item, "at"), 10) + "] " + _fmt_event(*row.item));
    }
  }
  if (start == rows.size()) lines.push_back(ledger_error.empty() ? "(no matching events)" : "(no matching memories)");

  Json reply = Json::object();
  reply["block"] = base::join(lines, "\n");
  reply["n"] = rows.size() - start;
  if (!ledger_error.empty()) reply[std::string(LEDGER_ERROR_KEY)] = ledger_error;
  return reply;
}

}  // namespace tamberlow::recall_ops
