#include "engine/hooks/_model_runtime/rerank_pairs.h"

#include "engine/hooks/_model_runtime/server_sizes.h"
#include "engine/hooks/_model_runtime/token_cut.h"

#include <algorithm>

namespace tamberlow::model_runtime {

namespace {

long long bytes(const std::string& text) { return static_cast<long long>(text.size()); }

// The server's count of `text` when it holds no more than `limit` tokens
// (limit + 1 past it); nullopt when the server cannot count.
std::optional<long long> server_count(const std::string& url, const std::string& text, long long limit) {
  if (!server_sizes(url).tokenizes) return std::nullopt;
  return count_up_to(url, text, limit);
}

// `text` within `budget` tokens of the server: on its tokens when it can
// count them, else on the share of its bytes that no count passes.
CutText fit_to(const std::string& url, const std::string& text, long long budget, CutKeep keep) {
  budget = std::max<long long>(1, budget);
  if (bytes(text) <= budget) return {text, false, std::nullopt};
  if (server_sizes(url).tokenizes) {
    if (std::optional<CutText> cut = cut_to_tokens(url, text, budget, keep)) return *cut;
  }
  return {cut_by_share(text, budget, bytes(text), keep), true, std::nullopt};
}

// A pair's count: exact when the server counted both texts whole.
struct PairCount {
  std::optional<long long> exact;
  long long bound = 0;
};

void add(RerankRequest& r, std::size_t place, std::string document, PairCount count) {
  r.places.push_back(place);
  r.documents.push_back(std::move(document));
  if (count.exact) r.taken = std::max(r.taken.value_or(0), *count.exact);
  r.bound = std::max(r.bound, count.bound);
}

}  // namespace

std::vector<RerankRequest> rerank_requests(const std::string& url,
                                           const std::vector<std::pair<std::string, std::string>>& pairs,
                                           std::optional<long long> budget) {
  RerankRequest whole;
  whole.query = pairs.empty() ? std::string() : pairs.front().first;
  long long longest_doc = 0;
  for (const auto& p : pairs) longest_doc = std::max(longest_doc, bytes(p.second));
  // Nothing says what a pair may hold, or every pair's bytes are within
  // it (a token is at least a byte): all of it whole, nothing counted.
  if (!budget || bytes(whole.query) + longest_doc <= *budget) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      add(whole, i, pairs[i].second, {std::nullopt, bytes(whole.query) + bytes(pairs[i].second)});
    }
    return {std::move(whole)};
  }
  const long long pair = std::max<long long>(2, *budget);
  const std::optional<long long> query_count = server_count(url, whole.query, pair);
  const bool query_exact = query_count && *query_count <= pair;
  const long long query_tokens = query_count.value_or(bytes(whole.query));
  const long long room = pair - query_tokens;
  // Whether each pair fits whole, and its document's count when the
  // server gave it (one within the room is exact).
  std::vector<bool> fits(pairs.size());
  std::vector<std::optional<long long>> doc_tokens(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::string& doc = pairs[i].second;
    if (room <= 0) continue;
    if (bytes(doc) <= room) {
      fits[i] = true;
    } else {
      doc_tokens[i] = server_count(url, doc, room);
      fits[i] = doc_tokens[i].value_or(bytes(doc)) <= room;
    }
  }
  // Those that do not: the query within half of a pair (whole when it
  // is), each document within the rest.
  std::optional<CutText> query;
  if (std::find(fits.begin(), fits.end(), false) != fits.end()) {
    query = query_tokens <= pair / 2
                ? CutText{whole.query, false, query_exact ? query_count : std::nullopt}
                : fit_to(url, whole.query, pair / 2, CutKeep::kHeadAndTail);
  }
  RerankRequest cut;
  if (query) cut.query = query->text;
  // A query within half goes whole with every document: one request.
  RerankRequest& into = !query || query->text == whole.query ? whole : cut;
  const long long kept = query ? query->tokens.value_or(bytes(query->text)) : 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (fits[i]) {
      const std::optional<long long> exact =
          query_exact && doc_tokens[i] ? std::optional<long long>(query_tokens + *doc_tokens[i]) : std::nullopt;
      add(whole, i, pairs[i].second, {exact, query_tokens + doc_tokens[i].value_or(bytes(pairs[i].second))});
      continue;
    }
    const CutText doc = fit_to(url, pairs[i].second, pair - kept, CutKeep::kHead);
    add(into, i, doc.text, {std::nullopt, kept + doc.tokens.value_or(bytes(doc.text))});
  }
  std::vector<RerankRequest> out;
  if (!whole.places.empty()) out.push_back(std::move(whole));
  if (!cut.places.empty()) out.push_back(std::move(cut));
  return out;
}

}  // namespace tamberlow::model_runtime
