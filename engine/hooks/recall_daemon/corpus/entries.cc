// Entry loading: the current entries of the memory directories a reader
// sees, cached per directory while the store's identity of its entries log
// is unchanged, with the facts ranking reads worked out once per load.
#include "engine/base/folder_pin.h"
#include "engine/base/path_identity.h"
#include "engine/base/text.h"
#include "engine/base/threads.h"
#include "engine/hooks/recall_daemon/corpus/corpus.h"
#include "engine/hooks/recall_daemon/corpus/corpus_limits.h"
#include "engine/hooks/recall_daemon/corpus/entries_read_seam.h"
#include "engine/hooks/recall_daemon/corpus/entry_dir_finder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace tamberlow::recall_daemon {

namespace {

const Json* truthy_at(const Json& e, std::string_view key) {
  const Json* v = base::find(e, key);
  return v != nullptr && base::truthy(*v) ? v : nullptr;
}

// `v` and what it holds without spare room: the slot keeps its records while
// the log is unchanged, and a parse grows every object and array by
// doubling. Members and items are moved, not copied.
void compact(Json& v) {
  if (v.is_object()) {
    Json::object_t& obj = v.get_ref<Json::object_t&>();
    for (auto& member : obj) compact(member.second);
    if (obj.capacity() == obj.size()) return;
    Json::object_t packed;
    packed.reserve(obj.size());
    for (auto& member : obj) packed.emplace_back(member.first, std::move(member.second));
    obj.swap(packed);
  } else if (v.is_array()) {
    Json::array_t& items = v.get_ref<Json::array_t&>();
    for (Json& item : items) compact(item);
    items.shrink_to_fit();
  }
}

// The uses part of an identity may differ while the log part is the same.
bool same_log(const entry_vault::FileIdent& a, const entry_vault::FileIdent& b) {
  return a.log_dev == b.log_dev && a.log_ino == b.log_ino && a.log_size == b.log_size &&
         a.log_mtime_ns == b.log_mtime_ns && a.log_ctime_ns == b.log_ctime_ns && a.log_mark == b.log_mark;
}

// The uses file may only have been appended to (or created) since `old`;
// load_entry_uses_since tells for sure.
bool uses_only_grew(const entry_vault::FileIdent& old, const entry_vault::FileIdent& now) {
  if (now.uses_size < 0) return false;
  if (old.uses_size < 0) return true;
  return old.uses_dev == now.uses_dev && old.uses_ino == now.uses_ino && now.uses_size >= old.uses_size;
}

// The key of one load of the directory known as `key` (base::folder_key)
// as its files stood at `ident`.
std::string flight_key(const std::string& key, const entry_vault::FileIdent& ident) {
  return fmt::format("{}\n{} {} {} {} {} {} {} {} {} {} {} {}", key, ident.log_dev, ident.log_ino, ident.log_size,
                     ident.log_mtime_ns, ident.log_ctime_ns, ident.log_mark, ident.uses_dev, ident.uses_ino,
                     ident.uses_size, ident.uses_mtime_ns, ident.uses_ctime_ns, ident.uses_mark);
}

// Runs `job` on a thread of its own, joined when this goes: work a load
// can do beside the parse of a log, for the request that waits on both.
// Nothing when there is no job, or no thread to be had (the work is then
// done when it is asked for). The job must not throw.
class ReadAhead {
 public:
  explicit ReadAhead(std::function<void()> job) {
    if (!job) return;
    try {
      // In the folders the caller holds: what it reads ahead is what the
      // caller goes on to read.
      thread_ = std::thread([pins = base::pins_to_lend(), job = std::move(job)] {
        const base::LentPins in_folders(pins);
        job();
      });
    } catch (const std::system_error&) {
    }
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Calls `fn`; a failure is left to the caller that needs what it reads,
// which reads it again and reports it.
template <typename Fn>
void quietly(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception&) {
  }
}

// A copy of a tagged entry with new use counts, its keys in the order a
// fresh load gives them: the store's keys, then the tags.
Entry with_uses(const Json& tagged, const entry_vault::EntryUses& uses) {
  auto e = std::make_shared<Json>(tagged);
  Json scope = (*e)["_scope"];
  Json dir = (*e)["_dir"];
  e->erase("_scope");
  e->erase("_dir");
  entry_vault::apply_entry_uses(*e, uses);
  (*e)["_scope"] = std::move(scope);
  (*e)["_dir"] = std::move(dir);
  return e;
}

}  // namespace

// --- Facts ---------------------------------------------------------------------------

double stamp_epoch(const std::string& stamp) {
  std::optional<base::DateTime> t = scoring::_parse_ts(std::string_view(stamp));
  // A time without offset is taken as UTC: its micros as written are the instant.
  return t ? t->unix_seconds() : std::numeric_limits<double>::quiet_NaN();
}

std::string file_name_lower(std::string_view ref) {
  const std::size_t cut = ref.find_last_of("/\\");
  return base::lower(cut == std::string_view::npos ? ref : ref.substr(cut + 1));
}

EntryFacts entry_facts(const Json& e, const std::function<double(const std::string&)>& epoch_of) {
  EntryFacts f;
  if (const Json* id = base::find(e, "id"); id != nullptr && id->is_string()) {
    f.has_id = true;
    f.id = id->get_ref<const std::string&>();
  }
  if (const Json* sal = base::find(e, "salience"); sal != nullptr) {
    if (!base::truthy(*sal)) {
      f.salience = 0.0;
    } else if (std::optional<double> v = base::to_real(*sal)) {
      f.salience = *v;
    } else {
      f.salience_bad = true;
    }
  }
  if (const Json* type = base::find(e, "type"); type != nullptr && type->is_string()) {
    f.prior = scoring::lookup(scoring::kTypePrior, type->get_ref<const std::string&>()).value_or(0.5);
  }
  f.pinned = truthy_at(e, "pinned") != nullptr;
  const Json* stamp = truthy_at(e, "valid_from");
  if (stamp == nullptr) stamp = truthy_at(e, "created_at");
  if (stamp != nullptr && stamp->is_string()) f.stamp = stamp->get_ref<const std::string&>();
  f.epoch = f.stamp.empty() ? std::numeric_limits<double>::quiet_NaN() : epoch_of(std::string(f.stamp));
  if (const Json* text = base::find(e, "text"); text != nullptr && text->is_string()) {
    const std::string& t = text->get_ref<const std::string&>();
    std::string lowered = base::lower(t);
    if (lowered == t) {
      f.text_lower = t;
    } else {
      f.lowered = std::make_unique<const std::string>(std::move(lowered));
      f.text_lower = *f.lowered;
    }
  }
  if (const Json* files = base::find(e, "files"); files != nullptr && files->is_array()) {
    for (const Json& ref : *files) {
      if (ref.is_string()) f.file_names.push_back(file_name_lower(ref.get_ref<const std::string&>()));
    }
  }
  return f;
}

std::string salience_error(const Json& e) {
  const Json* sal = base::find(e, "salience");
  return "salience is not a number: " + (sal == nullptr ? std::string() : base::value_text(*sal));
}

EntryFacts Corpus::facts_of(const Json& e) {
  return entry_facts(e, [this](const std::string& stamp) {
    std::optional<double> hit = _ts_epochs.with([&](auto& m) -> std::optional<double> {
      auto it = m.find(stamp);
      return it == m.end() ? std::nullopt : std::optional<double>(it->second);
    });
    if (hit) return *hit;
    const double epoch = stamp_epoch(stamp);
    _ts_epochs.with([&](auto& m) {
      if (m.size() >= TS_EPOCHS_CAP) m.clear();
      m[stamp] = epoch;
    });
    return epoch;
  });
}

LoadedEntries LoadedEntries::subset(const std::vector<std::size_t>& keep_idx) const {
  LoadedEntries out;
  out.entries.reserve(keep_idx.size());
  out.facts.reserve(keep_idx.size());
  out.from.reserve(keep_idx.size());
  for (std::size_t i : keep_idx) {
    out.entries.push_back(entries[i]);
    out.facts.push_back(facts[i]);
    out.from.push_back(from[i]);
  }
  out.core = core;
  out.keep = keep;
  return out;
}

std::vector<std::size_t> LoadedEntries::pinned_positions() const {
  std::vector<std::size_t> out;
  if (!segments.empty()) {
    for (const Segment& seg : segments) {
      for (const std::uint32_t at : seg.index->pinned) out.push_back(seg.begin + at);
    }
    return out;
  }
  for (std::size_t i = 0; i < facts.size(); ++i) {
    if (facts[i]->pinned) out.push_back(i);
  }
  return out;
}

namespace {

// A lexicon as it is gathered: each word's positions in a list of its own.
struct WordLists {
  std::vector<std::string> words;
  std::vector<std::vector<std::uint32_t>> postings;
};

bool word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '/'; }
bool small_letter(char c) { return c >= 'a' && c <= 'z'; }
bool capital(char c) { return c >= 'A' && c <= 'Z'; }

// Words of three letters that no word is a form of and nearly every text
// holds: kept, they would take the most room in the lexicon for nothing.
bool common_short_word(std::string_view w) {
  static constexpr std::string_view kCommon[] = {"the", "and", "but", "for", "nor", "are", "was", "you",
                                                 "its", "has", "had", "did", "who", "how", "why", "not"};
  return std::find(std::begin(kCommon), std::end(kCommon), w) != std::end(kCommon);
}

// The words of entries [begin, end), by their positions there:
// `each_word(i, add)` calls add(word) for every word of entry i, each a
// view that outlives the call.
template <typename EachWord>
WordLists words_of(std::size_t begin, std::size_t end, const EachWord& each_word) {
  WordLists lex;
  std::unordered_map<std::string_view, std::size_t> at;
  for (std::size_t i = begin; i < end; ++i) {
    each_word(i, [&](std::string_view w) {
      auto [it, fresh] = at.emplace(w, lex.words.size());
      if (fresh) {
        lex.words.emplace_back(w);
        lex.postings.emplace_back();
      }
      std::vector<std::uint32_t>& post = lex.postings[it->second];
      if (post.empty() || post.back() != i) post.push_back(static_cast<std::uint32_t>(i));
    });
  }
  return lex;
}

// The words of consecutive runs of entries, in run order, as one: the
// words in order of first appearance and each word's positions ascending,
// as one pass over all the entries gives them.
WordLists joined(std::vector<WordLists>& runs) {
  if (runs.size() == 1) return std::move(runs.front());
  WordLists lex;
  std::unordered_map<std::string_view, std::size_t> at;  // views the runs' words
  for (WordLists& run : runs) {
    for (std::size_t w = 0; w < run.words.size(); ++w) {
      auto [it, fresh] = at.emplace(run.words[w], lex.words.size());
      if (fresh) {
        lex.words.push_back(run.words[w]);
        lex.postings.push_back(std::move(run.postings[w]));
      } else {
        std::vector<std::uint32_t>& post = lex.postings[it->second];
        post.insert(post.end(), run.postings[w].begin(), run.postings[w].end());
      }
    }
  }
  return lex;
}

// The words of `n` entries gathered on `parts` threads, each over a run of
// them: `run_words(begin, end)` gives a run's WordLists. A run's entries all
// come after the runs before it, so the runs' words and positions join in
// order.
template <typename RunWords>
WordLists gathered(std::size_t n, std::size_t parts, const RunWords& run_words) {
  const std::size_t runs = std::max<std::size_t>(1, std::min(parts, n));
  std::vector<WordLists> got(runs);
  std::vector<std::function<void()>> steps;
  for (std::size_t r = 0; r < runs; ++r) {
    steps.emplace_back([&, r] { got[r] = run_words(n * r / runs, n * (r + 1) / runs); });
  }
  if (runs == 1) {
    steps.front()();
  } else {
    base::run_together(steps);
  }
  return joined(got);
}

}  // namespace

