// The corpus: what the engine knows of the stored memories between requests.
// The entries of each memory directory as loaded (tagged with `_scope` and
// `_dir`) and their vectors, the similarity matrices, fast hybrid ranking,
// the relation-graph and co-use caches, and the use logs and injected-memory
// ring. Every cache here is shared by all request threads through SlotCache
// (engine_state.h): slots are replaced whole and never changed.
//
//   entries.cc       _reader_ref, _current_cached, _load_all, _find_dir, entry facts,
//                    the word lexicon
//   vectors.cc       _entry_vectors
//   similarity.cc    _bulk_sims, _dir_matrix, _similarity
//   rank_fast.cc     _rank_fast
//   use_logs.cc      _injected_path, _record_injected, _recent_injected,
//                    _record_uses
//   model_access.cc  the embedder and reranker the corpus and retrieval use
//   boost_caches.cc  _load_graph_cached, _load_assoc_cached, _warm_caches
//
// Every prompt runs over every loaded entry, so the loops that do so read
// facts worked out once per load (EntryFacts, SlotIndex) and values laid
// out by list position (IdValues), not the entries' JSON or hashed ids.
#pragma once

#include "engine/base/packed_texts.h"
#include "engine/base/text_index.h"
#include "engine/base/time.h"
#include "engine/base/value.h"
#include "engine/hooks/_embedding_cache/embedding_cache.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/common/engine_state.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tamberlow::recall_daemon {

// Texts sent to the embedder in one call at most.
inline constexpr std::size_t EMB_CHUNK = 128;
// A similarity matrix of this many values or more is multiplied on a few
// threads at once, at most this many.
inline constexpr std::size_t PARALLEL_MATVEC_FLOATS = std::size_t{1} << 20;
inline constexpr std::size_t PARALLEL_MATVEC_PARTS = 4;
// A matrix this large is built (its rows normalised) on this many threads.
inline constexpr std::size_t PARALLEL_MATRIX_BUILD_PARTS = 4;
// A directory of this many current entries or more is tagged (and its
// facts worked out) on this many threads when loaded.
inline constexpr std::size_t PARALLEL_TAG_ENTRIES = 20000;
inline constexpr std::size_t PARALLEL_TAG_PARTS = 4;
// A candidate list this long or longer is ranked over dense arrays.
inline constexpr std::size_t RANK_FAST_MIN = 256;
// Memory directories the per-directory caches (entries, matrices, vector
// presence) hold at most, the least recently used going first: eight
// projects and the user directory, as many as the embedding memo keeps.
// Project roots the relation-graph cache holds at most (a project may be
// named by more than one root). Reference times the parse cache holds at
// most; one more empties it.
inline constexpr std::size_t CORPUS_CACHE_DIRS = embedding_cache::EMBED_MEMO_MAX;
inline constexpr std::size_t GRAPH_CACHE_ROOTS = 16;
inline constexpr std::size_t TS_EPOCHS_CAP = std::size_t{1} << 18;
// Lines kept in the injected-memory ring, and ids kept per record.
inline constexpr std::size_t INJECTED_RING_LINES = 20;
inline constexpr std::size_t INJECTED_RECORD_IDS = 16;
// The ring's file name in the project memory directory.
inline constexpr std::string_view INJECTED_RING_FILE = "injected-recent.jsonl";
// _recent_injected: default age limit (minutes) and the most ids returned.
inline constexpr double RECENT_INJECTED_MAX_AGE_MIN = 45.0;
inline constexpr std::size_t RECENT_INJECTED_MAX_IDS = 12;

// --- Entry facts -------------------------------------------------------------------

// What ranking, the time window, the file boost and the lexical step read of
// an entry, worked out once when its directory is loaded: an entry has some
// twenty keys, and every prompt reads these of every entry. The texts view
// the entry's record, which must outlive the facts (a slot's index keeps
// the records it was made from), and `lowered`: copies of them were a
// quarter of a daemon's memory for entries at 100,000.
struct EntryFacts {
  bool has_id = false;  // `id` present and text
  bool pinned = false;  // `pinned` truthy
  // `salience` present but not a number: ranking must raise
  // salience_error(entry) for it.
  bool salience_bad = false;
  std::string_view id;
  // `salience` as the hybrid score reads it.
  double salience = 0.5;
  double prior = 0.5;  // _TYPE_PRIOR of `type`
  // The reference time text: `valid_from` when truthy, else `created_at`
  // when truthy, else ""; a value that is not text counts as "".
  std::string_view stamp;
  // `stamp` in seconds since the epoch (a time without offset is UTC); NaN
  // when it does not parse.
  double epoch = std::numeric_limits<double>::quiet_NaN();
  // `text` lower-cased ("" when absent): the record's own text when that is
  // in lower case already, else `lowered`.
  std::string_view text_lower;
  std::unique_ptr<const std::string> lowered;
  std::vector<std::string> file_names;  // lower-cased last path components of `files`
};

