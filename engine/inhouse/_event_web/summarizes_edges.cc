/*
 * Links a new entry to the specifics whose vectors are most like its own, keeping those that reach
 * the similarity threshold, best first and up to a cap.
 */
#include "engine/hooks/_scoring/scoring.h"
#include "engine/inhouse/_event_web/event_web.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <algorithm>

namespace tamberlow::event_web {

std::vector<Json> derive_summarizes_edges(std::string_view new_id, std::span<const float> vec,
                                          std::span<const Specific> specifics) {
  struct Near {
    std::size_t at;
    double sim;
  };
  std::vector<Near> near;
  for (std::size_t i = 0; i < specifics.size(); ++i) {
    const Specific& s = specifics[i];
    // Leaves out the entry itself and vectors of another length, which have no cosine with `vec`.
    if (s.id == new_id || s.vec.size() != vec.size()) continue;
    const double sim = scoring::_cosine(vec, s.vec);
    if (sim >= SUMMARIZES_MIN_SIM) near.push_back({i, sim});
  }
  // Sorted before the cut, so the cap drops the least similar; equal similarities keep their input
  // order.
  std::stable_sort(near.begin(), near.end(), [](const Near& a, const Near& b) { return a.sim > b.sim; });
  if (near.size() > SUMMARIZES_MAX) near.resize(SUMMARIZES_MAX);

  std::vector<Json> edges;
  relation_web::EdgeOptions opts;
  opts.fact_id = std::string(new_id);
  opts.provenance = Json{{"source", SUMMARIZES_SOURCE}};
  for (const Near& n : near) edges.push_back(relation_web::new_edge(new_id, SUMMARIZES_REL, specifics[n.at].id, opts));
  return edges;
}

}  // namespace tamberlow::event_web
