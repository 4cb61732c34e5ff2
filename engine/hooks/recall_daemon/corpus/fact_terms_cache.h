// The fact terms (same_fact.h) of a memory directory's texts, kept between
// requests. An ingestion compares a new fact with every stored one alike
// enough to be its duplicate, under the folder's lock, and a pass compares
// pairs of them: in a store of one project's words that is thousands of
// facts, and working out their terms again each time cost a remembered fact
// most of its wait. So each text's terms are worked out once, by the first
// that compares it (most often a pass, outside the lock), and kept while an
// entry holds the text.
#pragma once

#include "engine/hooks/_scoring/same_fact.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace tamberlow::recall_daemon {

// Terms by a 64-bit hash (base::fnv1a64) of their text.
using FactTermsByText = std::unordered_map<std::uint64_t, scoring::FactTerms>;

// What the cache holds for one directory; replaced whole, never changed.
struct FactTermsSlot {
  FactTermsByText by_text;
};

// A caller that worked out fewer terms than this keeps none: a copy of the
// slot would cost more than working them out again.
inline constexpr std::size_t FACT_TERMS_KEEP_MIN = 32;

// The terms of texts for one request: those a directory's slot holds, else
// worked out here and kept among those made. References stay valid while
// this lives.
class FactTermsOf {
 public:
  explicit FactTermsOf(std::shared_ptr<const FactTermsSlot> kept) : kept_(std::move(kept)) {}

  const scoring::FactTerms& operator()(std::string_view text);
  // The terms worked out here, for the cache.
  FactTermsByText& made() { return made_; }

 private:
  std::shared_ptr<const FactTermsSlot> kept_;
  FactTermsByText made_;
};

}  // namespace tamberlow::recall_daemon