// Why ranking cannot read the `salience` of an entry whose facts have
// salience_bad.
std::string salience_error(const Json& e);

// The facts of one entry, viewing `e`. `epoch_of` turns a reference text into epoch
// seconds (NaN when it does not parse).
EntryFacts entry_facts(const Json& e, const std::function<double(const std::string&)>& epoch_of);

// Epoch seconds of a reference time text; NaN when it does not parse.
double stamp_epoch(const std::string& stamp);

// The last path component of a reference, lower-cased.
std::string file_name_lower(std::string_view ref);

// Which entries of a directory hold which lexical words: every maximal run
// of [a-z0-9_./] of four or more bytes in the lower-cased texts, with the
// ascending positions of the entries holding it. A query token (of the same
// characters) occurs in a text exactly when it occurs in one of the text's
// words, so matching a token costs a scan of the distinct words only.
struct Lexicon {
  std::vector<std::string> words;

  // Worked out on `parts` threads, each over a run of the entries; the
  // same lexicon for any number.
  static Lexicon of(const std::vector<EntryFacts>& facts, std::size_t parts = 1);
  // Calls `hit(position)` for every entry whose text holds `token`; an
  // entry with several such words is reported once per word.
  template <typename Fn>
  void each_holding(std::string_view token, Fn&& hit) const {
    for (std::size_t w = 0; w < words.size(); ++w) {
      if (words[w].size() < token.size() || words[w].find(token) == std::string::npos) continue;
      each_position(w, hit);
    }
  }
  // Calls `hit(position)` for every entry holding words[w], ascending.
  template <typename Fn>
  void each_position(std::size_t w, Fn&& hit) const {
    const std::uint8_t* at = gaps_.data() + starts_[w];
    const std::uint8_t* const end = gaps_.data() + starts_[w + 1];
    std::uint32_t pos = 0;
    while (at != end) {
      std::uint32_t gap = 0;
      for (int shift = 0;; shift += 7) {
        const std::uint8_t byte = *at++;
        gap |= static_cast<std::uint32_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) break;
      }
      pos += gap;
      hit(pos);
    }
  }

 private:
  // Each word's positions as the gaps between them (the first from 0), seven
  // bits a byte: most gaps take one byte where a position took four, and
  // the words share one buffer instead of a list each.
  std::vector<std::uint8_t> gaps_;
  std::vector<std::uint32_t> starts_{0};  // word w's gaps: [starts_[w], starts_[w + 1])
};

// What is worked out once per load of a directory's entries log, and kept
// while only use counts change.
struct SlotIndex {
  std::string dir;                // the directory (the entries' `_dir`)
  std::vector<EntryFacts> facts;  // facts[i] belongs to the slot's entries[i]
  // The records as loaded, which the facts view: a later slot replaces the
  // records whose use counts changed and keeps this index.
  std::vector<Entry> records;
  Lexicon lexicon;
  // Each text id once, at the first entry that has it.
  base::TextIndex ids;

  // The position of the first entry whose text id is `id`; nullopt when none.
  std::optional<std::size_t> position(std::string_view id) const {
    std::optional<std::uint32_t> at = ids.find(id, [this](std::uint32_t i) { return facts[i].id; });
    return at ? std::optional<std::size_t>(*at) : std::nullopt;
  }
};

// One memory directory's current entries as the cache holds them.
struct EntriesSlot {
  entry_vault::FileIdent ident;
  // The day from which the entries' `_uses_recent` counts.
  std::string recent_from_day;
  std::vector<Entry> entries;  // tagged with `_scope` and `_dir`
  std::shared_ptr<const SlotIndex> index;
};

// --- Loaded entries -------------------------------------------------------------------

struct EntryKeys;

// Entries in load order with their facts (facts[i] belongs to entries[i]).
// Holds the cache slots the facts live in, so the list stays valid after
// the cache moved on.
struct LoadedEntries {
  std::vector<Entry> entries;
  std::vector<const EntryFacts*> facts;
  std::vector<const SlotIndex*> from;  // the slot index of each entry
  std::string core;
  std::vector<std::shared_ptr<const void>> keep;
  // When the list is whole slots one after another: each slot's index and
  // the list position of its first entry. Empty for any other list.
  struct Segment {
    std::shared_ptr<const SlotIndex> index;
    std::size_t begin;
  };
  std::vector<Segment> segments;

  std::size_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }
  // The entries whose index is in `keep_idx` (ascending), facts and slots
  // kept; the result has no segments.
  LoadedEntries subset(const std::vector<std::size_t>& keep_idx) const;
  // The ids and directories of the entries, worked out at the first call
  // and again whenever the list was replaced since.
  std::shared_ptr<const EntryKeys> keys() const;
  // Makes `keys`, worked out for a list of the very same entries, what
  // keys() returns (see LoadedKeys).
  void adopt_keys(std::shared_ptr<const EntryKeys> keys) const {
    keys_ = std::move(keys);
    keys_for_ = entries.data();
  }

 private:
  mutable std::shared_ptr<const EntryKeys> keys_;
  mutable const Entry* keys_for_ = nullptr;
};

