// Recap: what changed in memory since a point in time, for an agent that
// returns to a project: the entries created since then that still hold, and
// the versions retired since then, each with the one that replaced it.
#include "engine/base/keyed_memos.h"
#include "engine/base/path_identity.h"
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/hooks/_recall_ops/recall_ops.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/shown_text.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace tamberlow::recall_ops {

namespace {

// The cutoff of a recap as ISO-8601 text: a count of days, hours or weeks
// back from now, else the start as given (its first 19 characters), else 7
// days back.
std::string recap_cutoff(const Json& since, const base::DateTime& now) {
  static const base::Regex kCount(R"(^(\d+)\s*([dhw])$)");
  const std::string given = text_or_empty(since);
  const std::string spec = base::lower(base::strip(given));
  if (std::optional<base::Match> m = kCount.full_match(spec)) {
    // Digits of any script; a count past the integer range reads as one no
    // date can be that far back from, so the date arithmetic refuses it
    // rather than wrapping round.
    const std::optional<long long> n = base::parse_int(m->str(1));
    const double count = n ? static_cast<double>(*n) : std::numeric_limits<double>::infinity();
    const std::string unit = m->str(2);
    const double days = unit == "h" ? count / 24.0 : unit == "w" ? count * 7 : count;
    return scoring::_iso_days_ago(now, days);
  }
  std::string cutoff = base::cp_head(given, 19);
  if (cutoff.empty()) cutoff = scoring::_iso_days_ago(now, RECAP_DEFAULT_DAYS);
  return cutoff;
}

// A record a recap may list: a current one under its creation time, a
// retired one under the end of its validity (both as field_text gives them),
// with the last record of its log that supersedes its id.
struct Listed {
  std::string_view at;
  const Json* record;
  const Json* successor;  // null when none in its directory
};

// Newest first, equal times in log order. Records are appended as they are
// made, so a log's items mostly come oldest first already: then the runs of
// equal times only need putting in the opposite order.
void sort_newest_first(std::vector<Listed>& items) {
  auto older = [](const Listed& a, const Listed& b) { return a.at < b.at; };
  if (!std::is_sorted(items.begin(), items.end(), older)) {
    std::stable_sort(items.begin(), items.end(), [](const Listed& a, const Listed& b) { return a.at > b.at; });
    return;
  }
  std::vector<Listed> out;
  out.reserve(items.size());
  for (auto end = items.end(); end != items.begin();) {
    const auto start = std::lower_bound(items.begin(), end, *(end - 1), older);
    out.insert(out.end(), start, end);
    end = start;
  }
  items = std::move(out);
}

// The fields of a record a recap reads.
struct RecapFields {
  std::string_view created_at, valid_to, id, supersedes;
  bool spared = false;  // some field is no text: its text is in the lists' `spare`
};

// One read of an entries log as a recap lists it, sorted once per read: a
// recap then finds the end of its window by bisection and reads only the
// records it shows. The read is held, since the lists point into its
// records.
struct RecapLists {
  std::shared_ptr<const entry_vault::FrozenLog> log;
  std::vector<RecapFields> fields;  // per record of `log->all`
  std::vector<Listed> current;      // records without `valid_to`, newest first
  std::vector<Listed> retired;      // records with `valid_to`, newest first
  std::deque<std::string> spare;    // the texts of fields whose value is no text

  // The first of `items` older than `cutoff`: those before it are in the
  // window.
  static std::size_t in_window(const std::vector<Listed>& items, std::string_view cutoff) {
    return static_cast<std::size_t>(
        std::partition_point(items.begin(), items.end(), [&](const Listed& l) { return l.at >= cutoff; }) -
        items.begin());
  }
};

// The fields found in one walk over the record's members: a look-up per
// field walks them again, and one for a field most records lack
// (`valid_to`, `supersedes`) walks them all.
RecapFields recap_fields(const Json& r, std::deque<std::string>& spare) {
  RecapFields f;
  if (!r.is_object()) return f;
  static constexpr std::string_view kKeys[4] = {"created_at", "valid_to", "id", "supersedes"};
  const Json* found[4] = {};
  for (const auto& [k, v] : r.get_ref<const Json::object_t&>()) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (found[i] == nullptr && std::string_view(k) == kKeys[i]) found[i] = &v;
    }
  }
  // field_text without a copy when the value is text or false (`null`
  // mostly); any other value's text is kept in `spare`.
  auto text = [&](const Json* v) -> std::string_view {
    if (v == nullptr || !base::truthy(*v)) return {};
    if (v->is_string()) return v->get_ref<const std::string&>();
    f.spared = true;
    return spare.emplace_back(text_or_empty(*v));
  };
  f.created_at = text(found[0]);
  f.valid_to = text(found[1]);
  f.id = text(found[2]);
  f.supersedes = text(found[3]);
  return f;
}

