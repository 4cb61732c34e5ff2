// Entry vectors: from each directory's embedding cache, the missing ones
// made (vector_making.h) and appended to that cache for the next retrieval.
#include "engine/base/path_identity.h"
#include "engine/hooks/recall_daemon/corpus/corpus.h"
#include "engine/hooks/recall_daemon/corpus/model_moves.h"
#include "engine/hooks/recall_daemon/corpus/vector_making.h"
#include "engine/hooks/recall_daemon/corpus/vector_wait.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_set>
#include <utility>

namespace tamberlow::recall_daemon {

namespace ec = embedding_cache;

namespace {

using Cached = std::vector<std::optional<Vector>>;

// The cached vector of each entry, looked up in its directory's embedding
// cache of `model` (loaded once per call); `out` keeps the caches alive.
Cached cached_by_lookup(std::span<const Entry> entries, const EntryKeys& keys, const std::string& model,
                        EntryVectors& out) {
  Cached cached(entries.size());
  // Entries of one directory come in runs, so the last cache is tried first.
  std::vector<std::pair<std::string_view, std::shared_ptr<const ec::EmbeddingMap>>> caches;
  std::size_t last = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view dir = keys.dir[i];
    if (dir.empty()) continue;
    if (caches.empty() || !same_text(caches[last].first, dir)) {
      auto it = std::find_if(caches.begin(), caches.end(), [&](const auto& c) { return same_text(c.first, dir); });
      if (it == caches.end()) {
        caches.emplace_back(dir, ec::_load_embed_cache(std::string(dir), model));
        note_model_move(dir, *caches.back().second, model);
        out.keep_map(caches.back().second);
        it = caches.end() - 1;
      }
      last = static_cast<std::size_t>(it - caches.begin());
    }
    cached[i] = caches[last].second->find(keys.id[i]);
  }
  return cached;
}

// A vector made from a text cut to `kept` tokens is made again once the
// server takes more than a sixteenth more of it: a few tokens more change
// a long text's vector too little to be worth a call.
bool worth_again(long long kept, std::optional<long long> room) { return room && *room > kept + kept / 16; }

// The positions of the cached vectors made from a text cut shorter than
// the server now takes (worth_again), by their caches' marks: all of those
// cut shorter than it has shown it takes, and one of those cut shorter
// than its settings or a guess allow, whose making shows whether it takes
// that much (a server started again with a larger batch shows nothing
// else, and one whose batch is smaller than its context refuses it once).
std::vector<std::size_t> cut_short(const EntryKeys& keys, const Cached& cached, const std::string& model,
                                   const model_runtime::EmbedRoom& room) {
  std::vector<std::size_t> out;
  // By directory, the ids worth making again surely, and those worth a
  // trial; entries of one directory come in runs.
  struct Worth {
    std::string_view dir;
    std::unordered_set<std::string> surely, trial;
  };
  std::vector<Worth> dirs;
  bool tried = false;
  std::size_t last = 0;
  for (std::size_t i = 0; i < cached.size(); ++i) {
    const std::string_view dir = keys.dir[i];
    if (!cached[i] || dir.empty()) continue;
    if (dirs.empty() || !same_text(dirs[last].dir, dir)) {
      auto it = std::find_if(dirs.begin(), dirs.end(), [&](const Worth& d) { return same_text(d.dir, dir); });
      if (it == dirs.end()) {
        Worth w{dir, {}, {}};
        for (auto& [id, kept] : ec::_load_embed_cache(std::string(dir), model)->cuts()) {
          if (worth_again(kept, room.shown)) {
            w.surely.insert(std::move(id));
          } else if (worth_again(kept, room.limit)) {
            w.trial.insert(std::move(id));
          }
        }
        it = dirs.insert(dirs.end(), std::move(w));
      }
      last = static_cast<std::size_t>(it - dirs.begin());
    }
    const Worth& w = dirs[last];
    if (w.surely.empty() && (tried || w.trial.empty())) continue;
    const std::string id(keys.id[i]);
    if (w.surely.contains(id)) {
      out.push_back(i);
    } else if (!tried && w.trial.contains(id)) {
      out.push_back(i);
      tried = true;
    }
  }
  return out;
}

// Views the cached vectors in `out` and makes the others (VectorMaking),
// keeping the new ones in their directories' caches (of `model`). Cached
// vectors of another width than the new ones are of another model: they
// are made again, never compared with the new ones. Those made from a text
// cut shorter than the server now takes (`room`: the tokens of text one
// input may hold there, cut_short) are made again from more of it, the
// old one serving while the new one cannot be had. With
// `claims` (a request), the missing vectors of a folder another making
// holds are left out, and with a server the making goes on beside the
// request (`makers`), which waits for it as long as its kind of request
// may (vector_wait.h) and ranks with the vectors made by then; `keys_owner`
// keeps `keys` for a making that outlives the request.
struct LeftOut {
  // Entries with an id left without a vector after one was sought for
  // them, by this making or another (0 when none is).
  std::size_t without = 0;
  bool under_way = false;  // the making of some goes on
  bool to_others = false;  // a folder's vectors were left to another making
};
LeftOut embed_missing(const Embedder& embedder, const EmbedPace& pace, const model_runtime::EmbedRoom& room,
                      std::span<const Entry> entries, const EntryKeys& keys, const Cached& cached,
                      const std::string& model, EntryVectors& out, VectorClaims* claims, VectorMakers* makers,
                      std::shared_ptr<const void> keys_owner) {
  auto held = std::make_unique<HeldClaims>(claims);
  std::vector<std::size_t> missing;
  LeftOut left;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (cached[i]) continue;
    if (held->makes(keys.dir[i])) {
      missing.push_back(i);
    } else {
      left.to_others = true;
    }
  }
  std::vector<std::size_t> longer;
  if (room.shown || room.limit) {
    for (std::size_t i : cut_short(keys, cached, model, room)) {
      if (held->makes(keys.dir[i])) longer.push_back(i);
    }
  }
  left.under_way = left.to_others;
  const bool sought = left.to_others || !missing.empty() || !longer.empty();
  // A tool's request waits until its deadline for vectors it lacks, not
  // for those made again from more of their text (the old ones serve).
  const std::optional<std::chrono::steady_clock::time_point> until =
      missing.empty() ? std::nullopt : tool_vector_deadline();
  VectorMaking::Made made;
  if (!missing.empty() || !longer.empty()) {
    VectorMaking::Plan plan;
    plan.embedder = embedder;
    plan.pace = pace;
    plan.model = model;
    plan.entries = entries;
    plan.keys = &keys;
    plan.missing = std::move(missing);
    plan.longer = std::move(longer);
    plan.cached_width.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) plan.cached_width[i] = cached[i] ? cached[i]->size() : 0;
    plan.claims = std::move(held);
    const bool beside = makers != nullptr && !pace.url.empty();
    if (beside) {
      // The request's list may be gone before the making ends: it makes
      // them from a list of its own (the same records, at the same places).
      auto list = std::make_shared<const std::vector<Entry>>(entries.begin(), entries.end());
      plan.entries = *list;
      plan.keep = {std::move(list), std::move(keys_owner)};
    }
    auto making = std::make_shared<VectorMaking>(std::move(plan));
    if (beside) {
      makers->start(making);
      const double wait =
          until ? std::chrono::duration<double>(*until - std::chrono::steady_clock::now()).count() : vector_wait_sec();
      if (!making->wait(std::max(0.0, wait))) left.under_way = true;
    } else {
      making->run();
    }
    made = making->made();
  }
  // A cached vector made again is replaced by the new one.
  std::vector<char> remade(entries.size(), 0);
  for (std::size_t k = 0; k < made.at.size(); ++k) {
    if (made.vecs[k]) remade[made.at[k]] = 1;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!cached[i] || remade[i] || (made.width != 0 && cached[i]->size() != made.width)) continue;
    out.append_map_view(keys.id[i], *cached[i], i);
  }
  for (std::size_t k = 0; k < made.at.size(); ++k) {
    if (!made.vecs[k]) continue;
    const std::size_t i = made.at[k];
    out.owned().push_back(std::move(*made.vecs[k]));
    out.append_view(keys.id[i], Vector(out.owned().back()), i);
  }
  if (!sought) {
    note_vectors_current(keys.dir);
    return left;
  }
  const auto with_id = static_cast<std::size_t>(
      std::count_if(keys.id.begin(), keys.id.end(), [](std::string_view id) { return !id.empty(); }));
  left.without = with_id - std::min(with_id, out.size());
  if (left.without == 0 && !left.to_others) note_vectors_current(keys.dir);
  return left;
}

}  // namespace

