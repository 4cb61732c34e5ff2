/*
 * Builds a text and a key for each ledger event, keeps embedding vectors by key in a JSON-lines
 * file, and ranks events against a query vector. ensure_index takes the vectors from the memo
 * while the file's stamp matches, else parses the file; it then embeds what is missing, writes
 * under the path's lock and stores the result in the memo. semantic_events computes the same keys
 * again to look vectors up, so an event altered after indexing is not found under its old key. The
 * memo is shared by all threads under memo_mu, which is not held while vectors are read or
 * embedded.
 */
#include "engine/inhouse/_event_catalog/event_catalog.h"

#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/hash.h"
#include "engine/base/json_text.h"
#include "engine/base/line_reader.h"
#include "engine/base/path_identity.h"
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

// Compared whole to tell whether a file changed. Size -1 keeps a missing file apart from an empty
// one, and two missing stamps are equal, so the memo also works before the file exists.
struct Stamp {
  long long dev = 0, ino = 0, mtime_ns = 0, size = -1;  // size -1: missing
  bool operator==(const Stamp&) const = default;
};

// Only a missing file or parent gives the default stamp; other errors throw, so an unreadable file
// is not taken for an absent one.
Stamp stamp_of(const std::string& path) {
  Stamp s;
  struct stat st {};
  if (!base::file_status(path, st)) {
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

// Guards the map alone. The indexes in it are const and shared, so a caller's pointer outlives a
// cleared memo.
std::mutex memo_mu;
std::unordered_map<std::string, Kept>& memo() {
  static auto* m = new std::unordered_map<std::string, Kept>();  // never destroyed: threads may outlive exit
  return *m;
}

std::string text_of(const Json& ev, std::string_view key) {
  const Json* v = base::find(ev, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// dump() escapes line breaks inside strings, so a record stays on one line whatever its key holds.
std::string vector_line(const std::string& key, const Vector& v) {
  Json rec = Json::object();
  rec["k"] = key;
  rec["v"] = v;
  return rec.dump() + "\n";
}

// The vectors of a file, and whether it held lines too long to be one.
struct ReadVectors {
  std::shared_ptr<EventIndex> index = std::make_shared<EventIndex>();
  bool damaged = false;
};

// Every vector of the file, a later line for a key winning, read a line at
// a time: a line longer than any vector (a hole a crash during an append
// left, bytes of another file) is passed over unread and said once.
ReadVectors read_vectors(const std::string& path) {
  ReadVectors out;
  std::int64_t size = 0;
  const base::UniqueFd fd(base::open_regular_file(path, &size));
  if (fd.get() == -1 && (errno == ENOENT || errno == ENOTDIR)) return out;
  if (fd.get() < 0) throw std::system_error(fd.get() == -2 ? EINVAL : errno, std::generic_category(), path);
  base::PassedOver passed;
  const bool read = base::each_line(
      fd.get(), 0, size, base::RECORD_LINE_MAX,
      [&](std::string_view line, std::int64_t) {
        // A line of the wrong shape is skipped without setting damaged, so it does not by itself
        // cause a rewrite.
        std::optional<Json> rec = base::parse_json(line);
        if (!rec || !rec->is_object()) return;
        const Json* k = base::find(*rec, "k");
        const Json* v = base::find(*rec, "v");
        if (!k || !k->is_string() || !v || !v->is_array() || v->empty()) return;
        auto vec = std::make_shared<Vector>();
        vec->reserve(v->size());
        for (const Json& x : *v) {
          // Leaves the callback before the store, so one bad element drops the whole vector rather
          // than keeping a shortened one.
          if (!x.is_number()) return;
          vec->push_back(x.get<float>());
        }
        out.index->by_key[k->get<std::string>()] = std::move(vec);
      },
      passed);
  if (!read) throw std::system_error(errno ? errno : EIO, std::generic_category(), path);
  base::say_passed_over(path, passed, "event vector");
  out.damaged = !passed.empty();
  return out;
}

// Vectors of unequal length, empty or all zero score 0.0, which also avoids a division by zero.
// For {1,0} and {1,1}: 1 / (1 * 1.414) = 0.707.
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

// The digest in event_key is taken over this text, so changing the fields or their order gives
// events new keys and has them embedded again.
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

// Falls back from "tid" to an integer "step", then to "at". Without a tid, step 4 gives "step:4#"
// and the digest.
std::string event_key(const Json& ev) {
  std::string id = text_of(ev, "tid");
  if (id.empty()) {
    const Json* step = base::find(ev, "step");
    id = step && step->is_number_integer() ? "step:" + std::to_string(step->get<long long>()) : "at:" + text_of(ev, "at");
  }
  // Sixteen hex digits for 64 bits, and the closing zero.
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

  // Kept under the folder's identity, never its path: two folders one path
  // led to in turn keep their own vectors.
  std::string memo_key = base::folder_key(mem_dir);
  IndexPtr index;
  {
    const Stamp now = stamp_of(path);
    std::lock_guard<std::mutex> hold(memo_mu);
    auto it = memo().find(memo_key);
    if (it != memo().end() && it->second.stamp == now) index = it->second.index;
  }
  // A file that held damage is written anew below, without it.
  bool damaged = false;
  if (!index) {
    ReadVectors read = read_vectors(path);
    index = std::move(read.index);
    damaged = read.damaged;
  }

  // The events without a vector, each key once.
  std::vector<std::size_t> missing;
  // Holds views into keys, which must not change from here on. Of two events with one key, only
  // the first is embedded.
  std::unordered_set<std::string_view> asked;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!index->by_key.contains(keys[i]) && asked.insert(keys[i]).second) missing.push_back(i);
  }
  // Damage alone is reason enough to go on to the write below.
  if (missing.empty() && !damaged) {
    std::lock_guard<std::mutex> hold(memo_mu);
    auto it = memo().find(memo_key);
    if (it == memo().end() || it->second.index != index) {
      const Stamp now = stamp_of(path);
      // Only a new key can push the map over its cap; replacing an entry clears nothing.
      if (it == memo().end() && memo().size() >= kMemoCap) memo().clear();
      memo()[memo_key] = Kept{now, index};
    }
    return index;
  }

  // Other threads may be reading index, so growth goes into a copy; the vectors themselves are
  // shared by pointer.
  auto grown = std::make_shared<EventIndex>(*index);
  std::string lines;
  // 150 missing events make batches of 64, 64 and 22. An empty embedder skips the loop.
  for (std::size_t from = 0; from < missing.size() && embedder; from += EMBED_BATCH) {
    const std::size_t to = std::min(missing.size(), from + EMBED_BATCH);
    std::vector<std::string> texts;
    for (std::size_t j = from; j < to; ++j) texts.push_back(passage ? passage(event_text(*events[missing[j]])) : event_text(*events[missing[j]]));
    std::optional<std::vector<Vector>> vecs = embedder(texts);
    // Vectors pair with texts by position, so a wrong count is treated as no answer. Earlier
    // batches are still written below.
    if (!vecs || vecs->size() != texts.size()) break;  // the rest waits for another call
    for (std::size_t j = from; j < to; ++j) {
      Vector& v = (*vecs)[j - from];
      // JSON has no NaN or infinity, so such a vector could not be read back. Its key stays
      // missing and is tried again on the next call.
      if (v.empty() || !std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); })) continue;
      // Must come before the next statement, which moves v away.
      lines += vector_line(keys[missing[j]], v);
      grown->by_key[keys[missing[j]]] = std::make_shared<const Vector>(std::move(v));
    }
  }

  Stamp written;
  try {
    // Held until the stamp is taken, so no other holder of this lock can write between our write
    // and its stamp.
    base::PathLock lock(path);
    // Counts distinct keys, not file lines: 20000 still fit, 20001 cause the rewrite.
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
    } else if (damaged) {
      // Every vector read and made, the damage left out.
      std::string all;
      for (const auto& [k, v] : grown->by_key) all += vector_line(k, *v);
      if (!base::atomic_write(path, all, base::TmpName::kUnique)) {
        throw std::system_error(EIO, std::generic_category(), path);
      }
    } else if (!lines.empty()) {
      // The memory directory may not exist before the first append.
      if (!base::make_dirs(mem_dir) || !base::append_locked(path, lines)) {
        throw std::system_error(EIO, std::generic_category(), path);
      }
    }
    written = stamp_of(path);
  } catch (const std::system_error&) {
    // Only the damage to leave out (a folder that refuses writes): the
    // vectors read serve all the same.
    if (!lines.empty()) throw;
    written = stamp_of(path);
  }
  memo_key = base::folder_key(mem_dir);  // made by the write when it was missing
  std::lock_guard<std::mutex> hold(memo_mu);
  if (!memo().contains(memo_key) && memo().size() >= kMemoCap) memo().clear();
  memo()[memo_key] = Kept{written, grown};
  return grown;
}

// Scores each event that has a vector, then orders only the best n. Scores 0.9, 0.5, 0.9 with k =
// 2 return events 0 and 2. The pointers returned are the caller's own.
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

// Leaves the files and the indexes already handed out as they are; the next ensure_index reads
// from disk.
void _clear_index_memo() {
  std::lock_guard<std::mutex> hold(memo_mu);
  memo().clear();
}

}  // namespace tamberlow::event_catalog
