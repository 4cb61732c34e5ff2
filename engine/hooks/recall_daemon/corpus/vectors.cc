// Entry vectors: from each directory's embedding cache, the missing ones
// embedded in chunks and appended to that cache for the next retrieval.
#include "engine/base/held_folder.h"
#include "engine/base/log.h"
#include "engine/base/path_identity.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/corpus/corpus.h"

#include <algorithm>
#include <limits>
#include <cstdio>
#include <map>
#include <optional>
#include <unordered_set>
#include <system_error>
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
        out.keep_map(caches.back().second);
        it = caches.end() - 1;
      }
      last = static_cast<std::size_t>(it - caches.begin());
    }
    cached[i] = caches[last].second->find(keys.id[i]);
  }
  return cached;
}

// How one pass embeds: in calls of at most this many bytes of text; and
// the tokens of text one input may hold at the server as far as it has
// shown it (nullopt: nothing shown), for the vectors of cut texts.
struct EmbedPlan {
  std::size_t call_bytes = std::numeric_limits<std::size_t>::max();
  std::optional<long long> room;
};

EmbedPlan plan_of(ModelPool& models) { return EmbedPlan{models.embed_call_bytes(), models.embed_room()}; }

// A vector made from a text cut to `kept` tokens is made again once the
// server takes more than a sixteenth more of it: a few tokens more change
// a long text's vector too little to be worth a call.
bool worth_again(long long kept, long long room) { return room > kept + kept / 16; }

// The positions of the cached vectors made from a text cut shorter than
// the server now takes (worth_again), by their caches' marks.
std::vector<std::size_t> cut_short(const EntryKeys& keys, const Cached& cached, const std::string& model,
                                   long long room) {
  std::vector<std::size_t> out;
  // The ids to make again, by directory; entries of one come in runs.
  std::vector<std::pair<std::string_view, std::unordered_set<std::string>>> dirs;
  std::size_t last = 0;
  for (std::size_t i = 0; i < cached.size(); ++i) {
    const std::string_view dir = keys.dir[i];
    if (!cached[i] || dir.empty()) continue;
    if (dirs.empty() || !same_text(dirs[last].first, dir)) {
      auto it = std::find_if(dirs.begin(), dirs.end(), [&](const auto& d) { return same_text(d.first, dir); });
      if (it == dirs.end()) {
        std::unordered_set<std::string> ids;
        for (auto& [id, kept] : ec::_load_embed_cache(std::string(dir), model)->cuts()) {
          if (worth_again(kept, room)) ids.insert(std::move(id));
        }
        it = dirs.insert(dirs.end(), {dir, std::move(ids)});
      }
      last = static_cast<std::size_t>(it - dirs.begin());
    }
    if (!dirs[last].second.empty() && dirs[last].second.contains(std::string(keys.id[i]))) out.push_back(i);
  }
  return out;
}

// Appends the vectors made of `todo[from, to)` to their directories'
// caches of `model`, one append per directory, each marked with the
// tokens of its text it was made from when that text was cut (`cut`). A
// cache that cannot be written costs only the saving: the vectors are
// still in this call's result, and the next call embeds them again.
void keep_vectors(const EntryKeys& keys, const std::vector<std::size_t>& todo, std::size_t from, std::size_t to,
                  const std::vector<std::optional<Embedding>>& got, const std::vector<std::optional<long long>>& cut,
                  const std::string& model) {
  struct Fresh {
    std::string_view dir;
    ec::IdVecs id_vecs;
    ec::CutMarks cuts;
  };
  std::vector<Fresh> fresh;
  for (std::size_t k = from; k < to; ++k) {
    const std::size_t i = todo[k];
    if (!got[k] || keys.dir[i].empty() || keys.id[i].empty()) continue;
    auto it = std::find_if(fresh.begin(), fresh.end(), [&](const Fresh& f) { return f.dir == keys.dir[i]; });
    if (it == fresh.end()) it = fresh.insert(fresh.end(), Fresh{keys.dir[i], {}, {}});
    it->id_vecs.emplace_back(std::string(keys.id[i]), std::vector<double>(got[k]->begin(), got[k]->end()));
    if (cut[k]) it->cuts.emplace_back(std::string(keys.id[i]), *cut[k]);
  }
  for (const auto& [dir, id_vecs, cuts] : fresh) {
    try {
      ec::_append_embed_vectors(std::string(dir), id_vecs, model, cuts);
    } catch (const ec::EmbedCacheError&) {
    } catch (const std::system_error& e) {  // its lock refused (a read-only folder, root's lock file), said once
      // A rule's refusal (a folder replaced under a read) was said where it
      // was met.
      const std::optional<base::StateFolderProblem>& refusal = base::last_refusal();
      if (!refusal || refusal->use_only() || refusal->what != e.what()) {
        base::log_once("the vectors of memories are not kept: " + std::string(e.what()));
      }
    }
  }
}