// The id and directory of each entry of a list, as views into the entries
// or their facts, for the loops that run over every entry of a query.
struct EntryKeys {
  std::vector<std::string_view> id;   // "" when the entry has no text id
  std::vector<std::string_view> dir;  // "" when the entry has no `_dir`
  std::vector<char> has_id;           // `id` present (any value)
  std::shared_ptr<const void> owner;  // keeps the viewed strings alive

  static EntryKeys of(std::span<const Entry> entries);
  static EntryKeys of(const LoadedEntries& entries);
};

// The keys of the last list of whole slots loaded from a set of
// directories. Keys view only the slot indexes (which `keys` keeps alive),
// and a slot keeps its index while only use counts change: a list of the
// same indexes at the same places has the same keys, and a query is spared
// reading the facts of every entry to work them out again.
struct LoadedKeys {
  std::vector<std::pair<const SlotIndex*, std::size_t>> segments;  // index, first list position
  std::size_t size = 0;
  std::shared_ptr<const EntryKeys> keys;

  bool fits(const LoadedEntries& list) const;
};

// Texts equal; a cheap pointer test first, since the directory texts of a
// loaded list all view one string per directory.
inline bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.data() == b.data() || a == b);
}

// --- Vectors and similarities ---------------------------------------------------------

using Vector = std::span<const float>;

// Values by entry id in insertion order. Built in bulk over a list of
// entries, the ids are views of strings the map keeps alive, and each value
// also stands at the list position of its entry, so the code that made the
// list reads it back without hashing any id. The id index is built at the
// first look-up by id. One thread at a time: even a look-up may build the
// index.
template <typename T>
class IdValues {
 public:
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  std::string_view id_at(std::size_t k) const { return ids_[k]; }
  const T& value_at(std::size_t k) const { return vals_[k]; }

  // The value of `id`; when an id was stored twice, the later value.
  const T* find(std::string_view id) const {
    std::optional<std::size_t> k = find_item(id);
    return k ? &vals_[*k] : nullptr;
  }
  std::optional<std::size_t> find_item(std::string_view id) const {
    index_through(ids_.size());
    auto it = index_.find(id);
    return it == index_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
  }
  void set_value_at(std::size_t k, T value) { vals_[k] = std::move(value); }
  bool contains(std::string_view id) const { return find(id) != nullptr; }

  // Stores `value` under `id` (copied), keeping the place of a present id.
  void set(std::string_view id, T value) {
    index_through(ids_.size());
    auto it = index_.find(id);
    if (it != index_.end()) {
      vals_[it->second] = std::move(value);
      return;
    }
    own_.emplace_back(id);
    push(own_.back(), std::move(value));
    index_.emplace(ids_.back(), ids_.size() - 1);
  }

  // The value at list position `i` of `list`, the entry list the values were
  // computed for; nullptr when that entry has none. nullopt when the map was
  // not computed for `list`.
  std::optional<const T*> at_entry(std::span<const Entry> list, std::size_t i) const {
    std::optional<std::ptrdiff_t> k = item_at_entry(list, i);
    if (!k) return std::nullopt;
    return *k < 0 ? nullptr : &vals_[static_cast<std::size_t>(*k)];
  }
  // The item of list position `i`: -1 when that entry has no value.
  std::optional<std::ptrdiff_t> item_at_entry(std::span<const Entry> list, std::size_t i) const {
    if (list.data() != list_ || list.size() != at_.size()) return std::nullopt;
    return at_[i];
  }

  // Bulk building over an entry list: `keep` holds the owners of the viewed
  // ids; append_view adds without a duplicate check (ids of one list).
  void begin_list(std::span<const Entry> list, std::shared_ptr<const void> keep) {
    list_ = list.data();
    at_.assign(list.size(), -1);
    in_order_ = true;
    last_pos_ = -1;
    listed_ = 0;
    if (keep) keep_.push_back(std::move(keep));
  }
  void append_view(std::string_view id, T value, std::size_t list_pos) {
    push(id, std::move(value));
    at_[list_pos] = static_cast<std::int32_t>(ids_.size() - 1);
    const auto pos = static_cast<std::int64_t>(list_pos);
    in_order_ = in_order_ && pos > last_pos_;
    last_pos_ = pos;
    ++listed_;
  }
  // Whether every item was appended over `list`, in list order, so the
  // later item of an id is the one at the later list position.
  bool listed_in_order(std::span<const Entry> list) const {
    return list.data() == list_ && list.size() == at_.size() && in_order_ && listed_ == ids_.size();
  }
  void keep(std::shared_ptr<const void> owner) { keep_.push_back(std::move(owner)); }

