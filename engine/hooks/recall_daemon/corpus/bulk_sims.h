// One list's similarities to many query vectors (BulkSims), and the plan
// they share with a single call (SimsPlan). A consolidation pass compares
// hundreds of entries with every live one, an ingestion each candidate with
// every current entry: the work that does not depend on the query (which
// entries have a vector, their grouping by directory and each group's
// matrix) is done once for the list and serves every query, each of which
// is then one matrix-vector product per directory (similarity.cc).
#pragma once

#include "engine/hooks/recall_daemon/common/engine_state.h"
#include "engine/hooks/recall_daemon/corpus/corpus_slots.h"
#include "engine/hooks/recall_daemon/corpus/id_values.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tamberlow::recall_daemon {

class Corpus;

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

// _bulk_sims of many query vectors over one list: the ids are read when it
// is made, the groups and matrices at the first query that needs them, and
// both serve every later query. The entries, the vectors and the corpus
// must outlive it; each call gives, and throws, what _bulk_sims gives for
// the same list and vectors. One thread at a time.
class BulkSims {
 public:
  // `keys` are those of `entries` when worked out already
  // (Corpus::_list_keys); null works them out here.
  BulkSims(Corpus& corpus, std::span<const Entry> entries, const EntryVectors& vecs,
           std::shared_ptr<const EntryKeys> keys = nullptr);
  SimilarityMap operator()(Vector qv);

 private:
  Corpus& corpus_;
  std::span<const Entry> entries_;
  const EntryVectors& vecs_;
  std::shared_ptr<const EntryKeys> keys_;
  // Planned without matrices while only zero queries came.
  std::optional<SimsPlan> plan_;
  bool with_matrices_ = false;
};

}  // namespace tamberlow::recall_daemon
