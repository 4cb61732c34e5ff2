// Lexical relevance for the stand-in reranker: a BM25 score of each
// document for the query, with the request's documents as the corpus.
#pragma once

#include <string>
#include <vector>

namespace tamberlow::standin {

struct RerankResult {
  int index = 0;        // position of the document in the request
  double score = 0.0;   // higher is more relevant; 0 when no query word occurs
};

// One result per document, best first; equal scores keep document order.
std::vector<RerankResult> rerank(const std::string& query, const std::vector<std::string>& documents);

}  // namespace tamberlow::standin
