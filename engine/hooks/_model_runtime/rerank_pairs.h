// The rerank requests of one query and its documents, every (query,
// document) pair within what the server takes of one pair: a pair that
// fits goes whole; one that does not gives the query at most half of it
// (cut keeping its beginning, its end and its typed lines, token_cut.h)
// and the document the rest (cut keeping its beginning). The query is
// counted on the server's tokens. Where some pairs fit with the whole
// query and others need it cut, the two kinds go in two requests, each
// with its own query; else in one.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamberlow::model_runtime {

struct RerankRequest {
  std::string query;
  std::vector<std::size_t> places;      // each document's place among the caller's
  std::vector<std::string> documents;
  // Its largest pair in the server's tokens: at least `taken` (the
  // largest of the pairs the server counted whole; nullopt when none was)
  // and at most `bound` (bytes standing for what it did not count).
  std::optional<long long> taken;
  long long bound = 0;
};

// The requests for the documents (second elements) of `pairs` against the
// query of the first pair, at the server at `url` whose pairs may hold
// `budget` tokens of text (nullopt: nothing says, and everything goes
// whole in one request). Every document is in exactly one request, in
// the caller's order within it.
std::vector<RerankRequest> rerank_requests(const std::string& url,
                                           const std::vector<std::pair<std::string, std::string>>& pairs,
                                           std::optional<long long> budget);

}  // namespace tamberlow::model_runtime
