// Vector similarity: one query against many entries as one matrix-vector
// product per memory directory, over rows normalised once and cached while
// the directory's vector file is untouched; for many queries over one list,
// the plan of its groups and matrices made once (BulkSims).
#include "engine/base/files.h"
#include "engine/base/path_identity.h"
#include "engine/base/threads.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/corpus/bulk_sims.h"
#include "engine/hooks/recall_daemon/corpus/corpus.h"
#include "engine/hooks/recall_daemon/corpus/corpus_limits.h"
#include "engine/hooks/recall_daemon/corpus/model_access.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <sys/stat.h>

namespace tamberlow::recall_daemon {

namespace {

// Float32 dot product of `a` (each value divided by `scale` first when
// kScaled) and `b`. Sixteen independent sums in four 4-lane vectors (the
// compiler's own vector type, which every target has), added up in a fixed
// order; contraction is off, so no sum is fused or reordered. Scaled, it
// makes the very sums the unscaled product makes of `a` divided in place:
// a matrix row needs no normalised copy.
template <bool kScaled>
float dot_impl(const float* a, float scale, const float* b, std::size_t n) {
  typedef float v4 __attribute__((vector_size(16)));
  const v4 zero = {0, 0, 0, 0};
  const v4 by = {scale, scale, scale, scale};
  v4 s0 = zero, s1 = zero, s2 = zero, s3 = zero;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    v4 x0, x1, x2, x3, y0, y1, y2, y3;
    std::memcpy(&x0, a + i, sizeof x0);
    std::memcpy(&x1, a + i + 4, sizeof x1);
    std::memcpy(&x2, a + i + 8, sizeof x2);
    std::memcpy(&x3, a + i + 12, sizeof x3);
    if constexpr (kScaled) {
      x0 /= by;
      x1 /= by;
      x2 /= by;
      x3 /= by;
    }
    std::memcpy(&y0, b + i, sizeof y0);
    std::memcpy(&y1, b + i + 4, sizeof y1);
    std::memcpy(&y2, b + i + 8, sizeof y2);
    std::memcpy(&y3, b + i + 12, sizeof y3);
    s0 += x0 * y0;
    s1 += x1 * y1;
    s2 += x2 * y2;
    s3 += x3 * y3;
  }
  const v4 s = (s0 + s1) + (s2 + s3);
  float sum = (s[0] + s[1]) + (s[2] + s[3]);
  for (; i < n; ++i) sum += (kScaled ? a[i] / scale : a[i]) * b[i];
  return sum;
}

float dot_f32(const float* a, const float* b, std::size_t n) { return dot_impl<false>(a, 1.0f, b, n); }
float scaled_dot_f32(const float* a, float scale, const float* b, std::size_t n) {
  return dot_impl<true>(a, scale, b, n);
}

float norm_f32(const float* a, std::size_t n) { return std::sqrt(dot_f32(a, a, n)); }

// Clamped at 0.0 below; an undefined value (NaN) counts as 0.0.
double clamp_sim(double s) { return s > 0.0 ? s : 0.0; }

// Modification time of the directory's vector file in seconds, as the reads
// of the caller's folders reach it; 0.0 for the directory "" and for a file
// that cannot be examined.
double vector_file_mtime(const std::string& d) {
  if (d.empty()) return 0.0;
  struct stat st {};
  if (!base::file_status(embedding_cache::_embed_cache_path(d), st)) return 0.0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Runs `run(begin, end)` over rows [0, rows) in `parts` runs of rows, one
// per thread (the first on the calling thread); a run whose thread cannot be
// started runs here. Each row's work is the same however the rows are cut.
void over_row_runs(std::size_t rows, std::size_t parts, const std::function<void(std::size_t, std::size_t)>& run) {
  const std::size_t chunk = (rows + parts - 1) / std::max<std::size_t>(parts, 1);
  std::vector<std::thread> helpers;
  for (std::size_t p = 1; p < parts; ++p) {
    const std::size_t begin = std::min(rows, p * chunk), end = std::min(rows, (p + 1) * chunk);
    if (begin == end) continue;
    try {
      helpers.push_back(base::guarded_thread("similarity", [&run, begin, end] { run(begin, end); }));
    } catch (const std::system_error&) {
      run(begin, end);  // no thread to be had: this part runs here
    }
  }
  run(0, std::min(rows, chunk));
  for (std::thread& t : helpers) t.join();
}

// How many threads a pass over a matrix of `floats` values gets.
std::size_t parts_for(std::size_t floats, std::size_t most) {
  if (floats < PARALLEL_MATVEC_FLOATS) return 1;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, most);
}

// out[r] = row r of `m` times `q`. One core cannot pull a large matrix from
// memory fast enough, so one of many rows is split over a few threads; each
// row's arithmetic is the same either way.
void mat_vec(const MatrixSlot& m, const float* q, std::vector<float>& out) {
  const std::size_t rows = m.ids.size();
  out.resize(rows);
  over_row_runs(rows, parts_for(rows * m.dim, PARALLEL_MATVEC_PARTS), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) out[r] = scaled_dot_f32(m.rows[r], m.norms[r], q, m.dim);
  });
}

}  // namespace

