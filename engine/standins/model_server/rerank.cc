/*
 * Scores documents against a query in two passes: the first gathers word counts, document
 * frequencies and lengths, the second sums a weight for each query term, before the results are
 * sorted.
 */
#include "engine/standins/model_server/rerank.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "engine/standins/model_server/features.h"

namespace tamberlow::standin {
namespace {

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

}  // namespace

std::vector<RerankResult> rerank(const std::string& query, const std::vector<std::string>& documents) {
  const std::size_t n = documents.size();
  std::vector<std::map<std::string, int>> tf(n);
  std::vector<double> len(n, 0.0);
  std::map<std::string, int> df;
  double total_len = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::string& w : words(documents[i])) ++tf[i][w];
    // Visits each distinct word once: one that occurs three times adds 1 to df but 3 to the
    // length.
    for (const auto& [w, c] : tf[i]) {
      ++df[w];
      len[i] += c;
    }
    total_len += len[i];
  }
  const double avg_len = n > 0 && total_len > 0.0 ? total_len / static_cast<double>(n) : 1.0;
  const std::vector<std::string> qw = words(query);
  // A set, so a word repeated in the query counts once.
  const std::set<std::string> terms(qw.begin(), qw.end());

  std::vector<RerankResult> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (const std::string& t : terms) {
      auto it = tf[i].find(t);
      if (it == tf[i].end()) continue;
      const double f = it->second;
      const double d = df[t];
      // The "+1" keeps the idf positive when a word occurs in every document.
      const double idf = std::log(1.0 + (static_cast<double>(n) - d + 0.5) / (d + 0.5));
      // One occurrence in a document of average length adds the idf itself; further ones approach
      // 2.2 times it.
      s += idf * (f * (kK1 + 1.0)) / (f + kK1 * (1.0 - kB + kB * len[i] / avg_len));
    }
    out.push_back({static_cast<int>(i), s});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const RerankResult& a, const RerankResult& b) { return a.score > b.score; });
  return out;
}

}  // namespace tamberlow::standin
