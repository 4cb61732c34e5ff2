#include "engine/inhouse/_event_catalog/event_catalog.h"

#include "engine/base/files.h"
#include "engine/base/hash.h"
#include "engine/base/json_text.h"
#include "engine/base/path_locks.h"
#include "engine/base/text.h"
#include "engine/base/time.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <system_error>
#include <unordered_set>

namespace tamberlow::event_catalog {

namespace {

// Directories whose vectors are kept at most; storing one more empties the memo.
constexpr std::size_t kMemoCap = 8;

struct Stamp {
  long long dev = 0, ino = 0, mtime_ns = 0, size = -1;  // size -1: missing
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const std::string& path) {
  Stamp s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) throw std::system_error(errno, std::generic_category(), path);
    return s;
  }
  s.dev = static_cast<long long>(st.st_dev);
  s.ino = static_cast<long long>(st.st_ino);
  s.mtime_ns = base::nanoseconds_of(st.st_mtim);
  s.size = static_cast<long long>(st.st_size);
  return s;
}

struct Kept {
  Stamp stamp;
  IndexPtr index;
};

std::mutex memo_mu;
std::unordered_map<std::string, Kept>& memo() {
  static auto* m = new std::unordered_map<std::string, Kept>();  // never destroyed: threads may outlive exit
  return *m;
}