std::vector<std::string> camel_names(std::string_view text) {
  auto name_char = [](char c) { return word_char(c) || capital(c); };
  std::vector<std::string> out;
  for (std::size_t k = 0; k < text.size();) {
    while (k < text.size() && !name_char(text[k])) ++k;
    const std::size_t b = k;
    while (k < text.size() && name_char(text[k])) ++k;
    std::string name;
    bool camel = false;
    for (std::size_t i = b; i < k; ++i) {
      const char c = text[i];
      if (capital(c) && i > b) {
        const char before = text[i - 1];
        const bool after_small = small_letter(before) || (before >= '0' && before <= '9');
        // "HTTPServer": the "S" before "er" begins a part; "URLs" is one.
        const bool ends_capitals = capital(before) && i + 2 < k && small_letter(text[i + 1]) && small_letter(text[i + 2]);
        if (after_small || ends_capitals) {
          name += '_';
          camel = true;
        }
      }
      name += capital(c) ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (camel) out.push_back(std::move(name));
  }
  return out;
}

bool Lexicon::keeps(std::string_view run) {
  if (run.size() >= 4) return true;
  return run.size() == 3 && std::all_of(run.begin(), run.end(), small_letter) && !common_short_word(run);
}

Lexicon Lexicon::of(const std::vector<EntryFacts>& facts, std::size_t parts) {
  WordLists lists = gathered(facts.size(), parts, [&](std::size_t begin, std::size_t end) {
    return words_of(begin, end, [&](std::size_t i, const auto& add) {
      const std::string_view t = facts[i].text_lower;
      std::size_t k = 0;
      while (k < t.size()) {
        while (k < t.size() && !word_char(t[k])) ++k;
        const std::size_t b = k;
        while (k < t.size() && word_char(t[k])) ++k;
        if (keeps(t.substr(b, k - b))) add(t.substr(b, k - b));
      }
    });
  });
  return encoded(std::move(lists.words), lists.postings);
}

Lexicon Lexicon::names_of(std::span<const Entry> records, const std::vector<EntryFacts>& facts, std::size_t parts) {
  WordLists lists = gathered(facts.size(), parts, [&](std::size_t begin, std::size_t end) {
    std::deque<std::string> names;  // what the run's words view
    return words_of(begin, end, [&](std::size_t i, const auto& add) {
      // A text the same lower-cased has no capital.
      if (facts[i].lowered == nullptr) return;
      const Json* text = base::find(*records[i], "text");
      if (text == nullptr || !text->is_string()) return;
      for (std::string& name : camel_names(text->get_ref<const std::string&>())) add(names.emplace_back(std::move(name)));
    });
  });
  return encoded(std::move(lists.words), lists.postings);
}

Lexicon Lexicon::encoded(std::vector<std::string> words, const std::vector<std::vector<std::uint32_t>>& postings) {
  Lexicon lex;
  lex.words = std::move(words);
  lex.words.shrink_to_fit();
  lex.starts_.reserve(lex.words.size() + 1);
  for (const std::vector<std::uint32_t>& post : postings) {
    std::uint32_t last = 0;
    for (std::uint32_t pos : post) {
      for (std::uint32_t gap = pos - last;; gap >>= 7) {
        if (gap < 0x80) {
          lex.gaps_.push_back(static_cast<std::uint8_t>(gap));
          break;
        }
        lex.gaps_.push_back(static_cast<std::uint8_t>((gap & 0x7f) | 0x80));
      }
      last = pos;
    }
    lex.starts_.push_back(static_cast<std::uint32_t>(lex.gaps_.size()));
  }
  // Kept as long as the slot: no spare room from growing the buffer.
  lex.gaps_.shrink_to_fit();
  return lex;
}

EntryKeys EntryKeys::of(std::span<const Entry> entries) {
  EntryKeys k;
  auto held = std::make_shared<std::vector<Entry>>(entries.begin(), entries.end());
  k.id.reserve(entries.size());
  k.dir.reserve(entries.size());
  k.has_id.reserve(entries.size());
  for (const Entry& e : *held) {
    const Json* id = base::find(*e, "id");
    const Json* dir = base::find(*e, "_dir");
    k.has_id.push_back(id != nullptr);
    k.id.push_back(id != nullptr && id->is_string() ? std::string_view(id->get_ref<const std::string&>()) : "");
    k.dir.push_back(dir != nullptr && dir->is_string() ? std::string_view(dir->get_ref<const std::string&>()) : "");
  }
  k.owner = std::move(held);
  return k;
}

std::optional<std::vector<char>> entries_with_ids(const LoadedEntries& list, std::span<const std::string_view> ids) {
  if (list.segments.empty()) return std::nullopt;
  std::vector<char> marks(list.size(), 0);
  for (std::size_t k = 0; k < list.segments.size(); ++k) {
    const LoadedEntries::Segment& seg = list.segments[k];
    const std::size_t end = k + 1 < list.segments.size() ? list.segments[k + 1].begin : list.size();
    std::size_t with_id = 0;
    for (std::size_t i = seg.begin; i < end; ++i) with_id += list.facts[i]->has_id ? 1 : 0;
    if (with_id != seg.index->ids.size()) return std::nullopt;
    for (std::string_view id : ids) {
      if (std::optional<std::size_t> at = seg.index->position(id)) marks[seg.begin + *at] = 1;
    }
  }
  return marks;
}

std::shared_ptr<const EntryKeys> LoadedEntries::keys() const {
  if (!keys_ || keys_for_ != entries.data() || keys_->id.size() != entries.size()) {
    keys_ = std::make_shared<const EntryKeys>(EntryKeys::of(*this));
    keys_for_ = entries.data();
  }
  return keys_;
}

EntryKeys EntryKeys::of(const LoadedEntries& entries) {
  EntryKeys k;
  k.id.reserve(entries.size());
  k.dir.reserve(entries.size());
  k.has_id.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntryFacts& f = *entries.facts[i];
    k.has_id.push_back(f.has_id || entries.entries[i]->contains("id"));
    k.id.push_back(f.id);
    k.dir.push_back(entries.from[i] == nullptr ? std::string_view() : std::string_view(entries.from[i]->dir));
  }
  // Whole slots: the ids and directories view the slot indexes alone, and
  // holding those (not the slots) keeps no replaced record alive.
  auto owner = std::make_shared<std::vector<std::shared_ptr<const void>>>();
  if (entries.segments.empty()) {
    *owner = entries.keep;
  } else {
    for (const LoadedEntries::Segment& seg : entries.segments) owner->push_back(seg.index);
  }
  k.owner = std::move(owner);
  return k;
}