 private:
  void push(std::string_view id, T value) {
    ids_.push_back(id);
    vals_.push_back(std::move(value));
  }
  // Indexes the items up to `n`; a later duplicate takes over the id.
  void index_through(std::size_t n) const {
    for (; indexed_ < n; ++indexed_) index_.insert_or_assign(ids_[indexed_], indexed_);
  }

  std::vector<std::string_view> ids_;
  std::vector<T> vals_;
  std::deque<std::string> own_;                // ids stored through set()
  std::vector<std::shared_ptr<const void>> keep_;  // owners of the other ids
  const Entry* list_ = nullptr;
  std::vector<std::int32_t> at_;
  bool in_order_ = true;        // append_view came in rising list positions
  std::int64_t last_pos_ = -1;  // the list position appended last
  std::size_t listed_ = 0;      // items appended since begin_list
  mutable std::unordered_map<std::string_view, std::size_t> index_;
  mutable std::size_t indexed_ = 0;
};

// For each entry of `list`, whether it has a text id among `ids`, found
// through the slots' id positions: a test per entry would hash the id of
// every entry holding a query word, thousands per prompt. nullopt when the
// list is not whole slots, or a slot holds an id twice (its positions then
// name one entry of the two); the caller compares the ids itself then.
std::optional<std::vector<char>> entries_with_ids(const LoadedEntries& list, std::span<const std::string_view> ids);

// The item values.find_item(id) gives, for a map built over `list`. When
// the map was built over it by append_view alone, in list order, and the
// list is whole slots, the item comes through the slots' id positions:
// building the map's own id index would read and hash the id of every
// entry, some 30 ms at 100,000 entries scattered through memory.
template <typename T>
std::optional<std::size_t> find_item_over(const IdValues<T>& values, const LoadedEntries& list, std::string_view id) {
  // An empty id also stands for the entries without a text id, which no
  // slot position names.
  if (list.segments.empty() || id.empty() || !values.listed_in_order(list.entries)) return values.find_item(id);
  // Each slot holds an id at most once; of two slots the later wins, and of
  // two entries the later one that has a value.
  for (auto seg = list.segments.rbegin(); seg != list.segments.rend(); ++seg) {
    const std::optional<std::size_t> at = seg->index->position(id);
    if (!at) continue;
    const std::optional<std::ptrdiff_t> k = values.item_at_entry(list.entries, seg->begin + *at);
    if (k && *k >= 0) return static_cast<std::size_t>(*k);
  }
  return std::nullopt;
}

// Entry id -> vector, as _entry_vectors hands them out. Vectors from a
// directory's embedding cache are views into the cache's map, which this
// object keeps alive; vectors embedded now are owned here.
class EntryVectors : public IdValues<Vector> {
 public:
  void put(std::string_view id, std::vector<float> v) {
    owned_.push_back(std::move(v));
    set(id, Vector(owned_.back()));
  }
  std::deque<std::vector<float>>& owned() { return owned_; }

  // A cached vector: a view into a map that `keep_map` was given, which
  // stays valid (and unchanged) as long as the map lives, so a similarity
  // matrix may view it too instead of copying it.
  void append_map_view(std::string_view id, Vector value, std::size_t list_pos) {
    append_view(id, value, list_pos);
    from_map_.resize(size());
    from_map_.back() = 1;
  }
  void keep_map(std::shared_ptr<const void> map) {
    maps_.push_back(map);
    keep(std::move(map));
  }
  // Item `k` views a kept map (append_map_view), and the maps kept.
  bool from_map(std::size_t k) const { return k < from_map_.size() && from_map_[k] != 0; }
  const std::vector<std::shared_ptr<const void>>& maps() const { return maps_; }

  // Replacing a value makes it this object's own again.
  void set(std::string_view id, Vector value) {
    IdValues::set(id, value);
    if (std::optional<std::size_t> k = find_item(id); k && *k < from_map_.size()) from_map_[*k] = 0;
  }
  void set_value_at(std::size_t k, Vector value) {
    IdValues::set_value_at(k, value);
    if (k < from_map_.size()) from_map_[k] = 0;
  }

 private:
  std::deque<std::vector<float>> owned_;
  std::vector<char> from_map_;                   // by item
  std::vector<std::shared_ptr<const void>> maps_;
};

// Entry id -> similarity in insertion order.
class SimilarityMap : public IdValues<double> {
 public:
  // The same as a plain map, for the per-entry ranking of the scoring library.
  scoring::SemanticById to_semantic_by_id() const;
};