EntryVectors Corpus::_entry_vectors(const Embedder& embedder, std::span<const Entry> entries) {
  return _entry_vectors(embedder, entries, std::string_view());
}

EntryVectors Corpus::_entry_vectors(const Embedder& embedder, std::span<const Entry> entries, std::string_view dir) {
  if (!dir.empty() && !entries.empty()) {
    const std::string model = models_.embed_identity();
    if (std::shared_ptr<const ListPresence> known = list_presence(entries, dir, model)) {
      EntryVectors out;
      out.begin_list(entries, known->keys->owner);
      out.keep_map(known->map);
      out.keep(known);
      embed_missing(embedder, models_.embed_pace(), models_.embed_room(), entries, *known->keys, known->at, model,
                    out, nullptr, nullptr, {});
      return out;
    }
  }
  EntryKeys keys = EntryKeys::of(entries);
  for (std::string_view& d : keys.dir) {
    if (d.empty()) d = dir;
  }
  EntryVectors out;
  out.begin_list(entries, keys.owner);
  const std::string model = models_.embed_identity();
  embed_missing(embedder, models_.embed_pace(), models_.embed_room(), entries, keys,
                cached_by_lookup(entries, keys, model, out), model, out, nullptr, nullptr, {});
  return out;
}

EntryVectors Corpus::_entry_vectors(const Embedder& embedder, const LoadedEntries& entries) {
  const std::shared_ptr<const EntryKeys> keys = entries.keys();
  const std::optional<std::chrono::steady_clock::time_point> until = tool_vector_deadline();
  for (;;) {
    EntryVectors out;
    out.begin_list(entries.entries, keys->owner);
    const std::string model = models_.embed_identity();
    Cached cached = entries.segments.empty() ? cached_by_lookup(entries.entries, *keys, model, out)
                                             : cached_by_slot(entries, model, out);
    // A request: a folder another request is making the vectors of is
    // ranked with those there are, and so is the rest of its own folders'
    // when a server makes them slower than it may wait.
    const LeftOut left = embed_missing(embedder, models_.embed_pace(), models_.embed_room(), entries.entries, *keys,
                                       cached, model, out, &_vector_claims, &_vector_makers, keys);
    // A tool's request waits for the makings other requests began of the
    // folders whose vectors it lacks, then reads the vectors they made.
    if (left.to_others && until && std::chrono::steady_clock::now() < *until) {
      std::string_view last;
      for (std::size_t i = 0; i < cached.size(); ++i) {
        const std::string_view dir = keys->dir[i];
        if (cached[i] || dir.empty() || same_text(dir, last)) continue;
        last = dir;
        _vector_claims.wait_free(base::folder_key(std::string(dir)), *until);
      }
      continue;
    }
    if (left.without > 0) note_ranked_without({left.without, entries.size(), left.under_way});
    return out;
  }
}

