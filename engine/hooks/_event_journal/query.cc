/*
 * Selects events from the parsed ledger of a memory directory by kind, file, time and outcome, and
 * returns them in ledger order with the ledger's coverage and owner. query_with_fields picks the
 * full or the durable list of the snapshot, passes its events through an EventFilter prepared once
 * per query, and applies the limit to what was kept. Events and their prepared fields sit in two
 * vectors matched by index, so whatever is added, reversed or erased in one must be in the other
 * too. query hands out the events without the fields.
 */
#include "engine/hooks/_event_journal/query.h"

#include "engine/base/text.h"
#include "engine/hooks/_event_journal/host_values.h"
#include "engine/hooks/_event_journal/ledger_store.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/hooks/_event_journal/record.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tamberlow::event_journal {

namespace {

// Length of a stored "at" (YYYY-MM-DDTHH:MM:SS); `since` is cut to it.
constexpr std::size_t kAtChars = 19;

using internal::Presence;
using internal::RecordFields;

// The filters of one query, prepared once and applied per event.
class EventFilter {
 public:
  // A filter that is not set leaves its by_ flag false and lets everything pass. "ok" is tested
  // for null instead of truthiness, because false is a value to filter by.
  EventFilter(std::string_view mem_dir, const LedgerQuery& q) {
    if (truthy(q.kind)) {
      by_kind_ = true;
      if (q.kind.is_array()) {
        for (const base::Json& k : q.kind) kinds_.push_back(k);
      } else {
        kinds_.push_back(q.kind);
      }
      for (const base::Json& k : kinds_) {
        if (k.is_string()) kind_texts_.push_back(k.get<std::string>());
        // A null in the list selects events that have no "ev" at all.
        kind_null_ = kind_null_ || k.is_null();
      }
    }
    if (truthy(q.file)) {
      by_file_ = true;
      const std::string raw = as_text(q.file);
      const NormRoots roots = norm_roots(root_for_mem_dir(mem_dir).value_or(""));
      // The ledger may hold the path as given or in stored form, so each form is searched for.
      // With root /home/user/proj, "/home/user/proj/src/A.py" gives "/home/user/proj/src/a.py" and
      // "./src/a.py"; the third form repeats the second and is dropped.
      for (const std::string& form : {raw, norm_path(raw, roots), norm_text(raw, roots)}) {
        std::string f = base::lower(form);
        if (std::find(frags_.begin(), frags_.end(), f) == frags_.end()) frags_.push_back(std::move(f));
      }
      const std::string lowered = base::lower(raw);
      const std::size_t slash = lowered.rfind('/');
      // Empty when the filter ends in "/"; _path_matches ignores an empty base.
      base_ = slash == std::string::npos ? lowered : lowered.substr(slash + 1);
    }
    if (truthy(q.since)) {
      by_since_ = true;
      // Without the cut, a value with fractions of a second would sort after the stored time of
      // the same second and lose its events. A shorter value, such as a bare day, sorts before the
      // times of that day.
      cutoff_ = base::cp_head(as_text(q.since), kAtChars);
    }
    if (!q.ok.is_null()) {
      by_ok_ = true;
      // Only the same boolean matches: an outcome not yet known never does,
      // and a filter value that is not a boolean keeps nothing.
      want_ok_ = q.ok.is_boolean() ? (q.ok.get<bool>() ? 1 : 0) : -2;
    }
    drop_refused_ = q.drop_refused;
  }

  // The cheap tests first; all of them must hold.
  bool keep(const LedgerRecord& e, const RecordFields& f) const {
    if (by_kind_ && !kind_matches(e, f)) return false;
    // Text order equals time order for this fixed-width form. An event with an empty time sorts
    // first and is dropped.
    if (by_since_ && f.at < cutoff_) return false;
    if (by_ok_ && f.ok != want_ok_) return false;
    // Drops only a known refusal; an outcome not yet known stays.
    if (drop_refused_ && f.ok == 0) return false;
    if (by_file_ && !file_matches(f)) return false;
    return true;
  }

 private:
  bool kind_matches(const LedgerRecord& e, const RecordFields& f) const {
    switch (f.ev_is) {
      case Presence::kText:
        return std::find(kind_texts_.begin(), kind_texts_.end(), f.ev) != kind_texts_.end();
      case Presence::kMissing:
        return kind_null_;
      case Presence::kOther:
        break;
    }
    // Reached only when "ev" is present but not text, so the common cases avoid building a JSON
    // value.
    const base::Json ev = e.get("ev").to_json();
    return std::any_of(kinds_.begin(), kinds_.end(), [&](const base::Json& k) { return k == ev; });
  }

