// Vector similarity: one query against many entries as one matrix-vector
// product per memory directory, over rows normalised once and cached while
// the directory's vector file is untouched.
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/corpus/corpus.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

namespace tamberlow::recall_daemon {

namespace {

// Float32 dot product. Sixteen independent sums in two vector registers
// (the vector type is the compiler's own, so no instruction set is
// assumed), added up in a fixed order; contraction is off, so no sum is
// fused or reordered.
float dot_f32(const float* a, const float* b, std::size_t n) {
  typedef float v8 __attribute__((vector_size(32)));
  v8 acc0 = {0, 0, 0, 0, 0, 0, 0, 0};
  v8 acc1 = acc0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    v8 x0, y0, x1, y1;
    std::memcpy(&x0, a + i, sizeof x0);
    std::memcpy(&y0, b + i, sizeof y0);
    std::memcpy(&x1, a + i + 8, sizeof x1);
    std::memcpy(&y1, b + i + 8, sizeof y1);
    acc0 += x0 * y0;
    acc1 += x1 * y1;
  }
  const v8 acc = acc0 + acc1;
  float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float norm_f32(const float* a, std::size_t n) { return std::sqrt(dot_f32(a, a, n)); }

// Clamped at 0.0 below; an undefined value (NaN) counts as 0.0.
double clamp_sim(double s) { return s > 0.0 ? s : 0.0; }

// Modification time of the directory's vector file in seconds; 0.0 for the
// key "" and for a file that cannot be examined.
double vector_file_mtime(const std::string& d) {
  if (d.empty()) return 0.0;
  struct stat st {};
  if (::stat(embedding_cache::_embed_cache_path(d).c_str(), &st) != 0) return 0.0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

bool same_ids(const std::vector<std::string>& held, const std::vector<std::string_view>& ids) {
  if (held.size() != ids.size()) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (held[i] != ids[i]) return false;
  }
  return true;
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
  std::vector<Vector> rows;
  rows.reserve(ids.size());
  for (std::string_view id : ids) {
    const Vector* v = vecs.find(id);
    if (v == nullptr) throw std::invalid_argument("no vector for entry " + std::string(id));
    rows.push_back(*v);
  }
  return matrix_of(d, ids, rows);
}

std::shared_ptr<const MatrixSlot> Corpus::matrix_of(const std::string& d, const std::vector<std::string_view>& ids,
                                                    const std::vector<Vector>& rows) {
  const double mt = vector_file_mtime(d);
  std::shared_ptr<const MatrixSlot> held = _matcache.get(d);
  if (held && held->mt == mt && same_ids(held->ids, ids)) return held;

  auto slot = std::make_shared<MatrixSlot>();
  slot->mt = mt;
  slot->ids.assign(ids.begin(), ids.end());
  slot->dim = rows.empty() ? 0 : rows.front().size();
  slot->mat.resize(rows.size() * slot->dim);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != slot->dim) throw std::invalid_argument("vectors of unequal length in " + d);
    float* row = slot->mat.data() + r * slot->dim;
    std::copy(rows[r].begin(), rows[r].end(), row);
    float n = norm_f32(row, slot->dim);
    if (n == 0.0f) n = 1.0f;
    for (std::size_t k = 0; k < slot->dim; ++k) row[k] /= n;
  }
  _matcache.put(d, slot);
  return slot;
}

namespace {

// The vector of entry `i` of the list, looked up by position when `vecs`
// was made for this list.
std::optional<Vector> vector_of(const EntryVectors& vecs, std::span<const Entry> entries, const EntryKeys& keys,
                                std::size_t i) {
  if (std::optional<const Vector*> at = vecs.at_entry(entries, i)) {
    return *at == nullptr ? std::nullopt : std::optional<Vector>(**at);
  }
  const Vector* v = vecs.find(keys.id[i]);
  return v == nullptr ? std::nullopt : std::optional<Vector>(*v);
}

}  // namespace

SimilarityMap Corpus::sims_of(Vector qv, std::span<const Entry> entries, const EntryKeys& keys,
                              const EntryVectors& vecs) {
  SimilarityMap out;
  out.begin_list(entries, keys.owner);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!keys.has_id[i]) throw std::invalid_argument("entry has no id");
  }
  std::vector<float> q(qv.begin(), qv.end());
  const double qn = static_cast<double>(norm_f32(q.data(), q.size()));
  if (qn == 0.0) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (vector_of(vecs, entries, keys, i)) out.append_view(keys.id[i], 0.0, i);
    }
    return out;
  }
  const float qnf = static_cast<float>(qn);
  for (float& x : q) x /= qnf;

  // Groups by directory key, in order of their first entry: (key, list
  // positions, ids, vectors).
  struct Group {
    std::string_view dir;
    std::vector<std::size_t> pos;
    std::vector<std::string_view> ids;
    std::vector<Vector> rows;
  };
  std::vector<Group> groups;
  std::size_t last = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::optional<Vector> v = vector_of(vecs, entries, keys, i);
    if (!v) continue;
    if (groups.empty() || groups[last].dir != keys.dir[i]) {
      auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.dir == keys.dir[i]; });
      if (it == groups.end()) it = groups.insert(groups.end(), Group{keys.dir[i], {}, {}, {}});
      last = static_cast<std::size_t>(it - groups.begin());
    }
    Group& g = groups[last];
    g.pos.push_back(i);
    g.ids.push_back(keys.id[i]);
    g.rows.push_back(*v);
  }
  for (const Group& g : groups) {
    std::shared_ptr<const MatrixSlot> m = matrix_of(std::string(g.dir), g.ids, g.rows);
    if (m->dim != q.size()) throw std::invalid_argument("query vector and entry vectors differ in length");
    for (std::size_t r = 0; r < g.ids.size(); ++r) {
      out.append_view(g.ids[r], clamp_sim(static_cast<double>(dot_f32(m->mat.data() + r * m->dim, q.data(), m->dim))),
                      g.pos[r]);
    }
  }
  return out;
}

SimilarityMap Corpus::_bulk_sims(Vector qv, std::span<const Entry> entries, const EntryVectors& vecs) {
  return sims_of(qv, entries, EntryKeys::of(entries), vecs);
}

SimilarityMap Corpus::_bulk_sims(Vector qv, const LoadedEntries& entries, const EntryVectors& vecs) {
  return sims_of(qv, entries.entries, EntryKeys::of(entries), vecs);
}

double Corpus::_similarity(std::string_view a, std::string_view b) {
  Embedder embedder = engine_embedder(models_);
  if (!embedder) return scoring::text_sim(a, b);
  auto first_vector = [&](std::string_view text) {
    std::optional<std::vector<Embedding>> got = embedder({model_runtime::_e5_passage(text)});
    if (!got || got->empty()) throw std::runtime_error("the embedder returned no vector");
    return std::move(got->front());
  };
  const Embedding va = first_vector(a);
  const Embedding vb = first_vector(b);
  return clamp_sim(scoring::_cosine(std::span<const float>(va), std::span<const float>(vb)));
}

}  // namespace tamberlow::recall_daemon