// A memory directory's vectors as rows of a matrix whose rows count as
// divided by their norms. The rows view the vectors where the embedding
// cache's maps hold them and are divided as a product goes: the same float32
// values as rows normalised once, without a second copy of every vector
// (150 MB at 100,000 entries).
struct MatrixSlot {
  double mt = 0.0;               // modification time of the vector file
  base::PackedTexts ids;  // the ids of the rows, in order
  std::size_t dim = 0;
  std::vector<const float*> rows;  // row r: `dim` values as stored
  std::vector<float> norms;        // row r's norm; 1 for a zero vector
  // What the rows view: the maps, and copies of the vectors no map held.
  std::vector<std::shared_ptr<const void>> keep;
  std::shared_ptr<float[]> copies;
  // The ids as the list that last matched them viewed them, and what keeps
  // those texts alive: a list whose ids are the very same views holds the
  // same ids, which spares comparing every id's text on every query.
  std::vector<std::string_view> id_views;
  std::shared_ptr<const void> id_owner;
};

// Which entries of a cached slot have a vector in their directory's
// embedding cache map, as the map stood after `map_stores` stores.
struct PresenceSlot {
  std::shared_ptr<const embedding_cache::EmbeddingMap> map;
  std::size_t map_stores = 0;
  std::shared_ptr<const SlotIndex> index;
  std::vector<std::optional<Vector>> at;  // at[j]: the vector of the slot's entry j
};

// The cached vectors of one list of entries of one directory, records shared
// with the store that never change: an extract turn reconciles and then
// ingests against the very same current entries, and turns that add nothing
// come with them again. Valid while the list holds the same records (by
// address: `keys` keeps them alive) and the directory's embedding cache map
// is the same object after the same number of stores.
struct ListPresence {
  std::vector<const Json*> list;
  std::string model;
  std::shared_ptr<const std::string> dir;  // what the keys of records without `_dir` view
  std::shared_ptr<const EntryKeys> keys;
  std::shared_ptr<const embedding_cache::EmbeddingMap> map;
  std::size_t map_stores = 0;
  std::vector<std::optional<Vector>> at;  // at[i]: the cached vector of list entry i
};

// --- Relation-graph and co-use caches (filled by the boosts) -----------------------------

// What a cache knows of a file: device, inode, modification time and size.
// The device and inode tell a file replaced by rename from the old one even
// when size and time agree (a rewrite within one clock tick). A file that
// cannot be examined has all zeros.
struct FileStamp {
  long long dev = 0, ino = 0, mtime_ns = 0, size = 0;
  bool operator==(const FileStamp&) const = default;
};
// nullopt when the file cannot be examined.
std::optional<FileStamp> _stat_file(const std::string& path);

// The relation graph of a project root's sources, as numbers and names: the
// parsed edges are not kept (at 20,000 edges they were most of a daemon's
// memory at 10,000 entries).
struct GraphSlot {
  // One (graph file path, stamp) per source, in source order.
  std::vector<std::pair<std::string, FileStamp>> identity;
  // Edge records of every source, current or not.
  std::size_t records = 0;
  // The current edges of every source, in source order, by end name.
  relation_web::EdgeIndex walk;
  // Each word of a node's name (scoring::_tokens) -> the nodes whose name
  // holds it, ascending.
  std::unordered_map<std::string, std::vector<std::uint32_t>> nodes_by_word;
};

// The pair counts of one co-use log, each id held once and the pairs as
// numbers: a pair of two 32-character ids held as texts cost some 170 bytes,
// and a project gathers tens of thousands of pairs.
struct AssocSlot {
  FileStamp stamp;
  long long read_to = 0;  // where the next read of appended rows starts
  std::uint64_t read_mark = 0;  // the file's prefix mark at `read_to`
  struct Pair {
    std::uint32_t a = 0, b = 0;  // id numbers
    long long n = 0;
  };
  // Every pair in the order of a full read of the log (entry_vault::load_assoc).
  std::vector<Pair> counts;

  AssocSlot() = default;
  // A copy to add rows to; the ids are copied and indexed anew.
  AssocSlot(const AssocSlot& other);
  AssocSlot& operator=(const AssocSlot&) = delete;

  std::string_view id(std::uint32_t k) const { return ids_[k]; }
  // The positions in `counts` of the pairs `id` is part of, ascending; null
  // when none.
  const std::vector<std::uint32_t>* positions(std::string_view id) const;
  // Adds the counts of `rows`, pairs new to the slot appended.
  void add(const std::vector<entry_vault::AssocCount>& rows);

 private:
  std::uint32_t number(const std::string& id);

  std::deque<std::string> ids_;  // a deque keeps each text where it is
  std::unordered_map<std::string_view, std::uint32_t> number_;
  // By id number: the positions of its pairs in `counts`, ascending.
  std::vector<std::vector<std::uint32_t>> pairs_of_;
};
// Co-use logs the cache holds at most; storing one more empties it first.
inline constexpr std::size_t ASSOC_CACHE_CAP = 16;

