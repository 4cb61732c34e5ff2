// Deep recall: the extractor reads a question with what the first search
// found and proposes follow-up queries; their hits join the first ones in
// one pool, which is reranked and assembled into one block.
#include "engine/base/text.h"
#include "engine/hooks/recall_daemon/retrieval/retrieval.h"
#include "engine/inhouse/_llm_instructions/llm_instructions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace tamberlow::recall_daemon {

namespace {

// The follow-up completion: its time-out (seconds) and token limit. It may
// start the extractor server: a question is worth the wait.
constexpr double FOLLOWUP_TIMEOUT_SEC = 25.0;
constexpr long long FOLLOWUP_MAX_TOKENS = 120;
// Memories shown to the extractor, and the characters of each.
constexpr std::size_t FOLLOWUP_MEMORIES = 12;
constexpr std::size_t FOLLOWUP_MEMORY_CHARS = 200;
// Follow-up queries kept at most, and their length bounds in characters.
constexpr std::size_t FOLLOWUPS_MAX = 3;
constexpr std::size_t FOLLOWUP_MIN_CHARS = 3;
constexpr std::size_t FOLLOWUP_MAX_CHARS = 120;
// Marks a model puts around list items: stripped from both ends of a line.
constexpr std::u32string_view FOLLOWUP_MARKS = U"-\u2022*0123456789.) ";

// Hits of one follow-up search that may join the pool, and the discount of
// their scores against the question's own hits.
constexpr std::size_t FOLLOWUP_HITS = 8;
constexpr double FOLLOWUP_DISCOUNT = 0.9;
// Weights of the rerank score and the pool score after a rerank.
constexpr double POOL_RERANK_WEIGHT = 0.5;
constexpr double POOL_SCORE_WEIGHT = 0.5;

// `s` without the characters of `marks` at either end.
std::string strip_marks(std::string_view s, std::u32string_view marks) {
  const std::u32string u = base::to_u32(s);
  std::size_t b = 0;
  std::size_t e = u.size();
  while (b < e && marks.find(u[b]) != std::u32string_view::npos) ++b;
  while (e > b && marks.find(u[e - 1]) != std::u32string_view::npos) --e;
  return base::from_u32(std::u32string_view(u).substr(b, e - b));
}

void sort_by_score(scoring::RankedEntries& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const scoring::RankedEntry& a, const scoring::RankedEntry& b) { return a.score > b.score; });
}

// The pool key of a ranked entry: its id. A ranked entry without one is an
// error of the store.
std::string pool_key(const Json& entry) {
  const Json* id = base::find(entry, "id");
  if (id == nullptr) throw std::runtime_error("ranked entry without id");
  return id->dump();
}

}  // namespace

std::vector<std::string> Retrieval::_deep_followups(const std::string& query,
                                                    const std::vector<const Json*>& top_entries) {
  namespace mr = model_runtime;
  // The question may be cut keeping its beginning, its end and the lines
  // typed between them, each memory keeping its beginning; the
  // instructions and the labels never.
  mr::PromptParts prompt{mr::fixed_part(std::string(llm_instructions::DEEP_RECALL_PROMPT) + "\n\nQuestion: "),
                         mr::cut_part(query, mr::CutKeep::kHeadAndTail), mr::fixed_part("\n\nMemories found:\n")};
  const std::size_t shown = std::min(top_entries.size(), FOLLOWUP_MEMORIES);
  if (shown == 0) prompt.push_back(mr::fixed_part("(none)"));
  for (std::size_t i = 0; i < shown; ++i) {
    prompt.push_back(mr::fixed_part(i == 0 ? "- " : "\n- "));
    prompt.push_back(mr::cut_part(base::cp_head(base::get_str(*top_entries[i], "text"), FOLLOWUP_MEMORY_CHARS)));
  }

  ExtractorCompleteOptions o;
  o.timeout = FOLLOWUP_TIMEOUT_SEC;
  o.max_tokens = FOLLOWUP_MAX_TOKENS;
  o.task = "the follow-up queries of a deep recall";
  const std::optional<std::string> answer = models_._extractor_complete(prompt, /*spawn=*/true, o);
  std::vector<std::string> out;
  if (!answer || answer->empty()) return out;
  for (const std::string& raw : base::split_lines(*answer)) {
    const std::string line = base::strip(strip_marks(base::strip(raw), FOLLOWUP_MARKS));
    if (line.empty() || base::starts_with(base::upper(line), "NONE")) continue;
    const std::size_t n = base::cp_len(line);
    if (n < FOLLOWUP_MIN_CHARS || n > FOLLOWUP_MAX_CHARS) continue;
    out.push_back(line);
    if (out.size() == FOLLOWUPS_MAX) break;
  }
  return out;
}