// --- SimilarityMap ---------------------------------------------------------------------

scoring::SemanticById SimilarityMap::to_semantic_by_id() const {
  scoring::SemanticById out;
  out.reserve(size());
  for (std::size_t k = 0; k < size(); ++k) out.insert_or_assign(std::string(id_at(k)), value_at(k));
  return out;
}

// --- Similarities ------------------------------------------------------------------------

std::shared_ptr<const MatrixSlot> Corpus::_dir_matrix(const std::string& d, const std::vector<std::string_view>& ids,
                                                      const EntryVectors& vecs) {
  return matrix_of(d, ids, vecs, [&](std::size_t r) {
    std::optional<std::size_t> k = vecs.find_item(ids[r]);
    if (!k) throw std::invalid_argument("no vector for entry " + std::string(ids[r]));
    return *k;
  });
}

namespace {

// Whether `ids` are the very views `m` remembers: the same places and
// lengths, in texts its owner still keeps alive, are the same texts.
bool same_views(const MatrixSlot& m, const std::vector<std::string_view>& ids) {
  return m.id_owner != nullptr && m.id_views.size() == ids.size() &&
         (ids.empty() || std::memcmp(m.id_views.data(), ids.data(), ids.size() * sizeof(std::string_view)) == 0);
}

// `m` remembering the views of `ids` and their owner instead of its own:
// the same rows (their values are not copied), and the texts the old views
// named are no longer held.
std::shared_ptr<const MatrixSlot> with_views(const MatrixSlot& m, const std::vector<std::string_view>& ids,
                                             std::shared_ptr<const void> owner) {
  auto slot = std::make_shared<MatrixSlot>(m);
  slot->id_views = ids;
  slot->id_owner = std::move(owner);
  return slot;
}

}  // namespace

