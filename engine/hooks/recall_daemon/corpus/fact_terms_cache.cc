#include "engine/hooks/recall_daemon/corpus/fact_terms_cache.h"

#include "engine/base/hash.h"
#include "engine/base/path_identity.h"
#include "engine/base/value.h"
#include "engine/hooks/recall_daemon/corpus/corpus.h"

namespace tamberlow::recall_daemon {

const scoring::FactTerms& FactTermsOf::operator()(std::string_view text) {
  const std::uint64_t key = base::fnv1a64(text);
  if (kept_) {
    if (auto it = kept_->by_text.find(key); it != kept_->by_text.end()) return it->second;
  }
  auto [it, added] = made_.try_emplace(key);
  if (added) it->second = scoring::fact_terms(text);
  return it->second;
}

std::shared_ptr<const FactTermsSlot> Corpus::_fact_terms(const std::string& dir) {
  return _fact_terms_cache.get(base::folder_key(dir));
}

void Corpus::_keep_fact_terms(const std::string& dir, FactTermsByText made, std::optional<std::span<const Entry>> entries) {
  const std::string key = base::folder_key(dir);
  const std::shared_ptr<const FactTermsSlot> kept = _fact_terms_cache.get(key);
  auto fresh = std::make_shared<FactTermsSlot>();
  if (!entries) {
    if (made.size() < FACT_TERMS_KEEP_MIN) return;
    fresh->by_text = std::move(made);
    if (kept) fresh->by_text.insert(kept->by_text.begin(), kept->by_text.end());
  } else {
    // Those of the entries' texts only: the texts of entries gone since
    // are let go. A text no one compared is not worked out: most are
    // never alike enough to another to be.
    for (const Entry& e : *entries) {
      const std::uint64_t h = base::fnv1a64(base::get_str(*e, "text"));
      if (auto it = made.find(h); it != made.end()) {
        fresh->by_text.insert(made.extract(it));
      } else if (kept) {
        if (auto at = kept->by_text.find(h); at != kept->by_text.end()) fresh->by_text.emplace(h, at->second);
      }
    }
  }
  _fact_terms_cache.put(key, std::move(fresh));
}

}  // namespace tamberlow::recall_daemon