// --- Loading -------------------------------------------------------------------------

std::string Corpus::_reader_ref(const Json&, const Json&, const Json&) const { return "project"; }

namespace {

std::function<void(const std::string&)>& entries_read_seam() {
  static auto* seam = new std::function<void(const std::string&)>;
  return *seam;
}

}  // namespace

void set_entries_read_seam_for_testing(std::function<void(const std::string& dir)> seam) {
  entries_read_seam() = std::move(seam);
}

std::shared_ptr<EntriesSlot> Corpus::read_slot(const std::string& scope, const std::string& d,
                                               const entry_vault::FileIdent& ident, bool with_counts, bool ranking) {
  if (entries_read_seam()) entries_read_seam()(d);
  ++_entries_reads;
  auto slot = std::make_shared<EntriesSlot>();
  slot->ident = ident;
  slot->uses_pending = !with_counts;
  // Taken before the log is read: when the day turns during the read, the
  // next look reloads instead of keeping counts of the wrong day.
  slot->recent_from_day = entry_vault::uses_recent_from_day();
  // The retrieval that needs the entries asks for the directory's vectors
  // (with an embedder in sight) and co-use counts next: they are read into
  // their caches on a thread of their own while the log is parsed.
  const bool vectors = models_._embedder.snapshot() || !models_.embed_identity().empty();
  ReadAhead ahead([this, d, vectors, ranking] {
    if (vectors) quietly([&] { (void)embedding_cache::_load_embed_cache(d); });
    // For a ranking, as the ranking reads it.
    quietly([&] { (void)_load_assoc_cached(entry_vault::assoc_path(d), ranking); });
  });
  const std::string jp = entry_vault::jsonl_path(d);
  entry_vault::Records records = entry_vault::current_entries(with_counts ? entry_vault::load_entries(jp)
                                                                        : entry_vault::load_entries_without_uses(jp));
  auto index = std::make_shared<SlotIndex>();
  index->dir = d;
  index->facts.resize(records.size());
  // Each record is tagged and its facts worked out on its own, so a large
  // log's records are split over a few threads.
  auto tag = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      Json& r = *records[i];
      r["_scope"] = scope;
      r["_dir"] = d;
      compact(r);
      // Parsed without the corpus's parse cache: the stamps of a store are
      // nearly all distinct, and a cache of them held a copy of every one
      // (12 MB at 100,000 entries) for loads that each parse their own.
      index->facts[i] = entry_facts(r, stamp_epoch);
    }
  };
  base::run_in_parts(records.size(), PARALLEL_TAG_ENTRIES, PARALLEL_TAG_PARTS, tag);
  slot->entries.assign(std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  index->records = slot->entries;
  index->ids.reserve(index->facts.size());
  auto id_at = [&facts = index->facts](std::uint32_t i) { return facts[i].id; };
  for (std::size_t i = 0; i < index->facts.size(); ++i) {
    if (index->facts[i].has_id) index->ids.insert(index->facts[i].id, static_cast<std::uint32_t>(i), id_at);
    if (index->facts[i].pinned) index->pinned.push_back(static_cast<std::uint32_t>(i));
  }
  const std::size_t parts = index->facts.size() >= PARALLEL_TAG_ENTRIES ? PARALLEL_TAG_PARTS : 1;
  index->lexicon = Lexicon::of(index->facts, parts);
  index->names = Lexicon::names_of(index->records, index->facts, parts);
  slot->index = std::move(index);
  return slot;
}