namespace {

// How many of the first entries of `entries` are the very entries `held`
// was worked out for, in order.
std::size_t held_prefix(const ListPresence& held, std::span<const Entry> entries) {
  const std::size_t n = std::min(held.list.size(), entries.size());
  std::size_t same = 0;
  while (same < n && held.list[same] == entries[same].get()) ++same;
  return same;
}

}  // namespace

std::shared_ptr<const ListPresence> Corpus::list_presence(std::span<const Entry> entries, std::string_view dir,
                                                          const std::string& model) {
  const std::string path(dir);
  const std::string key = base::folder_key(path);
  const std::shared_ptr<const ListPresence> held = _list_presence.get(key);
  // How many of the list's first entries are the very entries the held
  // presence was worked out for: a list read again after an append is the
  // one before with the new entries after it.
  const std::size_t same = held && held->model == model ? held_prefix(*held, entries) : 0;
  const bool extends = held && held->model == model && same == held->list.size();
  const bool same_list = extends && same == entries.size();
  std::shared_ptr<const ec::EmbeddingMap> map = ec::_load_embed_cache(path, model);
  note_model_move(dir, *map, model);
  // The same map after the same stores finds the same vectors: its storage
  // never moves. A store since may have given any id a vector it lacked or
  // a newer one, so every entry is looked up again.
  const bool same_vectors = extends && held->map == map && held->map_stores == map->stores();
  if (same_list && same_vectors) return held;

  auto fresh = std::make_shared<ListPresence>();
  fresh->model = model;
  if (same_list) {
    fresh->list = held->list;
    fresh->dir = held->dir;
    fresh->keys = held->keys;
  } else {
    // The keys of the held entries are kept, and only those of the entries
    // after them worked out: reading the id and directory of every entry
    // is most of the cost of a look-up over a large list.
    const std::size_t kept = extends ? same : 0;
    fresh->dir = extends ? held->dir : std::make_shared<const std::string>(path);
    EntryKeys tail = EntryKeys::of(entries.subspan(kept));
    for (std::string_view& d : tail.dir) {
      if (d.empty()) {
        d = *fresh->dir;
      } else if (!same_text(d, dir)) {
        return nullptr;
      }
    }
    auto keys = std::make_shared<EntryKeys>();
    if (kept > 0) {
      keys->id = held->keys->id;
      keys->dir = held->keys->dir;
      keys->has_id = held->keys->has_id;
    }
    keys->id.insert(keys->id.end(), tail.id.begin(), tail.id.end());
    keys->dir.insert(keys->dir.end(), tail.dir.begin(), tail.dir.end());
    keys->has_id.insert(keys->has_id.end(), tail.has_id.begin(), tail.has_id.end());
    // Every entry viewed, the held ones included, is one of the list's.
    keys->owner = std::make_shared<const std::vector<Entry>>(entries.begin(), entries.end());
    fresh->list.reserve(entries.size());
    for (const Entry& e : entries) fresh->list.push_back(e.get());
    fresh->keys = std::move(keys);
  }
  fresh->map = map;
  fresh->map_stores = map->stores();
  fresh->at.reserve(entries.size());
  if (same_vectors) fresh->at.assign(held->at.begin(), held->at.end());
  for (std::size_t i = fresh->at.size(); i < entries.size(); ++i) fresh->at.push_back(map->find(fresh->keys->id[i]));
  _list_presence.put(key, fresh);
  return fresh;
}