  // The path is matched by whole segments and the symbol by equality, but the command by plain
  // substring: "a.py" is also found in "pytest data.py".
  bool file_matches(const RecordFields& f) const {
    for (const std::string& frag : frags_) {
      if (_path_matches(f.lower_path, frag, base_) || f.lower_cmd.find(frag) != std::string_view::npos ||
          f.lower_symbol == frag) {
        return true;
      }
    }
    return false;
  }

  bool by_kind_ = false;
  std::vector<base::Json> kinds_;
  std::vector<std::string> kind_texts_;
  bool kind_null_ = false;
  bool by_file_ = false;
  std::vector<std::string> frags_;
  std::string base_;
  bool by_since_ = false;
  std::string cutoff_;
  bool by_ok_ = false;
  int want_ok_ = -2;
  bool drop_refused_ = false;
};

}  // namespace

// True when `base` is a whole segment anywhere in the path, even if the folders differ: "lib/a.py"
// matches a filter for "src/a.py" through "a.py". Otherwise `frag` must be the path, one segment,
// or a tail that starts after a "/", so "a.py" does not match "src/data.py".
bool _path_matches(std::string_view path, std::string_view frag, std::string_view base) {
  if (path.empty()) return false;
  bool base_is_segment = false;
  bool frag_is_segment = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    base_is_segment = base_is_segment || (!base.empty() && seg == base);
    frag_is_segment = frag_is_segment || seg == frag;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (base_is_segment) return true;
  if (frag == path || frag_is_segment) return true;
  // The strict size test also keeps the index of the character before the tail from going below
  // zero.
  return path.size() > frag.size() && path.ends_with(frag) && path[path.size() - frag.size() - 1] == '/';
}

namespace internal {

FieldedQueryResult query_with_fields(std::string_view mem_dir, const LedgerQuery& q) {
  const ParsedLedger parsed = _parsed_ledger(ledger_path(mem_dir));
  FieldedQueryResult res;
  LedgerQueryResult& out = res.result;
  std::vector<const RecordFields*>& kept = res.fields;
  out.coverage = parsed.coverage;
  out.owner = parsed.owner;
  // Coverage and owner are already filled in, so an empty ledger still reports them.
  if (parsed.coverage.n == 0) return res;

  const internal::Snapshot& snap = internal::snapshot_of(parsed);
  const EventList& source = q.drop_scaffold ? snap.durable_list() : snap.all;
  // Must follow the same choice as `source`, since index i has to mean one event in both.
  const std::vector<const RecordFields*>& fields = q.drop_scaffold ? snap.durable_field_list() : snap.all_fields;
  EventFilter filter(mem_dir, q);
  if (q.limit > 0) {
    // The last N kept are found walking back from the end, so a short limit
    // over a long ledger looks at only the events it needs.
    const auto want = static_cast<std::size_t>(q.limit);
    for (std::size_t i = source.size(); i-- > 0 && out.events.size() < want;) {
      if (filter.keep(*source[i], *fields[i])) {
        out.events.push_back(source[i]);
        kept.push_back(fields[i]);
      }
    }
    // Collected newest first, so both lists are turned back into ledger order.
    std::reverse(out.events.begin(), out.events.end());
    std::reverse(kept.begin(), kept.end());
    return res;
  }
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (filter.keep(*source[i], *fields[i])) {
      out.events.push_back(source[i]);
      kept.push_back(fields[i]);
    }
  }
  // A negative limit skips that many of the oldest kept events: of 5 kept, -2 leaves the last 3
  // and -9 leaves none. Comparing before negating means the smallest possible value is never
  // negated, which would overflow. Zero keeps them all.
  if (q.limit < 0) {
    const auto size = static_cast<long long>(out.events.size());
    const auto skip = static_cast<std::ptrdiff_t>(q.limit <= -size ? size : -q.limit);
    out.events.erase(out.events.begin(), out.events.begin() + skip);
    kept.erase(kept.begin(), kept.begin() + skip);
  }
  return res;
}

FieldedQueryResult whole_record(std::string_view mem_dir) {
  LedgerQuery q;
  q.limit = WHOLE_RECORD_EVENTS;
  // Reads the full list, scaffold events included, not the durable one.
  q.drop_scaffold = false;
  return query_with_fields(mem_dir, q);
}

}  // namespace internal

LedgerQueryResult query(std::string_view mem_dir, const LedgerQuery& q) {
  return std::move(internal::query_with_fields(mem_dir, q).result);
}

}  // namespace tamberlow::event_journal