std::shared_ptr<const EntriesSlot> Corpus::_current_cached(const std::string& scope, const std::string& given_dir,
                                                          bool ranking) {
  // The entries carry the real path as their `_dir`, so that the paths a
  // request derives from it are reached beneath the folders it holds.
  const std::string d = base::canonical_dir(given_dir);
  const std::string jp = entry_vault::jsonl_path(d);
  // The log is measured and read in one folder, whatever is put at its
  // path meanwhile, and its slot is kept under that folder's identity: one
  // slot per folder however its root is spelled, and never one folder's
  // entries for another's.
  const base::FolderPin folder(d);
  const std::string key = base::folder_key(d);
  // The identity is taken before anything is read, so a log that changes
  // meanwhile is read again at the next call rather than kept stale.
  const entry_vault::FileIdent ident = entry_vault::_file_ident(jp);
  std::shared_ptr<const EntriesSlot> held = _entries_cache.get(key);
  if (held && held->ident == ident && (ranking || !held->uses_pending)) return held;
  // A ranking reads no counts: a uses file too large to count at once is
  // counted after it (the work after its reply, or the next reader that
  // needs the counts), and the entries as cached serve it meanwhile.
  const bool with_counts = !ranking || entry_vault::unread_use_bytes(jp) < _cold_trace_bytes.load();
  if (!with_counts && held && same_log(held->ident, ident)) return held;
  // Keyed by the identity too: a caller that saw the log after a write
  // never shares a load begun before it.
  return _entries_loads.run(flight_key(key, ident) + (with_counts ? "" : "\nwithout uses"),
                            [&] { return load_slot(scope, d, key, jp, ident, with_counts, ranking); });
}