Json Retrieval::deep_recall(const Json& ws, const std::string& root, const std::string& query,
                            const DeepRecallOptions& opts) {
  const base::DateTime now = scoring::_now_dt();
  const QueryCandidates first = _candidates_for_query(ws, root, query, now, opts.agent);
  if (first.entries.empty() && first.entries.core.empty()) {
    return {{"block", ""}, {"followups", Json::array()}, {"n", 0}};
  }
  if (!first.ranked) {
    // An empty question has nothing to rank, whatever the models can do.
    std::string hint = query.empty() ? "an empty question has nothing to rank \u2014 ask with words"
                                     : models_.offline_hint();
    return {{"error", "models-offline"}, {"unavailable", true}, {"hint", std::move(hint)}};
  }

  const std::size_t top_n = std::min<std::size_t>(first.ranked->size(), scoring::TOPK);
  std::vector<const Json*> top;
  for (std::size_t i = 0; i < top_n; ++i) top.push_back((*first.ranked)[i].entry);
  const std::vector<std::string> followups = _deep_followups(query, top);

  // The pool, in insertion order; an id keeps the first pair it got. The
  // follow-up searches stay alive with it, since their pairs point into
  // their entry lists.
  scoring::RankedEntries pool;
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < top_n; ++i) {
    const scoring::RankedEntry& p = (*first.ranked)[i];
    if (at.emplace(pool_key(*p.entry), pool.size()).second) pool.push_back(p);
  }
  std::vector<QueryCandidates> searched;
  searched.reserve(followups.size());
  for (const std::string& fq : followups) {
    searched.push_back(_candidates_for_query(ws, root, fq, now, opts.agent));
    if (!searched.back().ranked) continue;
    const scoring::RankedEntries& hits = *searched.back().ranked;
    for (std::size_t i = 0; i < hits.size() && i < FOLLOWUP_HITS; ++i) {
      if (at.emplace(pool_key(*hits[i].entry), pool.size()).second) {
        pool.push_back({hits[i].entry, FOLLOWUP_DISCOUNT * hits[i].score});
      }
    }
  }

  scoring::RankedEntries merged = std::move(pool);
  sort_by_score(merged);
  if (const Reranker r = models_._ensure_reranker(); r && merged.size() >= 2) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(merged.size());
    for (const scoring::RankedEntry& p : merged) pairs.emplace_back(query, base::get_str(*p.entry, "text"));
    const std::vector<double> scores = r(pairs);
    // A short or empty answer does not fit the pool: its order stays.
    if (!scores.empty() && scores.size() == merged.size()) {
      for (std::size_t i = 0; i < merged.size(); ++i) {
        const double score = POOL_RERANK_WEIGHT * scores[i] + POOL_SCORE_WEIGHT * merged[i].score;
        // Sorting with NaN is undefined; such a score ranks last.
        merged[i].score = std::isnan(score) ? -std::numeric_limits<double>::infinity() : score;
      }
      sort_by_score(merged);
    }
  }

  scoring::RankedEntries chosen = scoring::diversify_ranked(merged);
  const std::size_t keep = static_cast<std::size_t>(std::max(2 * scoring::TOPK, 24));
  if (chosen.size() > keep) chosen.resize(keep);
  // Every pinned memory follows the ranked ones, as in a prompt's block:
  // none took a place among them.
  chosen.insert(chosen.end(), first.pinned.begin(), first.pinned.end());
  scoring::AssembledBlock assembled = scoring::assemble_block(first.entries.core, chosen, opts.budget, now,
                                                              memory_block_room("", "", first.pinned.size()));
  end_with_pinned_left_out(assembled.text, assembled.pinned_left_out, root);
  corpus_._record_uses(first.entries, assembled.injected);
  return {{"block", std::move(assembled.text)},
          {"followups", followups},
          {"n", static_cast<long long>(assembled.injected.size())}};
}

}  // namespace tamberlow::recall_daemon
