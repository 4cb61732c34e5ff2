/*
 * Pairs every distinct entity name with every distinct file reference and makes one relation edge
 * for each pair.
 */
#include "engine/base/text.h"
#include "engine/inhouse/_event_web/event_web.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <unordered_set>

namespace tamberlow::event_web {

namespace {

// Repeats are judged after trimming, so " a " and "a" count as one, and the first occurrence sets
// the order.
std::vector<std::string> distinct_trimmed(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& item : items) {
    std::string t = base::strip(item);
    if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::vector<Json> derive_bridge_edges(const std::vector<std::string>& names, const std::vector<std::string>& files,
                                      const std::optional<std::string>& fact_id) {
  std::vector<Json> edges;
  const std::vector<std::string> ns = distinct_trimmed(names);
  const std::vector<std::string> fs = distinct_trimmed(files);
  // Tested after trimming, so a list of blanks gives no edges, like an empty one.
  if (ns.empty() || fs.empty()) return edges;
  const Json provenance = Json{{"source", BRIDGE_SOURCE}};
  edges.reserve(ns.size() * fs.size());
  for (const std::string& name : ns) {
    for (const std::string& file : fs) {
      // Names run in the outer loop: two names and three files give six edges, the first three for
      // the first name.
      edges.push_back(relation_web::new_edge(name, BRIDGE_REL, file, {.fact_id = fact_id, .provenance = provenance}));
    }
  }
  return edges;
}

}  // namespace tamberlow::event_web