// The embedder's vectors of the entries at `todo`, in calls of at most
// EMB_CHUNK texts and the plan's bytes, each call's vectors kept in the
// caches as it ends. A call whose answer has the wrong count is logged and
// its texts left out; one without an answer is logged and ends the pass
// (the server stopped answering). A text the server refused on its own is
// left out.
std::vector<std::optional<Embedding>> embed_texts(const Embedder& embedder, std::span<const Entry> entries,
                                                  const EntryKeys& keys, const std::vector<std::size_t>& todo,
                                                  const std::string& model, const EmbedPlan& plan) {
  std::vector<std::optional<Embedding>> got_all(todo.size());
  std::vector<std::optional<long long>> cut_all(todo.size());
  std::size_t start = 0;
  while (start < todo.size()) {
    std::size_t end = start;
    std::size_t bytes = 0;
    while (end < todo.size() && end - start < EMB_CHUNK) {
      const std::size_t size = base::get_str(*entries[todo[end]], "text").size();
      if (end > start && bytes + size > plan.call_bytes) break;
      bytes += size;
      ++end;
    }
    std::vector<std::string> texts;
    texts.reserve(end - start);
    for (std::size_t k = start; k < end; ++k) {
      texts.push_back(model_runtime::_e5_passage(base::get_str(*entries[todo[k]], "text")));
    }
    std::optional<std::vector<Embedding>> got = embedder(texts);
    // Which of them the embedder sent cut to what its server takes.
    const std::vector<std::optional<long long>> cut = model_runtime::cut_tokens_of_last_embed(texts);
    if (!got || got->empty() || got->size() != texts.size()) {
      base::logf("embed batch failed ({} texts) — retrying next retrieval", texts.size());
      std::fflush(stderr);
      // A server that gave no answer would keep the request waiting on each
      // call left; one that answered wrongly may answer the next call right.
      if (!got) break;
      start = end;
      continue;
    }
    std::size_t refused = 0;
    for (std::size_t k = start; k < end; ++k) {
      Embedding& v = (*got)[k - start];
      if (v.empty()) {
        ++refused;
      } else {
        got_all[k] = std::move(v);
        cut_all[k] = cut[k - start];
      }
    }
    if (refused > 0) {
      base::logf("the embed server gave no vector for {} of {} texts — they are ranked without one until a later "
                 "retrieval gets theirs",
                 refused, texts.size());
    }
    keep_vectors(keys, todo, start, end, got_all, cut_all, model);
    start = end;
  }
  return got_all;
}

// The folders a request claimed, released when it is done with them.
class HeldClaims {
 public:
  explicit HeldClaims(VectorClaims* claims) : claims_(claims) {}
  ~HeldClaims() {
    for (const std::string& key : mine_) claims_->release(key);
  }
  HeldClaims(const HeldClaims&) = delete;
  HeldClaims& operator=(const HeldClaims&) = delete;
  // Whether this request makes the vectors of the folder `dir`: always
  // without claims; else when it claimed the folder now or before.
  bool makes(std::string_view dir) {
    if (claims_ == nullptr || dir.empty()) return true;
    auto it = std::find_if(seen_.begin(), seen_.end(), [&](const auto& p) { return p.first == dir; });
    if (it != seen_.end()) return it->second;
    const std::string key = base::folder_key(std::string(dir));
    const bool mine = claims_->claim(key);
    if (mine) mine_.push_back(key);
    seen_.emplace_back(dir, mine);
    return mine;
  }