// The entries logs of a project root's two searched memory directories, the
// project directory first, then the user directory. Every look-up reads the
// logs through the store's memo (entry_vault::load_entries_frozen): only the
// lines appended since its last read are parsed, so a request that resolves
// an id, finds its directory and checks the entry pays for what changed, not
// for the whole log. Store errors propagate.
class EntryDirFinder {
 public:
  // Prefixes shorter than this never resolve (a whole id of any length does).
  static constexpr std::size_t PREFIX_MIN_CHARS = 8;

  explicit EntryDirFinder(std::string root) : root_(std::move(root)) {}

  // The directory whose log holds a version with exactly this id (retired
  // and superseded versions count); nullopt for "" and for an id neither
  // log holds.
  std::optional<std::string> find(const std::string& entry_id);

  // The full id an agent meant: the value as text (null and other false
  // values as ""), trimmed; "" resolves to nothing without reading a log.
  // An exact id in either log wins at once; otherwise a prefix of at least
  // PREFIX_MIN_CHARS code points that begins exactly one distinct id of the
  // two logs. Case-sensitive. nullopt for no match or an ambiguous prefix.
  std::optional<std::string> resolve(const Json& entry_id);

 private:
  std::string root_;
};

// What _bulk_sims works out of a list before any query vector: the entries
// with a vector grouped by directory, and each group's matrix.
struct SimsPlan {
  struct Group {
    std::vector<std::size_t> pos;       // list positions
    std::vector<std::string_view> ids;  // their ids
    std::shared_ptr<const MatrixSlot> matrix;
  };
  std::vector<Group> groups;
  std::vector<std::size_t> with_vector;  // list positions with a vector, in order
};

class BulkSims;

class Corpus {
 public:
  explicit Corpus(ModelPool& models) : models_(models) {}
  Corpus(const Corpus&) = delete;
  Corpus& operator=(const Corpus&) = delete;

  // --- Entry loading (entries.cc) ---------------------------------------------------

  // The reader reference for the entry store: always "project".
  std::string _reader_ref(const Json& root = nullptr, const Json& ws = nullptr, const Json& agent = nullptr) const;

  // The current entries of memory directory `d`, kept under its real path
  // (base::canonical_dir, which the entries carry as `_dir`, so that two
  // spellings of one root share one slot), from the cache while the
  // store's identity of its entries log is unchanged. When only the uses
  // file grew, the entries whose uses changed are replaced and every other
  // record (and its facts) is kept. Callers that find the same identity
  // uncached at once share one load (_entries_loads). Store errors
  // propagate.
  std::shared_ptr<const EntriesSlot> _current_cached(const std::string& scope, const std::string& d);

  // The tagged current entries of every directory the reader sees, in the
  // store's order, and their non-empty core texts joined by "\n\n". `fresh`
  // reads every log anew and leaves the cache alone.
  LoadedEntries _load_all(const std::string& root, const std::string& reader_ref, bool fresh = false);

  // The memory directory whose entries log holds a version with exactly
  // this id (EntryDirFinder); nullopt when neither does. Read from the logs
  // as they are now, not from the corpus cache. Store errors propagate.
  std::optional<std::string> _find_dir(const std::string& root, const Json& ws, const std::string& entry_id) const;

  // --- Entry vectors (vectors.cc) -------------------------------------------------------

  // One vector per entry id that has one in its directory's embedding cache
  // or got one now: the missing ones are embedded in passage form, at most
  // EMB_CHUNK texts per call, and appended to their directory's cache, one
  // append per directory. A chunk whose answer is absent or has the wrong
  // count is logged and left out. `embedder` must be set whenever an entry
  // lacks a cached vector. The caches are read and written for the pool's
  // `embed_identity()`, and cached vectors of another width than the
  // embedder's answers are embedded again: vectors of two models are never
  // mixed in one result.
  EntryVectors _entry_vectors(const Embedder& embedder, std::span<const Entry> entries);
  // The same for entries of the memory directory `dir` that do not carry
  // their `_dir` (records shared with the store, which must not change).
  EntryVectors _entry_vectors(const Embedder& embedder, std::span<const Entry> entries, std::string_view dir);
  // The same for a loaded list, reading ids and directories from its facts.
  EntryVectors _entry_vectors(const Embedder& embedder, const LoadedEntries& entries);

  // --- Similarity (similarity.cc) ---------------------------------------------------------

  // Cosine similarity, clamped below at 0.0, of `qv` and every entry whose id
  // has a vector in `vecs`; grouped by directory in order of first entry.
  // An entry without `id` throws; vectors of unequal lengths throw.
  SimilarityMap _bulk_sims(Vector qv, std::span<const Entry> entries, const EntryVectors& vecs);
  SimilarityMap _bulk_sims(Vector qv, const LoadedEntries& entries, const EntryVectors& vecs);
  // The same for a list that holds only some entries of its directories (a
  // filtered search): the matrices are built for this call and not cached,
  // so each directory keeps the cached matrix of all its entries.
  SimilarityMap _bulk_sims_once(Vector qv, const LoadedEntries& entries, const EntryVectors& vecs);
  SimilarityMap _bulk_sims_once(Vector qv, std::span<const Entry> entries, const EntryVectors& vecs);