std::shared_ptr<const MatrixSlot> Corpus::matrix_of(const std::string& d, const std::vector<std::string_view>& ids,
                                                    const EntryVectors& vecs,
                                                    const std::function<std::size_t(std::size_t)>& row_of,
                                                    bool cached, std::shared_ptr<const void> ids_owner) {
  const double mt = vector_file_mtime(d);
  const std::string key = cached ? base::folder_key(d) : std::string();
  if (cached) {
    std::shared_ptr<const MatrixSlot> held = _matcache.get(key);
    // The width too: vectors of another model may stand under the same ids
    // while their cache is being written anew.
    if (held && held->mt == mt && (ids.empty() || vecs.value_at(row_of(0)).size() == held->dim)) {
      if (same_views(*held, ids)) return held;
      if (held->ids.equals(ids)) {
        if (ids_owner == nullptr) return held;
        // The same ids in texts of their own (the entries were read again):
        // remembered from now on, so the next query finds them by place.
        std::shared_ptr<const MatrixSlot> renamed = with_views(*held, ids, std::move(ids_owner));
        _matcache.put(key, renamed);
        return renamed;
      }
    }
  }

  auto slot = std::make_shared<MatrixSlot>();
  slot->mt = mt;
  slot->ids = base::PackedTexts(ids);
  // Every row is looked up (and checked) first, in order. A vector a map
  // holds is viewed; any other is copied, since it lives only as long as
  // `vecs`.
  std::vector<std::size_t> items(ids.size());
  std::size_t to_copy = 0;
  for (std::size_t r = 0; r < ids.size(); ++r) {
    items[r] = row_of(r);
    const std::size_t len = vecs.value_at(items[r]).size();
    if (r == 0) {
      slot->dim = len;
    } else if (len != slot->dim) {
      throw std::invalid_argument("vectors of unequal length in " + d);
    }
    if (!vecs.from_map(items[r])) ++to_copy;
  }
  const std::size_t dim = slot->dim;
  slot->keep = vecs.maps();
  if (to_copy > 0) slot->copies = std::make_shared_for_overwrite<float[]>(to_copy * dim);
  slot->rows.resize(ids.size());
  for (std::size_t r = 0, c = 0; r < ids.size(); ++r) {
    const Vector v = vecs.value_at(items[r]);
    if (vecs.from_map(items[r])) {
      slot->rows[r] = v.data();
    } else {
      float* copy = slot->copies.get() + (c++) * dim;
      std::copy(v.begin(), v.end(), copy);
      slot->rows[r] = copy;
    }
  }
  slot->norms.resize(ids.size());
  over_row_runs(ids.size(), parts_for(ids.size() * dim, PARALLEL_MATRIX_BUILD_PARTS),
                [&](std::size_t begin, std::size_t end) {
                  for (std::size_t r = begin; r < end; ++r) {
                    const float n = norm_f32(slot->rows[r], dim);
                    slot->norms[r] = n == 0.0f ? 1.0f : n;
                  }
                });
  if (cached && ids_owner != nullptr) {
    slot->id_views = ids;
    slot->id_owner = std::move(ids_owner);
  }
  if (cached) _matcache.put(key, slot);
  return slot;
}

namespace {

// The item of `vecs` that is the vector of entry `i` of the list, looked up
// by position when `vecs` was made for this list; nullopt for none.
std::optional<std::size_t> item_of(const EntryVectors& vecs, std::span<const Entry> entries, const EntryKeys& keys,
                                   std::size_t i) {
  if (std::optional<std::ptrdiff_t> k = vecs.item_at_entry(entries, i)) {
    return *k < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(*k));
  }
  return vecs.find_item(keys.id[i]);
}

}  // namespace

SimsPlan Corpus::plan_sims(std::span<const Entry> entries, const EntryKeys& keys, const EntryVectors& vecs,
                           bool cached, bool matrices) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!keys.has_id[i]) throw std::invalid_argument("entry has no id");
  }
  SimsPlan plan;
  // Groups by directory key, in order of their first entry.
  std::vector<std::string_view> dirs;
  std::size_t last = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!item_of(vecs, entries, keys, i)) continue;
    plan.with_vector.push_back(i);
    if (dirs.empty() || !same_text(dirs[last], keys.dir[i])) {
      auto it = std::find_if(dirs.begin(), dirs.end(), [&](std::string_view d) { return same_text(d, keys.dir[i]); });
      if (it == dirs.end()) {
        it = dirs.insert(dirs.end(), keys.dir[i]);
        plan.groups.emplace_back();
      }
      last = static_cast<std::size_t>(it - dirs.begin());
    }
    SimsPlan::Group& g = plan.groups[last];
    g.pos.push_back(i);
    g.ids.push_back(keys.id[i]);
  }
  for (std::size_t k = 0; matrices && k < plan.groups.size(); ++k) {
    SimsPlan::Group& g = plan.groups[k];
    g.matrix = matrix_of(std::string(dirs[k]), g.ids, vecs,
                         [&](std::size_t r) { return *item_of(vecs, entries, keys, g.pos[r]); }, cached, keys.owner);
  }
  return plan;
}

