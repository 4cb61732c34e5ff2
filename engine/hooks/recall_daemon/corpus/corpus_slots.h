// The corpus slots: what the corpus's caches hold per memory directory (its
// entries with their SlotIndex, the vectors' matrix, which entries have a
// vector), per project root (the relation graph) and per co-use log (its
// records), and the lists a request loads from the entries slots
// (LoadedEntries, and their EntryKeys). A slot is built by one thread, then
// stored, replaced whole and never changed (the rules of engine_state.h),
// so every thread reads it without a lock; a loaded list keeps the slots its
// entries and facts live in, so it stays valid after the cache moved on.
#pragma once

#include "engine/base/files.h"
#include "engine/base/packed_texts.h"
#include "engine/base/text_index.h"
#include "engine/hooks/_embedding_cache/embedding_cache.h"
#include "engine/hooks/recall_daemon/common/engine_state.h"
#include "engine/hooks/recall_daemon/corpus/assoc_rows.h"
#include "engine/hooks/recall_daemon/corpus/entry_facts.h"
#include "engine/hooks/recall_daemon/corpus/id_values.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamberlow::recall_daemon {

// What is worked out once per load of a directory's entries log, and kept
// while only use counts change.
struct SlotIndex {
  std::string dir;                // the directory (the entries' `_dir`)
  std::vector<EntryFacts> facts;  // facts[i] belongs to the slot's entries[i]
  // The records as loaded, which the facts view: a later slot replaces the
  // records whose use counts changed and keeps this index.
  std::vector<Entry> records;
  Lexicon lexicon;
  // The texts' camelCase names, with their parts apart (camel_names).
  Lexicon names;
  // Each text id once, at the first entry that has it.
  base::TextIndex ids;
  // The positions of the pinned entries, ascending: every prompt takes
  // them, and a store holds few among many.
  std::vector<std::uint32_t> pinned;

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
  // Read for a ranking without the uses file (COLD_TRACE_BYTES): the
  // entries carry no counts yet, and serve no other reader.
  bool uses_pending = false;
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
  // The list positions of the pinned entries, ascending: read from the
  // slots' indexes for a list of whole slots, else from every entry's facts.
  std::vector<std::size_t> pinned_positions() const;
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

// What a cache knows of a file: device, inode, size, modification and
// change time. The device and inode tell a file replaced by rename from the
// old one even when size and time agree (a rewrite within one clock tick),
// the change time one written in place with its old modification time put
// back. A file that
// cannot be examined has the default stamp. Taken as its reads reach the
// file (beneath the folders held, base::file_stamp).
using FileStamp = base::FileStamp;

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

// One co-use log as the cache holds it: its records, and how far it was
// read.
// The records of a co-use log as entry_vault::each_assoc_since reads them:
// what they name of the entries of the log's folder only.
struct AssocSlot {

  FileStamp stamp;
  long long read_to = 0;  // where the next read of appended rows starts
  std::uint64_t read_mark = 0;  // the file's prefix mark at `read_to`
  AssocRows rows;
  // What the reads so far found in the forms older builds wrote a block in
  // (entry_vault::AssocTail).
  std::size_t block_row_ids = 0;
  long long list_bytes = 0;
};
// Co-use logs the cache holds at most; storing one more empties it first.
inline constexpr std::size_t ASSOC_CACHE_CAP = 16;
// A ranking reads at once up to this many bytes of a memory folder's uses
// and co-use files that no read has taken in yet; more (an older build's
// files, hundreds of megabytes) are read after its reply, and it ranks
// without them meanwhile: the first prompt after a start gets its block in
// time, only its co-use boost missing.
inline constexpr long long COLD_TRACE_BYTES = 16LL << 20;
// The lines of the forms older builds wrote a block in (a use line per
// memory shown, a row of every memory shown, a list of the pinned memories
// shown declared for each block that had no room for them all) that get a
// memory folder's uses and co-use files folded after a retrieval reads
// them: a megabyte of use lines or declarations, or rows of 30,000 ids.
inline constexpr long long OLD_TRACES_FOLD_BYTES = 1 << 20;
inline constexpr std::size_t OLD_TRACES_FOLD_ROW_IDS = 30000;

}  // namespace tamberlow::recall_daemon