  // The row-normalised matrix of `ids` (each a key of `vecs`) for directory
  // key `d`, from _matcache while the directory's vector file keeps its
  // modification time and the ids are the same in the same order.
  std::shared_ptr<const MatrixSlot> _dir_matrix(const std::string& d, const std::vector<std::string_view>& ids,
                                                const EntryVectors& vecs);

  // Similarity of two texts: the clamped cosine of their passage embeddings,
  // or their token Jaccard similarity when there is no embedder.
  double _similarity(std::string_view a, std::string_view b);

  // --- Fast hybrid ranking (rank_fast.cc) ---------------------------------------------------

  // Every entry with its hybrid score (semantic from `sem`, 0.0 when
  // missing), best first, equal scores in input order; only the first
  // `keep` pairs are returned. Lists of RANK_FAST_MIN or more are scored
  // from the entries' facts over dense arrays; shorter ones go through the
  // scoring library's per-entry ranking. A NaN score sorts last.
  // With `positions`, also the list position of each returned entry.
  scoring::RankedEntries _rank_fast(const LoadedEntries& entries, const SimilarityMap& sem, const OptNow& now = std::nullopt,
                                    std::size_t keep = std::numeric_limits<std::size_t>::max(),
                                    std::vector<std::size_t>* positions = nullptr);
  scoring::RankedEntries _rank_fast(std::span<const Entry> entries, const SimilarityMap& sem,
                                    const OptNow& now = std::nullopt,
                                    std::size_t keep = std::numeric_limits<std::size_t>::max());

  // --- Injected-memory ring and use logs (use_logs.cc) --------------------------------------

  // The ring file of a project: "injected-recent.jsonl" in its memory directory.
  std::string _injected_path(const std::string& root) const;
  // Appends {"at", "ws", "ids" (first 16)} to the ring, keeping its last 20
  // lines; nothing for no ids. Ids erased from the root's directories in
  // this process are left out. Serialised per ring file; input/output
  // errors lose the record quietly.
  void _record_injected(const std::string& root, const Json& ws, const std::vector<Json>& injected_ids);
  // Takes `id` out of every record of the ring (a record left without ids
  // goes), under the ring's lock; for a hard erase. True when the ring no
  // longer names it (or there is no ring); false when the rewrite failed.
  bool _forget_injected(const std::string& root, std::string_view id);
  // The distinct ids of the workspace's ring records not older than
  // `max_age_min` minutes, newest record first, at most 12.
  std::vector<std::string> _recent_injected(const std::string& root, const Json& ws,
                                            double max_age_min = RECENT_INJECTED_MAX_AGE_MIN);
  // One use per injected id (through its entry's `_dir`), and one co-use
  // record per directory that supplied two or more of them.
  void _record_uses(std::span<const Entry> entries, const std::vector<Json>& injected_ids);
  void _record_uses(const LoadedEntries& entries, const std::vector<Json>& injected_ids);

  // --- Relation-graph and co-use caches (boost_caches.cc) -----------------------------------

  // The graph of the reader's sources (all records, seed index, walk
  // index), read again only when a graph file's stamp changed; callers that
  // find it stale at once share one read (_graph_loads). Read-only for every
  // caller. Store and graph read errors propagate.
  std::shared_ptr<const GraphSlot> _load_graph_cached(const std::string& root, const std::string& reader_ref);
  // The pair counts of one co-use log; a log that only grew since it was
  // cached is read from where the last read stopped. A log that cannot be
  // examined gives an empty slot that is not cached. Read-only for every
  // caller; read errors propagate.
  std::shared_ptr<const AssocSlot> _load_assoc_cached(const std::string& path);
  // Brings the entries and co-use caches of the reader's sources up to date
  // with their files, as the next retrieval's look would; a source that
  // cannot be read is left to that look, which reports it.
  void _warm_caches(const std::string& root, const std::string& reader_ref);

  // --- Caches ---------------------------------------------------------------------------------