 private:
  VectorClaims* claims_;
  std::vector<std::pair<std::string_view, bool>> seen_;
  std::vector<std::string> mine_;
};

// Views the cached vectors in `out` and embeds the others, keeping the new
// ones in their directories' caches (of `model`). Cached vectors of another
// width than the embedder's answers are of another model: they are embedded
// again, never compared with the new ones. Those made from a text cut
// shorter than the server now takes are made again from more of it (the
// old one serves while the new one cannot be had). With `claims`, the
// missing vectors of a folder another request is making are left out.
void embed_missing(const Embedder& embedder, std::span<const Entry> entries, const EntryKeys& keys,
                   const Cached& cached, const std::string& model, EntryVectors& out, const EmbedPlan& plan,
                   VectorClaims* claims) {
  HeldClaims held(claims);
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!cached[i] && held.makes(keys.dir[i])) missing.push_back(i);
  }
  std::vector<std::optional<Embedding>> got;
  if (!missing.empty()) got = embed_texts(embedder, entries, keys, missing, model, plan);
  std::size_t width = 0;
  for (const std::optional<Embedding>& v : got) {
    if (v) {
      width = v->size();
      break;
    }
  }
  const std::vector<std::size_t> short_cuts =
      plan.room ? cut_short(keys, cached, model, *plan.room) : std::vector<std::size_t>();
  std::vector<std::size_t> stale, longer;
  for (std::size_t i = 0, c = 0; i < entries.size(); ++i) {
    if (!cached[i]) continue;
    const bool cut_short_here = c < short_cuts.size() && short_cuts[c] == i;
    if (cut_short_here) ++c;
    if (width != 0 && cached[i]->size() != width) {
      if (held.makes(keys.dir[i])) stale.push_back(i);
    } else if (cut_short_here && held.makes(keys.dir[i])) {
      longer.push_back(i);
    } else {
      out.append_map_view(keys.id[i], *cached[i], i);
    }
  }
  if (!stale.empty()) {
    std::vector<std::optional<Embedding>> again = embed_texts(embedder, entries, keys, stale, model, plan);
    missing.insert(missing.end(), stale.begin(), stale.end());
    for (std::optional<Embedding>& v : again) got.push_back(std::move(v));
  }
  for (std::size_t k = 0; k < missing.size(); ++k) {
    if (!got[k]) continue;
    const std::size_t i = missing[k];
    out.owned().push_back(std::move(*got[k]));
    out.append_view(keys.id[i], Vector(out.owned().back()), i);
  }
  if (longer.empty()) return;
  std::vector<std::optional<Embedding>> again = embed_texts(embedder, entries, keys, longer, model, plan);
  for (std::size_t k = 0; k < longer.size(); ++k) {
    const std::size_t i = longer[k];
    if (again[k] && again[k]->size() == cached[i]->size()) {
      out.owned().push_back(std::move(*again[k]));
      out.append_view(keys.id[i], Vector(out.owned().back()), i);
    } else {
      out.append_map_view(keys.id[i], *cached[i], i);
    }
  }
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
      embed_missing(embedder, entries, *known->keys, known->at, model, out, plan_of(models_), nullptr);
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
  embed_missing(embedder, entries, keys, cached_by_lookup(entries, keys, model, out), model, out,
                plan_of(models_), nullptr);
  return out;
}

EntryVectors Corpus::_entry_vectors(const Embedder& embedder, const LoadedEntries& entries) {
  const EntryKeys& keys = *entries.keys();
  EntryVectors out;
  out.begin_list(entries.entries, keys.owner);
  const std::string model = models_.embed_identity();
  Cached cached = entries.segments.empty() ? cached_by_lookup(entries.entries, keys, model, out)
                                           : cached_by_slot(entries, model, out);
  // A request: a folder another request is making the vectors of is
  // ranked with those there are.
  embed_missing(embedder, entries.entries, keys, cached, model, out, plan_of(models_), &_vector_claims);
  return out;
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