std::shared_ptr<const EntryKeys> Corpus::_list_keys(std::span<const Entry> entries, std::string_view dir) {
  const std::shared_ptr<const ListPresence> held = _list_presence.get(base::folder_key(std::string(dir)));
  if (!held || held->list.size() != entries.size() || held_prefix(*held, entries) != entries.size()) return nullptr;
  return held->keys;
}

std::vector<std::optional<Vector>> Corpus::cached_by_slot(const LoadedEntries& entries, const std::string& model,
                                                          EntryVectors& out) {
  Cached cached(entries.size());
  for (const LoadedEntries::Segment& seg : entries.segments) {
    const SlotIndex& index = *seg.index;
    std::shared_ptr<const ec::EmbeddingMap> map = ec::_load_embed_cache(index.dir, model);
    note_model_move(index.dir, *map, model);
    out.keep_map(map);
    // The same slot against the same cache map after the same stores finds
    // the same vectors: the map's storage never moves. Its size would not
    // do: a store under a present id replaces the vector in place. Counted
    // before the look-ups, so a store meanwhile is seen next time.
    const std::size_t map_stores = map->stores();
    const std::string key = base::folder_key(index.dir);
    std::shared_ptr<const PresenceSlot> held = _vector_presence.get(key);
    if (!held || held->map != map || held->map_stores != map_stores || held->index != seg.index) {
      auto fresh = std::make_shared<PresenceSlot>();
      fresh->map = map;
      fresh->map_stores = map_stores;
      fresh->index = seg.index;
      fresh->at.reserve(index.facts.size());
      for (const EntryFacts& f : index.facts) fresh->at.push_back(map->find(f.id));
      _vector_presence.put(key, fresh);
      held = std::move(fresh);
    }
    out.keep(held);
    for (std::size_t j = 0; j < held->at.size(); ++j) cached[seg.begin + j] = held->at[j];
  }
  return cached;
}

}  // namespace tamberlow::recall_daemon
