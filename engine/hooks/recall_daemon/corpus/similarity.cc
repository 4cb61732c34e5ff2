// Vector similarity: one query against many entries as one matrix-vector
// product per memory directory, over rows normalised once and cached while
// the directory's vector file is untouched.
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/corpus/corpus.h"

#include <cmath>
#include <stdexcept>
#include <sys/stat.h>

namespace tamberlow::recall_daemon {

namespace {

// Float32 dot product. Eight independent sums let the compiler use vector
// registers without reordering any one sum (contraction is off).
float dot_f32(const float* a, const float* b, std::size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) acc[k] += a[i + k] * b[i + k];
  }
  float tail = 0.0f;
  for (; i < n; ++i) tail += a[i] * b[i];
  return (((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]))) + tail;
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

const std::string& id_of(const Json& e) {
  const Json* id = base::find(e, "id");
  if (id == nullptr) throw std::invalid_argument("entry has no id");
  static const std::string kNone;
  return id->is_string() ? id->get_ref<const std::string&>() : kNone;
}

}  // namespace

// --- SimilarityMap ---------------------------------------------------------------------

const double* SimilarityMap::find(std::string_view id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &items_[it->second].second;
}

void SimilarityMap::set(std::string_view id, double value) {
  auto it = index_.find(id);
  if (it != index_.end()) {
    items_[it->second].second = value;
    return;
  }
  items_.emplace_back(std::string(id), value);
  index_.emplace(items_.back().first, items_.size() - 1);
}

scoring::SemanticById SimilarityMap::to_semantic_by_id() const {
  scoring::SemanticById out;
  out.reserve(items_.size());
  for (const auto& [id, v] : items_) out.insert_or_assign(id, v);
  return out;
}

// --- Similarities ------------------------------------------------------------------------

std::shared_ptr<const MatrixSlot> Corpus::_dir_matrix(const std::string& d, const std::vector<std::string_view>& ids,
                                                      const EntryVectors& vecs) {
  const double mt = vector_file_mtime(d);
  std::shared_ptr<const MatrixSlot> held = _matcache.get(d);
  if (held && held->mt == mt && same_ids(held->ids, ids)) return held;

  auto slot = std::make_shared<MatrixSlot>();
  slot->mt = mt;
  slot->ids.assign(ids.begin(), ids.end());
  for (std::size_t r = 0; r < ids.size(); ++r) {
    std::optional<Vector> v = vecs.find(ids[r]);
    if (!v) throw std::invalid_argument("no vector for entry " + std::string(ids[r]));
    if (r == 0) {
      slot->dim = v->size();
      slot->mat.resize(ids.size() * slot->dim);
    } else if (v->size() != slot->dim) {
      throw std::invalid_argument("vectors of unequal length in " + d);
    }
    float* row = slot->mat.data() + r * slot->dim;
    std::copy(v->begin(), v->end(), row);
    float n = norm_f32(row, slot->dim);
    if (n == 0.0f) n = 1.0f;
    for (std::size_t k = 0; k < slot->dim; ++k) row[k] /= n;
  }
  _matcache.put(d, slot);
  return slot;
}

SimilarityMap Corpus::_bulk_sims(Vector qv, std::span<const Entry> entries, const EntryVectors& vecs) {
  SimilarityMap out;
  std::vector<float> q(qv.begin(), qv.end());
  const double qn = static_cast<double>(norm_f32(q.data(), q.size()));
  if (qn == 0.0) {
    for (const Entry& e : entries) {
      const std::string& id = id_of(*e);
      if (vecs.contains(id)) out.set(id, 0.0);
    }
    return out;
  }
  const float qnf = static_cast<float>(qn);
  for (float& x : q) x /= qnf;

  // Groups by directory key, in order of their first entry.
  std::vector<std::pair<std::string, std::vector<std::string_view>>> groups;
  for (const Entry& e : entries) {
    const std::string& id = id_of(*e);
    if (!vecs.contains(id)) continue;
    const std::string dir = base::get_str(*e, "_dir");
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == dir; });
    if (it == groups.end()) it = groups.insert(groups.end(), {dir, {}});
    it->second.push_back(id);
  }
  for (const auto& [dir, ids] : groups) {
    std::shared_ptr<const MatrixSlot> m = _dir_matrix(dir, ids, vecs);
    if (m->dim != q.size()) throw std::invalid_argument("query vector and entry vectors differ in length");
    for (std::size_t r = 0; r < ids.size(); ++r) {
      out.set(ids[r], clamp_sim(static_cast<double>(dot_f32(m->mat.data() + r * m->dim, q.data(), m->dim))));
    }
  }
  return out;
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