  base::SlotCache<EntriesSlot> _entries_cache{CORPUS_CACHE_DIRS};
  // A directory's entries read from its log, once for the requests that
  // find the same log uncached at the same time.
  base::SingleFlight<EntriesSlot> _entries_loads;
  // Logs read whole so far (a log that only gained use lines is brought up
  // to date through _entries_loads without a read, on nearly every prompt).
  std::atomic<std::size_t> _entries_reads{0};
  base::SlotCache<MatrixSlot> _matcache{CORPUS_CACHE_DIRS};
  base::SlotCache<GraphSlot> _graph_cache{GRAPH_CACHE_ROOTS};
  base::SingleFlight<GraphSlot> _graph_loads;  // as _entries_loads, per root
  // Graphs built from their files so far (a flight that finds the graph
  // just stored by the one before it builds nothing).
  std::atomic<std::size_t> _graph_reads{0};
  base::SlotCache<AssocSlot> _assoc_cache;
  // Reference time text to epoch seconds, a parse cache for ranking.
  base::Guarded<std::unordered_map<std::string, double>> _ts_epochs;
  // Per memory directory, which of its cached entries have cached vectors.
  base::SlotCache<PresenceSlot> _vector_presence{CORPUS_CACHE_DIRS};
  // Per memory directory, the last list of shared records looked up there.
  base::SlotCache<ListPresence> _list_presence{CORPUS_CACHE_DIRS};
  // Per set of directories a list is loaded from, the keys of the last one.
  base::SlotCache<LoadedKeys> _loaded_keys{CORPUS_CACHE_DIRS};

 private:
  std::vector<std::optional<Vector>> cached_by_slot(const LoadedEntries& entries, const std::string& model,
                                                    EntryVectors& out);
  // The presence of `entries`, every one of directory `dir`, from
  // _list_presence or looked up anew (and kept); null when some entry
  // carries another `_dir`.
  std::shared_ptr<const ListPresence> list_presence(std::span<const Entry> entries, std::string_view dir,
                                                    const std::string& model);
  // With `cached` false the matrices bypass _matcache (see _bulk_sims_once).
  SimilarityMap sims_of(Vector qv, std::span<const Entry> entries, const EntryKeys& keys, const EntryVectors& vecs,
                        bool cached = true);
  // With `matrices` false the groups get no matrix (for a zero query).
  SimsPlan plan_sims(std::span<const Entry> entries, const EntryKeys& keys, const EntryVectors& vecs, bool cached,
                     bool matrices = true);
  SimilarityMap sims_by_plan(Vector qv, std::span<const Entry> entries, const EntryKeys& keys, const SimsPlan& plan);
  friend class BulkSims;
  // The matrix of `ids` for `d` from _matcache, else built from the
  // vectors of `vecs` (and stored when `cached`).
  // `row_of(r)` gives the item of `vecs` that is the r-th id's vector.
  // `ids_owner`, when given, keeps the texts `ids` views alive: the matrix
  // then remembers the views, and a later list of the same views is known
  // to hold the same ids without comparing them.
  std::shared_ptr<const MatrixSlot> matrix_of(const std::string& d, const std::vector<std::string_view>& ids,
                                              const EntryVectors& vecs,
                                              const std::function<std::size_t(std::size_t)>& row_of,
                                              bool cached = true, std::shared_ptr<const void> ids_owner = nullptr);
  // Facts of an entry, its reference time parsed through _ts_epochs.
  EntryFacts facts_of(const Json& e);
  std::shared_ptr<EntriesSlot> read_slot(const std::string& scope, const std::string& d,
                                         const entry_vault::FileIdent& ident);
  // The key of a root's graph in _graph_cache: the root's real path, so
  // that two spellings of one root share one graph.
  static std::string graph_key(const std::string& root);
  // _load_graph_cached past a cache miss: the graph of the files as
  // `identity` found them, stored in the cache under `key`.
  std::shared_ptr<const GraphSlot> build_graph_slot(const std::string& key,
                                                    std::vector<std::pair<std::string, FileStamp>> identity);
  // _current_cached past a cache miss: the slot for `ident`, from the uses
  // that grew or from a full read, stored in the cache.
  std::shared_ptr<const EntriesSlot> load_slot(const std::string& scope, const std::string& d, const std::string& jp,
                                               const entry_vault::FileIdent& ident);

  ModelPool& models_;
};

// _bulk_sims of many query vectors over one list (a consolidation pass
// compares hundreds of entries with every live one, an ingestion each
// candidate with every current entry): the ids are read when it is made,
// the groups and matrices at the first query that needs them, and both
// serve every later query. The entries, the vectors and the corpus must
// outlive it; each call gives, and throws, what _bulk_sims gives for the
// same list and vectors. One thread at a time.
class BulkSims {
 public:
  BulkSims(Corpus& corpus, std::span<const Entry> entries, const EntryVectors& vecs);
  SimilarityMap operator()(Vector qv);

 private:
  Corpus& corpus_;
  std::span<const Entry> entries_;
  const EntryVectors& vecs_;
  EntryKeys keys_;
  // Planned without matrices while only zero queries came.
  std::optional<SimsPlan> plan_;
  bool with_matrices_ = false;
};

// The embedder the engine may use now (the model pool's, or a bound
// override); empty when none is available.
Embedder engine_embedder(ModelPool& models);
// The same for the reranker.
Reranker engine_reranker(ModelPool& models);

}  // namespace tamberlow::recall_daemon