SimilarityMap Corpus::sims_by_plan(Vector qv, std::span<const Entry> entries, const EntryKeys& keys,
                                   const SimsPlan& plan) {
  SimilarityMap out;
  out.begin_list(entries, keys.owner);
  std::vector<float> q(qv.begin(), qv.end());
  const double qn = static_cast<double>(norm_f32(q.data(), q.size()));
  if (qn == 0.0) {
    for (std::size_t i : plan.with_vector) out.append_view(keys.id[i], 0.0, i);
    return out;
  }
  const float qnf = static_cast<float>(qn);
  for (float& x : q) x /= qnf;
  std::vector<float> products;
  for (const SimsPlan::Group& g : plan.groups) {
    // Vectors of another width are of another model than the query's (one
    // started behind the same URL while they were read): they are like
    // nothing it could ask, and their entries go as without a vector.
    if (g.matrix->dim != q.size()) continue;
    mat_vec(*g.matrix, q.data(), products);
    for (std::size_t r = 0; r < g.ids.size(); ++r) {
      out.append_view(g.ids[r], clamp_sim(static_cast<double>(products[r])), g.pos[r]);
    }
  }
  return out;
}

SimilarityMap Corpus::sims_of(Vector qv, std::span<const Entry> entries, const EntryKeys& keys,
                              const EntryVectors& vecs, bool cached) {
  // A zero query vector is similar to nothing: no matrix is needed.
  const bool zero = norm_f32(qv.data(), qv.size()) == 0.0f;
  return sims_by_plan(qv, entries, keys, plan_sims(entries, keys, vecs, cached, !zero));
}

BulkSims::BulkSims(Corpus& corpus, std::span<const Entry> entries, const EntryVectors& vecs,
                   std::shared_ptr<const EntryKeys> keys)
    : corpus_(corpus),
      entries_(entries),
      vecs_(vecs),
      keys_(keys ? std::move(keys) : std::make_shared<const EntryKeys>(EntryKeys::of(entries))) {}

SimilarityMap BulkSims::operator()(Vector qv) {
  // As sims_of: a zero query needs no matrix, so it neither builds one nor
  // fails on vectors of unequal lengths.
  const bool zero = norm_f32(qv.data(), qv.size()) == 0.0f;
  if (!plan_ || (!zero && !with_matrices_)) {
    plan_ = corpus_.plan_sims(entries_, *keys_, vecs_, true, !zero);
    with_matrices_ = !zero;
  }
  return corpus_.sims_by_plan(qv, entries_, *keys_, *plan_);
}

void Corpus::_warm_ingestion(const std::string& dir, std::span<const Entry> entries) {
  const Embedder embedder = engine_embedder(models_);
  if (!embedder || entries.empty()) return;
  const EntryVectors vecs = _entry_vectors(embedder, entries, dir);
  if (std::shared_ptr<const EntryKeys> keys = _list_keys(entries, dir)) plan_sims(entries, *keys, vecs, true, true);
}

SimilarityMap Corpus::_bulk_sims(Vector qv, std::span<const Entry> entries, const EntryVectors& vecs) {
  return sims_of(qv, entries, EntryKeys::of(entries), vecs);
}

SimilarityMap Corpus::_bulk_sims(Vector qv, const LoadedEntries& entries, const EntryVectors& vecs) {
  return sims_of(qv, entries.entries, *entries.keys(), vecs);
}

SimilarityMap Corpus::_bulk_sims_once(Vector qv, const LoadedEntries& entries, const EntryVectors& vecs) {
  return sims_of(qv, entries.entries, *entries.keys(), vecs, false);
}

SimilarityMap Corpus::_bulk_sims_once(Vector qv, std::span<const Entry> entries, const EntryVectors& vecs) {
  return sims_of(qv, entries, EntryKeys::of(entries), vecs, false);
}

double Corpus::_similarity(std::string_view a, std::string_view b) {
  Embedder embedder = engine_embedder(models_);
  if (!embedder) return scoring::text_sim(a, b);
  auto first_vector = [&](std::string_view text) {
    std::optional<std::vector<Embedding>> got = embedder({model_runtime::_e5_passage(text)});
    if (!got || got->empty() || got->front().empty()) throw std::runtime_error("the embedder returned no vector");
    return std::move(got->front());
  };
  const Embedding va = first_vector(a);
  const Embedding vb = first_vector(b);
  return clamp_sim(scoring::_cosine(std::span<const float>(va), std::span<const float>(vb)));
}

}  // namespace tamberlow::recall_daemon