// The lists of `log`. The fields of a record that `old` read at the same
// place are taken from it: the memo hands out the very same record until it
// changes, and `old` holds its read, so the address is no later record's.
std::shared_ptr<const RecapLists> make_lists(std::shared_ptr<const entry_vault::FrozenLog> log, const RecapLists* old) {
  auto out = std::make_shared<RecapLists>();
  const entry_vault::FrozenRecords& records = log->all;
  out->fields.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const bool kept =
        old != nullptr && i < old->log->all.size() && old->log->all[i] == records[i] && !old->fields[i].spared;
    out->fields.push_back(kept ? old->fields[i] : recap_fields(*records[i], out->spare));
  }
  // Superseded id -> the last record of this log that names it.
  std::unordered_map<std::string_view, const Json*> successor;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!out->fields[i].supersedes.empty()) successor.insert_or_assign(out->fields[i].supersedes, records[i].get());
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    const RecapFields& f = out->fields[i];
    if (f.valid_to.empty()) {
      out->current.push_back({f.created_at, records[i].get(), nullptr});
    } else {
      auto it = successor.find(f.id);
      out->retired.push_back({f.valid_to, records[i].get(), it == successor.end() ? nullptr : it->second});
    }
  }
  sort_newest_first(out->current);
  sort_newest_first(out->retired);
  out->log = std::move(log);
  return out;
}

// The lists of the log at `jp` as it is now, kept from call to call: the
// store's memo hands out the very same read until the log or its uses
// change, and only then are the lists made again.
struct ListsMemo {
  std::mutex mu;
  std::shared_ptr<const RecapLists> lists;
};

// Logs whose lists are kept at most; keeping one more forgets them all.
constexpr std::size_t kListsMemoCap = 8;

std::shared_ptr<const RecapLists> recap_lists(const std::string& jp) {
  static auto* memos = new base::KeyedMemos<ListsMemo>(kListsMemoCap);  // never destroyed: threads may outlive exit
  std::shared_ptr<ListsMemo> memo = memos->of(base::file_key(jp));
  std::lock_guard<std::mutex> hold(memo->mu);
  std::shared_ptr<const entry_vault::FrozenLog> log = entry_vault::load_entries_frozen(jp);
  // The kept lists hold their read, so no other read can have its address.
  if (!memo->lists || memo->lists->log != log) memo->lists = make_lists(std::move(log), memo->lists.get());
  return memo->lists;
}

}  // namespace

Json recap(Engine& engine, const Json& ws, const std::string& root, const RecapOptions& opts) {
  const base::DateTime now = scoring::_now_dt();
  const std::string cutoff = recap_cutoff(opts.since, now);
  const std::string reader = engine._reader_ref(root, ws, opts.agent);

  // Of each visible log, the items in the window are counted and only the
  // first few of each are kept: the ones shown are among those. Taken in
  // the order the logs are read and sorted stably, they come newest first
  // and equal times in the order read.
  std::vector<std::shared_ptr<const RecapLists>> logs;  // held for the call: the items point into them
  std::size_t fresh = 0, retired = 0;
  std::vector<Listed> fresh_shown, retired_shown;
  auto take = [&](const std::vector<Listed>& items, std::size_t& count, std::vector<Listed>& head, std::size_t shown) {
    const std::size_t n = RecapLists::in_window(items, cutoff);
    count += n;
    head.insert(head.end(), items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(n, shown)));
  };
  for (const entry_vault::Source& src : entry_vault::resolve_sources(root, reader)) {
    const RecapLists& lists = *logs.emplace_back(recap_lists(entry_vault::jsonl_path(src.dir)));
    take(lists.current, fresh, fresh_shown, RECAP_NEW_MAX);
    take(lists.retired, retired, retired_shown, RECAP_RETIRED_MAX);
  }
  sort_newest_first(fresh_shown);
  sort_newest_first(retired_shown);
  fresh_shown.resize(std::min(fresh_shown.size(), RECAP_NEW_MAX));
  retired_shown.resize(std::min(retired_shown.size(), RECAP_RETIRED_MAX));

  std::vector<std::string> lines;
  lines.push_back("## Memory recap since " + base::cp_head(cutoff, 10));
  if (fresh > 0) {
    lines.push_back("### New (" + std::to_string(fresh) + ")");
    for (const Listed& item : fresh_shown) lines.push_back(scoring::fmt_retrieval_entry(*item.record, now));
    if (fresh > RECAP_NEW_MAX) {
      lines.push_back("\u2026 and " + std::to_string(fresh - RECAP_NEW_MAX) + " more (use search)");
    }
  }
  if (retired > 0) {
    lines.push_back("### Updated or retired (" + std::to_string(retired) + ")");
    for (const Listed& item : retired_shown) {
      std::string line = "\u25b8 " + entry_vault::shown_text(*item.record);
      if (item.successor) {
        line += "\n  \u2192 now: " + entry_vault::shown_text(*item.successor) + " [m:" +
                field_text(*item.successor, "id") + "]";
      }
      lines.push_back(std::move(line));
    }
  }
  if (fresh == 0 && retired == 0) lines.push_back("(no memory changes in this window)");

  Json reply = Json::object();
  reply["block"] = base::join(lines, "\n");
  reply["new"] = fresh;
  reply["retired"] = retired;
  return reply;
}

}  // namespace tamberlow::recall_ops
