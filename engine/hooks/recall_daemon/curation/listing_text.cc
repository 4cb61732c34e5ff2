// The two listings written as JSON text. Built as values, a listing of
// 100,000 entries copies every record for the reply and then writes each
// copy out. Here each current record's text and listing key are kept per
// entries log from call to call: the store's shared read hands out the
// very same records until an append, a use or a rewrite replaces some, so
// a call only writes the replaced ones, merges them into the kept order and
// copies text. The "list" reply shows a text too long for a reader cut
// (entry_vault/shown_text.h); "all", for tools outside, shows it whole.
#include "engine/base/json_text.h"
#include "engine/base/keyed_memos.h"
#include "engine/base/path_identity.h"
#include "engine/base/threads.h"
#include "engine/hooks/recall_daemon/curation/curation.h"
#include "engine/inhouse/_entry_vault/shown_text.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace tamberlow::recall_daemon {

namespace {

// A current record as a listing writes it.
struct Row {
  entry_vault::FrozenRecord record;  // held, so no later record takes its address
  std::string key;                   // listing_key
  // The record as a reply writes it; empty when the record is written from
  // a tagged copy instead (it holds a tag key itself, or is no object).
  std::string text;
  // Its text is too long to be shown whole to a reader.
  bool long_text = false;
};
using RowRef = std::shared_ptr<const Row>;

// One log's current records newest first: listing key descending, equal
// keys (entries saved within one second) the later in the log first.
struct SortedRows {
  std::shared_ptr<const entry_vault::FrozenLog> log;  // what the rows were made from
  std::vector<RowRef> rows;
};

// Fresh rows are written on several threads from this many on.
constexpr std::size_t PARALLEL_ROWS = 20000;
constexpr std::size_t PARALLEL_ROW_PARTS = 4;
// Logs whose rows are kept at most; keeping one more forgets them all.
constexpr std::size_t ROW_MEMO_CAP = 8;

bool has_tag_key(const Json& record) {
  return std::any_of(LISTING_TAG_KEYS.begin(), LISTING_TAG_KEYS.end(),
                     [&](std::string_view k) { return base::find(record, k) != nullptr; });
}

RowRef make_row(const entry_vault::FrozenRecord& record) {
  auto row = std::make_shared<Row>();
  row->record = record;
  row->key = listing_key(*record);
  if (record->is_object() && !has_tag_key(*record)) row->text = base::dump_spaced(*record, base::NonAscii::kKeep);
  row->long_text = entry_vault::cut_entry(*record).has_value();
  return row;
}

// Listing order: newer key first, then later in the log.
struct Placed {
  RowRef row;
  std::size_t at;  // position among the log's current records
};
bool comes_before(const Placed& a, const Placed& b) {
  return a.row->key != b.row->key ? a.row->key > b.row->key : a.at > b.at;
}

// What is kept of one log: its rows, and the channel each of its records
// names (the log whose records they are is held, so an unchanged address
// at a position is an unchanged record).
struct RowMemo {
  std::mutex mu;
  std::shared_ptr<const SortedRows> sorted;
  std::shared_ptr<const entry_vault::FrozenLog> channels_of;
  std::vector<std::uint32_t> channel_at;  // per record of `all`: 1 + its channel's index, 0 for none
  std::vector<std::string> channels;
  std::unordered_map<std::string, std::uint32_t> channel_index;
  Json channel_refs;
};

std::shared_ptr<RowMemo> row_memo(const std::string& jp) {
  static auto* memos = new base::KeyedMemos<RowMemo>(ROW_MEMO_CAP);
  return memos->of(base::file_key(jp));
}

// The rows of `log` ordered, reusing the rows of `old` whose record is still
// current. A record kept since the last call keeps its place relative to
// the other kept ones (the log's order of them is unchanged), so only the
// fresh rows are sorted and merged in.
std::shared_ptr<const SortedRows> sort_rows(const std::shared_ptr<const entry_vault::FrozenLog>& log,
                                            const SortedRows* old) {
  const entry_vault::FrozenRecords& current = log->current;
  std::unordered_map<const Json*, std::size_t> rank;  // record -> place in `old`
  if (old != nullptr) {
    rank.reserve(old->rows.size());
    for (std::size_t k = 0; k < old->rows.size(); ++k) rank.emplace(old->rows[k]->record.get(), k);
  }
  constexpr std::size_t kGone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> now_at(old != nullptr ? old->rows.size() : 0, kGone);  // old place -> position
  std::vector<std::size_t> fresh;  // positions of records without a row
  for (std::size_t i = 0; i < current.size(); ++i) {
    auto it = rank.find(current[i].get());
    if (it != rank.end()) {
      now_at[it->second] = i;
    } else {
      fresh.push_back(i);
    }
  }

  std::vector<Placed> made(fresh.size());
  auto write = [&](std::size_t from, std::size_t to) {
    for (std::size_t f = from; f < to; ++f) made[f] = {make_row(current[fresh[f]]), fresh[f]};
  };
  base::run_in_parts(fresh.size(), PARALLEL_ROWS, PARALLEL_ROW_PARTS, write);
  std::stable_sort(made.begin(), made.end(), comes_before);

  std::vector<Placed> kept;
  kept.reserve(current.size() - fresh.size());
  for (std::size_t k = 0; k < now_at.size(); ++k) {
    if (now_at[k] != kGone) kept.push_back({old->rows[k], now_at[k]});
  }
  // The kept order holds as long as the log kept the order of its records;
  // should it not, the kept rows are sorted again.
  if (std::adjacent_find(kept.begin(), kept.end(),
                         [](const Placed& a, const Placed& b) { return comes_before(b, a); }) != kept.end()) {
    std::sort(kept.begin(), kept.end(), comes_before);
  }

  auto out = std::make_shared<SortedRows>();
  out->log = log;
  out->rows.reserve(current.size());
  std::size_t a = 0, b = 0;
  while (a < kept.size() || b < made.size()) {
    const bool take_kept = b == made.size() || (a < kept.size() && comes_before(kept[a], made[b]));
    out->rows.push_back(std::move(take_kept ? kept[a++].row : made[b++].row));
  }
  return out;
}

std::shared_ptr<const SortedRows> sorted_rows(const std::string& dir) {
  const std::string jp = entry_vault::jsonl_path(dir);
  std::shared_ptr<const entry_vault::FrozenLog> log = entry_vault::load_entries_frozen(jp);
  std::shared_ptr<RowMemo> memo = row_memo(jp);
  std::lock_guard<std::mutex> hold(memo->mu);
  if (!memo->sorted || memo->sorted->log != log) memo->sorted = sort_rows(log, memo->sorted.get());
  return memo->sorted;
}

// The provenance channel a record names; null for none.
const std::string* channel_of(const Json& record) {
  const Json* prov = base::find(record, "provenance");
  if (prov == nullptr || !prov->is_object()) return nullptr;
  const Json* channel = base::find(*prov, "channel");
  if (channel == nullptr || !channel->is_string() || channel->get_ref<const std::string&>().empty()) return nullptr;
  return &channel->get_ref<const std::string&>();
}

// The channels of the log's records in order of first appearance, looking
// again only at the records that were replaced or added since the last call.
Json channel_refs_of(const std::string& dir) {
  const std::string jp = entry_vault::jsonl_path(dir);
  std::shared_ptr<const entry_vault::FrozenLog> log = entry_vault::load_entries_frozen(jp);
  std::shared_ptr<RowMemo> memo = row_memo(jp);
  std::lock_guard<std::mutex> hold(memo->mu);
  RowMemo& m = *memo;
  if (m.channels_of == log) return m.channel_refs;
  const entry_vault::FrozenRecords& all = log->all;
  const entry_vault::FrozenRecords* before = m.channels_of ? &m.channels_of->all : nullptr;
  std::vector<std::uint32_t> at(all.size(), 0);
  for (std::size_t p = 0; p < all.size(); ++p) {
    if (before != nullptr && p < before->size() && (*before)[p] == all[p]) {
      at[p] = m.channel_at[p];
      continue;
    }
    const std::string* channel = channel_of(*all[p]);
    if (channel == nullptr) continue;
    auto [it, added] = m.channel_index.try_emplace(*channel, static_cast<std::uint32_t>(m.channels.size()));
    if (added) m.channels.push_back(*channel);
    at[p] = it->second + 1;
  }
  Json refs = Json::array();
  std::vector<char> listed(m.channels.size(), 0);
  for (std::uint32_t c : at) {
    if (c == 0 || listed[c - 1] != 0) continue;
    listed[c - 1] = 1;
    refs.push_back(m.channels[c - 1]);
  }
  m.channels_of = log;
  m.channel_at = std::move(at);
  m.channel_refs = refs;
  return refs;
}

// One directory's rows with the tags a listing sets on each of them.
struct Part {
  std::shared_ptr<const SortedRows> sorted;
  Json tags;
  std::string tag_text;  // the tag members as written: "key": value, ...
};

Part part_of(const std::string& dir, Json tags) {
  for (const auto& [k, v] : tags.items()) {
    if (std::find(LISTING_TAG_KEYS.begin(), LISTING_TAG_KEYS.end(), k) == LISTING_TAG_KEYS.end()) {
      throw std::logic_error("a listing tag outside LISTING_TAG_KEYS: " + k);
    }
  }
  Part p{sorted_rows(dir), std::move(tags), ""};
  const std::string whole = base::dump_spaced(p.tags, base::NonAscii::kKeep);  // {"k": v, ...}
  p.tag_text = whole.substr(1, whole.size() - 2);
  return p;
}

// How a listing shows the texts of its entries.
enum class Texts { kWhole, kShown };

void append_row(std::string& out, const Row& row, const Part& part, Texts texts) {
  const bool cut = texts == Texts::kShown && row.long_text;
  if (row.text.empty() || cut) {
    // As the reply map has it: the tags added, then the text cut.
    Json copy = *row.record;
    for (const auto& [k, v] : part.tags.items()) copy[k] = v;
    if (cut) copy = *entry_vault::cut_entry(copy);
    out += base::dump_spaced(copy, base::NonAscii::kKeep);
    return;
  }
  // The tags go last, as an assignment to a key the record lacks puts them.
  out.append(row.text, 0, row.text.size() - 1);
  if (row.text.size() > 2 && !part.tag_text.empty()) out += ", ";
  out += part.tag_text;
  out.push_back('}');
}

// The parts' rows as one JSON list, newest first; equal keys keep the
// parts' order, then each part's own (the later in its log first).
std::string merged_text(const std::vector<Part>& parts, Texts texts) {
  std::size_t bytes = 2;
  for (const Part& p : parts) {
    for (const RowRef& r : p.sorted->rows) bytes += r->text.size() + p.tag_text.size() + 4;
  }
  std::string out;
  out.reserve(bytes);
  out.push_back('[');
  std::vector<std::size_t> next(parts.size(), 0);
  bool first = true;
  while (true) {
    std::size_t pick = parts.size();
    for (std::size_t p = 0; p < parts.size(); ++p) {
      if (next[p] == parts[p].sorted->rows.size()) continue;
      if (pick == parts.size() || parts[p].sorted->rows[next[p]]->key > parts[pick].sorted->rows[next[pick]]->key) {
        pick = p;
      }
    }
    if (pick == parts.size()) break;
    if (!first) out += ", ";
    first = false;
    append_row(out, *parts[pick].sorted->rows[next[pick]++], parts[pick], texts);
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string Curation::list_entries_text(const Json& ws, const std::string& root, const Json& scope,
                                        const Json& agent) {
  const std::string reader = corpus_._reader_ref(Json(root), ws, agent);
  std::vector<Part> parts;
  for (const entry_vault::Source& src : entry_vault::resolve_sources(root, reader)) {
    if (!scope_filter_selects(scope, src.scope)) continue;
    parts.push_back(part_of(src.dir, Json{{"_scope", src.scope}}));
  }
  return merged_text(parts, Texts::kShown);
}

std::string Curation::all_memory_text(const std::string& root) {
  std::vector<Part> parts;
  for (std::string_view ref : MEMORY_REFS) {
    parts.push_back(part_of(entry_vault::dir_for_ref(root, ref), Json{{"_source", ref}, {"_kind", ref}}));
  }
  return merged_text(parts, Texts::kWhole);
}

}  // namespace tamberlow::recall_daemon

namespace tamberlow::recall_daemon {

Json Curation::channel_refs(const std::string& root) {
  return channel_refs_of(entry_vault::project_memory_dir(root));
}

}  // namespace tamberlow::recall_daemon