std::shared_ptr<const EntriesSlot> Corpus::load_slot(const std::string& scope, const std::string& d,
                                                     const std::string& key, const std::string& jp,
                                                     const entry_vault::FileIdent& ident, bool with_counts,
                                                     bool ranking) {
  // A load that ended just before this one began may have stored it.
  std::shared_ptr<const EntriesSlot> old = _entries_cache.get(key);
  if (old && old->ident == ident && (!with_counts || !old->uses_pending)) return old;

  if (with_counts && old && !old->uses_pending && same_log(old->ident, ident) && uses_only_grew(old->ident, ident)) {
    // Every retrieval records uses, so this is the common change: re-apply
    // the new counts to the entries they name and keep everything else.
    entry_vault::UsesSince since = entry_vault::load_entry_uses_since(jp, std::max(0LL, old->ident.uses_size), &old->ident);
    if (since.complete && since.recent_from_day == old->recent_from_day) {
      auto slot = std::make_shared<EntriesSlot>();
      slot->ident = ident;
      slot->recent_from_day = old->recent_from_day;
      slot->index = old->index;
      slot->entries = old->entries;
      for (const auto& [id, uses] : since.changed) {
        if (std::optional<std::size_t> at = slot->index->position(id)) {
          slot->entries[*at] = with_uses(*slot->entries[*at], uses);
        }
      }
      _entries_cache.put(key, slot);
      return slot;
    }
  }

  std::shared_ptr<EntriesSlot> slot = read_slot(scope, d, ident, with_counts, ranking);
  _entries_cache.put(key, slot);
  return slot;
}