std::string text_of(const Json& ev, std::string_view key) {
  const Json* v = base::find(ev, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string vector_line(const std::string& key, const Vector& v) {
  Json rec = Json::object();
  rec["k"] = key;
  rec["v"] = v;
  return rec.dump() + "\n";
}

// Every vector of the file, a later line for a key winning.
std::shared_ptr<EventIndex> read_vectors(const std::string& path) {
  auto index = std::make_shared<EventIndex>();
  std::optional<std::string> data = base::read_file(path);
  if (!data) {
    if (base::file_exists(path)) throw std::system_error(EIO, std::generic_category(), path);
    return index;
  }
  std::size_t start = 0;
  while (start < data->size()) {
    std::size_t nl = data->find('\n', start);
    if (nl == std::string::npos) nl = data->size();
    std::optional<Json> rec = base::parse_json(std::string_view(*data).substr(start, nl - start));
    start = nl + 1;
    if (!rec || !rec->is_object()) continue;
    const Json* k = base::find(*rec, "k");
    const Json* v = base::find(*rec, "v");
    if (!k || !k->is_string() || !v || !v->is_array() || v->empty()) continue;
    auto vec = std::make_shared<Vector>();
    vec->reserve(v->size());
    bool ok = true;
    for (const Json& x : *v) {
      if (!x.is_number()) {
        ok = false;
        break;
      }
      vec->push_back(x.get<float>());
    }
    if (ok) index->by_key[k->get<std::string>()] = std::move(vec);
  }
  return index;
}

double cosine(const Vector& a, const Vector& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na <= 0 || nb <= 0) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace

std::string vectors_path(std::string_view mem_dir) { return std::string(mem_dir) + "/" + std::string(EVENT_VECTORS_FILE); }

std::string event_text(const Json& ev) {
  std::string out = text_of(ev, "ev");
  for (const char* key : {"tool", "path", "cmd", "symbol"}) {
    std::string v = text_of(ev, key);
    if (v.empty()) continue;
    out += ' ';
    out += v;
  }
  std::string inserted = text_of(ev, "new");
  if (!inserted.empty()) {
    out += '\n';
    out += base::cp_head(inserted, EVENT_TEXT_CHARS);
  }
  if (const Json* ok = base::find(ev, "ok"); ok && ok->is_boolean()) out += ok->get<bool>() ? "\nok" : "\nfailed";
  return out;
}

std::string event_key(const Json& ev) {
  std::string id = text_of(ev, "tid");
  if (id.empty()) {
    const Json* step = base::find(ev, "step");
    id = step && step->is_number_integer() ? "step:" + std::to_string(step->get<long long>()) : "at:" + text_of(ev, "at");
  }
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(base::fnv1a64(event_text(ev))));
  return id + "#" + digest;
}

IndexPtr ensure_index(const std::string& mem_dir, std::span<const Json* const> events, const EmbedFn& embedder,
                      const PassageFn& passage) {
  const std::string path = vectors_path(mem_dir);
  std::vector<std::string> keys;
  keys.reserve(events.size());
  for (const Json* e : events) keys.push_back(event_key(*e));

  IndexPtr index;
  {
    const Stamp now = stamp_of(path);
    std::lock_guard<std::mutex> hold(memo_mu);
    auto it = memo().find(mem_dir);
    if (it != memo().end() && it->second.stamp == now) index = it->second.index;
  }
  if (!index) index = read_vectors(path);

  // The events without a vector, each key once.
  std::vector<std::size_t> missing;
  std::unordered_set<std::string_view> asked;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!index->by_key.contains(keys[i]) && asked.insert(keys[i]).second) missing.push_back(i);
  }
  if (missing.empty() && index) {
    std::lock_guard<std::mutex> hold(memo_mu);
    auto it = memo().find(mem_dir);
    if (it == memo().end() || it->second.index != index) {
      const Stamp now = stamp_of(path);
      if (it == memo().end() && memo().size() >= kMemoCap) memo().clear();
      memo()[mem_dir] = Kept{now, index};
    }
    return index;
  }

  auto grown = std::make_shared<EventIndex>(*index);
  std::string lines;
  for (std::size_t from = 0; from < missing.size() && embedder; from += EMBED_BATCH) {
    const std::size_t to = std::min(missing.size(), from + EMBED_BATCH);
    std::vector<std::string> texts;
    for (std::size_t j = from; j < to; ++j) texts.push_back(passage ? passage(event_text(*events[missing[j]])) : event_text(*events[missing[j]]));
    std::optional<std::vector<Vector>> vecs = embedder(texts);
    if (!vecs || vecs->size() != texts.size()) break;  // the rest waits for another call
    for (std::size_t j = from; j < to; ++j) {
      Vector& v = (*vecs)[j - from];
      if (v.empty() || !std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); })) continue;
      lines += vector_line(keys[missing[j]], v);
      grown->by_key[keys[missing[j]]] = std::make_shared<const Vector>(std::move(v));
    }
  }

  Stamp written;
  {
    base::PathLock lock(path);
    if (grown->by_key.size() > EVENT_VECTORS_MAX) {
      // Keep the vectors of the events indexed now, drop the rest.
      auto kept = std::make_shared<EventIndex>();
      std::string all;
      for (const std::string& k : keys) {
        auto it = grown->by_key.find(k);
        if (it == grown->by_key.end() || kept->by_key.contains(k)) continue;
        kept->by_key.emplace(k, it->second);
        all += vector_line(k, *it->second);
      }
      if (!base::atomic_write(path, all, base::TmpName::kUnique)) {
        throw std::system_error(EIO, std::generic_category(), path);
      }
      grown = std::move(kept);
    } else if (!lines.empty()) {
      if (!base::make_dirs(mem_dir) || !base::append_locked(path, lines)) {
        throw std::system_error(EIO, std::generic_category(), path);
      }
    }
    written = stamp_of(path);
  }
  std::lock_guard<std::mutex> hold(memo_mu);
  if (!memo().contains(mem_dir) && memo().size() >= kMemoCap) memo().clear();
  memo()[mem_dir] = Kept{written, grown};
  return grown;
}

std::vector<const Json*> semantic_events(std::span<const Json* const> events, const std::optional<Vector>& qvec,
                                         const EventIndex& index, std::size_t k) {
  std::vector<const Json*> out;
  if (!qvec || qvec->empty() || k == 0) return out;
  std::vector<std::pair<double, std::size_t>> scored;
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto it = index.by_key.find(event_key(*events[i]));
    if (it == index.by_key.end()) continue;
    scored.emplace_back(cosine(*qvec, *it->second), i);
  }
  const std::size_t n = std::min(k, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(n), scored.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
  for (std::size_t j = 0; j < n; ++j) out.push_back(events[scored[j].second]);
  return out;
}

void _clear_index_memo() {
  std::lock_guard<std::mutex> hold(memo_mu);
  memo().clear();
}

}  // namespace tamberlow::event_catalog