bool LoadedKeys::fits(const LoadedEntries& list) const {
  if (list.size() != size || list.segments.size() != segments.size()) return false;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (list.segments[k].index.get() != segments[k].first || list.segments[k].begin != segments[k].second) return false;
  }
  return true;
}

LoadedEntries Corpus::_load_all(const std::string& root, const std::string& reader_ref, bool fresh, bool ranking) {
  // A root whose graph was never read (a daemon just started) has it read
  // beside its logs: the retrieval that loads them reads the graph next.
  std::function<void()> graph;
  if (!fresh && !_graph_cache.get(graph_key(root))) {
    graph = [this, root, reader_ref] { quietly([&] { (void)_load_graph_cached(root, reader_ref); }); };
  }
  ReadAhead ahead(std::move(graph));
  LoadedEntries out;
  std::vector<std::string> cores;
  std::string dirs;  // the key of the keys kept for these directories
  for (const entry_vault::Source& src : entry_vault::resolve_sources(root, reader_ref)) {
    const std::string dir = base::canonical_dir(src.dir);
    const base::FolderPin folder(dir);
    dirs.append(base::folder_key(dir)).push_back('\0');
    std::shared_ptr<const EntriesSlot> slot =
        fresh ? read_slot(src.scope, dir, entry_vault::_file_ident(entry_vault::jsonl_path(dir)))
              : _current_cached(src.scope, dir, ranking);
    out.segments.push_back({slot->index, out.entries.size()});
    for (std::size_t i = 0; i < slot->entries.size(); ++i) {
      out.entries.push_back(slot->entries[i]);
      out.facts.push_back(&slot->index->facts[i]);
      out.from.push_back(slot->index.get());
    }
    out.keep.push_back(slot);
    std::string core = entry_vault::read_core(src.dir);
    if (!core.empty()) cores.push_back(std::move(core));
  }
  out.core = base::join(cores, "\n\n");
  if (std::shared_ptr<const LoadedKeys> held = _loaded_keys.get(dirs); held && held->fits(out)) {
    out.adopt_keys(held->keys);
  } else {
    auto fresh_keys = std::make_shared<LoadedKeys>();
    for (const LoadedEntries::Segment& seg : out.segments) fresh_keys->segments.emplace_back(seg.index.get(), seg.begin);
    fresh_keys->size = out.size();
    fresh_keys->keys = out.keys();
    _loaded_keys.put(dirs, std::move(fresh_keys));
  }
  return out;
}

std::optional<std::string> Corpus::_find_dir(const std::string& root, const Json&, const std::string& entry_id) const {
  return EntryDirFinder(root).find(entry_id);
}

}  // namespace tamberlow::recall_daemon
