// Retrieval: a query becomes the ranked, reranked, budgeted context block
// (candidate generation, graph, file and co-use boosts, lexical top-ups, the
// exact event-ledger digests), plus iterative retrieval and deep recall.
//
//   candidates.cc   _candidates_for_query, _graph_related_ids, _assoc_boost
//   retrieve.cc     retrieve
//   query_tokens.cc query_identifiers, query_token_counts
//   digests.cc      the exact event-ledger digests a retrieval prefixes
//   intent.cc       classify_query_intent
//   deep_recall.cc  _deep_followups (follow-up queries from the extractor),
//                   deep_recall
//   iterative.cc    _missing_query_ids, retrieve_iter (the deep context of
//                   "ask" and "deep_recall")
//   ask.cc          ask: the reader model's answer from a deep context
//
// Every operation runs on the caller's thread and keeps no state of its own;
// several retrievals may run at once. None takes an engine lock itself; the
// model look-ups they make take the pool's.
#pragma once

#include "engine/hooks/_event_journal/ledger_record.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/recall_daemon/common/engine_state.h"
#include "engine/hooks/recall_daemon/corpus/corpus.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"
#include "engine/hooks/recall_daemon/retrieval/query_tokens.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace tamberlow::recall_daemon {

// Lexical hits put in front of the ranked entries at most.
inline constexpr std::size_t LEXICAL_HITS_MAX = 6;
// The most a retrieval's text may take written as a JSON string: its
// reply ({"block": ...} and the line end) must reach whole a client that
// reads at most socket_shim::REPLY_CAP bytes of it, the prompt hook.
inline constexpr std::size_t BLOCK_REPLY_BYTES = socket_shim::REPLY_CAP - 1024;
// Weights of the rerank score and the similarity in a reranked entry's
// semantic value, and the cap of a boosted similarity.
inline constexpr double RERANK_WEIGHT = 0.5;
inline constexpr double SIMILARITY_WEIGHT = 0.5;
inline constexpr double BOOSTED_SIM_CAP = 1.0;
// The co-use boost: partners of the best few entries gain, in full from
// this many shared injections on.
inline constexpr std::size_t ASSOC_ANCHORS = 3;
inline constexpr double ASSOC_FULL_COUNT = 3.0;

// What candidate generation hands to retrieval.
struct QueryCandidates {
  // Every entry the reader sees (restricted to the query's time window when
  // one applies), with their facts and the core text (`entries.core`).
  LoadedEntries entries;
  // At most max(TOPK, RERANK_POOL) pairs of unpinned entries, best first,
  // spread by source; absent when no ranking is possible (nothing stored,
  // no embedder, an empty query, or no query vector because the embed
  // server did not answer; one that answered without a vector ranks them
  // by their words). The pairs point into `entries`.
  std::optional<scoring::RankedEntries> ranked;
  // Every pinned entry of `entries`, by its hybrid score (boosts included),
  // best first, when `ranked` is present; else empty. No pinned entry
  // takes a place in `ranked`: every block shows all of them anyway.
  scoring::RankedEntries pinned;
  // Ids related to the query through the relation graph or a file it names.
  std::unordered_set<std::string> boost_ids;
};

// The similarity of each entry with an id to `query` by their words
// (scoring::text_sim), as entries are compared without an embedder.
SimilarityMap word_similarities(const LoadedEntries& entries, const std::string& query);

// Entry ids one (near) and two (far, near excluded) relation-graph hops from
// the query's words.
struct RelatedIds {
  std::unordered_set<std::string> near;
  std::unordered_set<std::string> far;
};

// Raises the similarity of the relation-graph neighbours of a query: ids in
// `near` by GRAPH_BONUS, then ids in `far` by half of it, each capped at
// BOOSTED_SIM_CAP. Ids missing from `sem` stay missing. `sem` was built over
// `entries`. Retrieval and search share it.
void apply_graph_bonus(SimilarityMap& sem, const LoadedEntries& entries, const RelatedIds& related);

// The same neighbours as the graph numbers them: its fact numbers one
// (layers[0]) and two (layers[1]) hops away, read in the graph held here.
// Empty layers when nothing is related.
struct GraphHops {
  std::shared_ptr<const GraphSlot> graph;
  relation_web::FactLayers layers;

  // The fact ids of hop `k` (0 or 1), in the order the walk met them.
  template <typename Fn>
  void each_id(std::size_t k, Fn&& fn) const {
    if (k >= layers.size()) return;
    for (const std::uint32_t f : layers[k]) fn(std::string_view(graph->walk.fact_ids[f]));
  }
  RelatedIds ids() const;
};

// apply_graph_bonus for neighbours read in the graph itself.
void apply_graph_bonus(SimilarityMap& sem, const LoadedEntries& entries, const GraphHops& hops);

// The four things retrieval asks of a query, each the same test it applies
// on its own path.
struct QueryIntent {
  std::optional<scoring::TimeWindow> temporal;  // the time window it names
  std::string state;                            // "current" or "historical"
  bool causal = false;                          // asks what caused, fixed or broke something
  std::vector<std::string> files;               // file references, at most 6
};
// Nothing is caught: a failure of a test reaches the caller.
QueryIntent classify_query_intent(const std::string& query, const OptNow& now = std::nullopt);

// What a memory block may take written as a JSON string: what a reply
// carries (BLOCK_REPLY_BYTES), less the evidence in front of it (`digest`,
// `ev_block`, each with the "\n\n" after it) and the line saying that
// pinned memories (at most `pinned`) were left out.
std::size_t memory_block_room(const std::string& digest, const std::string& ev_block, std::size_t pinned);

// Ends `block` with the line saying that `left_out` pinned memories did not
// fit in it, when any did, and says it once in the log for the project at
// `root`: every prompt meets it until some are unpinned.
void end_with_pinned_left_out(std::string& block, std::size_t left_out, const std::string& root);

// Optional arguments of retrieve.
struct RetrieveOptions {
  long long budget = entry_vault::DEFAULT_BUDGET;  // characters of the memory block
  OptNow now;                                      // absent: the current time
  Json agent = nullptr;
  Json context = nullptr;  // "compact", "standard" or "rich"
  // The uses and the injected ring are handed to after_reply() instead of
  // written before returning: only for a request that ends with this call
  // (the "retrieve" op), never for one that reads them after it.
  bool traces_after_reply = false;
  // When set, the rerank ends by then: a reranker that has not answered
  // leaves the ranking as it is without one.
  std::optional<std::chrono::steady_clock::time_point> rerank_by;
};


// An event's identity within one answer, so a recalled event shows once:
// its step ("null" when it has none), its kind and the first 60 characters
// of its command, else of its path, each as text.
using EventKey = std::tuple<std::string, std::string, std::string>;
EventKey event_key(const event_journal::LedgerRecord& ev);

// The characters of the resonance profile in a deep context for `budget`:
// max(budget x 18, 20000), the product standing at the 64-bit range's end
// instead of wrapping, since a request may carry any whole number.
long long wave_chars(long long budget);

// Optional arguments of retrieve_iter.
struct RetrieveIterOptions {
  long long budget = entry_vault::DEFAULT_BUDGET;  // of the first and the compact retrieval
  OptNow now;                                      // absent: the current time at entry
  Json agent = nullptr;
  long long max_hops = 3;   // follow-up hops at most; 0 or less: none
  bool force_deep = false;  // widen even when no identifier is missing
};

// Optional arguments of deep_recall.
struct DeepRecallOptions {
  long long budget = entry_vault::DEFAULT_BUDGET;
  Json agent = nullptr;
};

// The ask operation's defaults: its context budget, the reader's answer
// limit in tokens and its completion time-out, and the model path a hint
// names when neither a model file nor a models folder is known.
inline constexpr long long ASK_DEFAULT_BUDGET = 2500;
inline constexpr long long ASK_MAX_TOKENS = 800;
inline constexpr double READER_TIMEOUT_SEC = 600.0;
inline constexpr std::string_view READER_PLACEHOLDER_PATH = "<models-root>/reader/model.gguf";

// A caller's own completion: the answer for a prompt, or nullopt.
using CompletionFn = std::function<std::optional<std::string>(const std::string& prompt)>;

// Optional arguments of ask.
struct AskOptions {
  long long budget = ASK_DEFAULT_BUDGET;
  // When set, answers in place of the reader server: no reader look-up, no
  // busy mark, no second cancel test.
  CompletionFn complete;
  std::optional<std::string> framing;  // absent or "": reader_setup::default_framing()
  long long max_tokens = ASK_MAX_TOKENS;
  bool include_context = false;  // the reply carries "context"
  // Set by another thread when the asker has gone; only tested here, and
  // handed to the reader completion so that it ends early.
  std::shared_ptr<const model_runtime::CancelEvent> cancel;
};

class Retrieval {
 public:
  Retrieval(ModelPool& models, Corpus& corpus) : models_(models), corpus_(corpus) {}
  Retrieval(const Retrieval&) = delete;
  Retrieval& operator=(const Retrieval&) = delete;

  // The text injected for a prompt: the exact evidence blocks when the
  // query asks for them, whole and outside the budget; then the core text
  // and the lines of the ranked unpinned memories (up to LEXICAL_HITS_MAX
  // unpinned lexical hits the context cut left out first) that fit
  // `budget` in rank order, the same in the same order as with no memory
  // pinned; then the line of every pinned memory, in rank order, taking
  // none of the budget (but a session summary for a current-state
  // question); never a line cut. The
  // entry store's own selection when no ranking is possible; "" when
  // nothing is stored. Either way the text stays within BLOCK_REPLY_BYTES:
  // pinned lines that would pass it are left out, and a last line says how
  // many (once in the log for the project). Records the uses and the
  // injected ids (exactly the memories whose lines the text holds) when a
  // ranking was made. `ws` is text or null.
  std::string retrieve(const Json& ws, const std::string& root, const std::string& query,
                       const RetrieveOptions& opts = {});

  // The entries, core text, ranked pool and boost ids for a query; the
  // rerank ends by `rerank_by` when it is given.
  QueryCandidates _candidates_for_query(
      const Json& ws, const std::string& root, const std::string& query, const OptNow& now = std::nullopt,
      const Json& agent = nullptr,
      std::optional<std::chrono::steady_clock::time_point> rerank_by = std::nullopt);

  // Fact ids one and two relation-graph hops from the names that share a
  // word with the query; empty for an empty query or no match. Graph read
  // errors propagate.
  RelatedIds _graph_related_ids(const std::string& root, const std::string& reader_ref, const std::string& query);

  // Raises the similarity of entries co-used with the best three (by
  // ASSOC_BONUS scaled by the pair's count over every source, at most once
  // per entry, from the first such pair in count order, never past
  // BOOSTED_SIM_CAP); returns `sem`. Co-use never adds an entry. Given
  // `entries`, the list `sem` was built over, the co-used ids are found
  // through it (find_item_over), and the best three are of its unpinned
  // entries: every block shows every pinned one, so it was co-used with
  // every memory shown, and would raise them all.
  SimilarityMap& _assoc_boost(const std::string& root, const std::string& reader_ref, SimilarityMap& sem,
                              const LoadedEntries* entries = nullptr);

  // --- Deep context -----------------------------------------------------------

  // The question's identifiers (ASCII words of four or more characters, a
  // path with dots and slashes counting as one word), lower-cased, stop
  // words left out, that `ctx` does not contain anywhere, also not inside a
  // longer word, case ignored. Sorted; empty when every one is covered.
  static std::set<std::string> _missing_query_ids(const std::string& query, const std::string& ctx);

  // The context for a question that one retrieval may not answer: the
  // retrieval itself when nothing is missing and depth is not forced;
  // otherwise, over an eventful ledger, the exact story of the record, its
  // resonance profile, a compact retrieval and (for counting questions) the
  // record's tallies;
  // else a deep retrieval widened by up to `max_hops` hops of follow-up
  // searches, each adding what it newly found ("## Follow-up evidence:"
  // lines, and the events it recalls when TAMBERLOW_EVENT_RECALL is "1").
  // Any failure on the way gives a fresh plain retrieval, whose own failure
  // reaches the caller.
  std::string retrieve_iter(const Json& ws, const std::string& root, const std::string& query,
                            const RetrieveIterOptions& opts = {});

  // Up to three follow-up search queries the extractor proposes for a
  // question and the best entries found for it (the first TOPK are shown
  // to it); empty when it cannot be reached, answers nothing or answers
  // NONE. May start the extractor server.
  std::vector<std::string> _deep_followups(const std::string& query, const std::vector<const Json*>& top_entries);

  // One merged retrieval over the question and its follow-up queries:
  // {"block", "followups", "n"} (the block as assemble_block builds it of
  // the unpinned memories ranked and then every pinned one, within what one
  // reply carries; the queries searched; the memories placed); {"block": "", "followups": [],
  // "n": 0} when nothing is stored; {"error": "models-offline",
  // "unavailable": true, "hint": why no embed model serves} when no ranking
  // can be made. Records the uses, not the injected-memory ring. Catches
  // nothing.
  Json deep_recall(const Json& ws, const std::string& root, const std::string& query,
                   const DeepRecallOptions& opts = {});

  // The reader model's answer to a question from the deep context of
  // retrieve_iter (agent "reader", depth forced): {"answer", "ctx_chars"[,
  // "context"]}, or {"error": "cancelled"}, {"error": "no-context", "hint"}
  // or {"error": "reader-model-missing", "hint"}, or {"error": "no-answer",
  // "hint"} when the completion gave no answer or an empty one (the hint
  // says why and what to do, and the log says it too); a completion
  // cancelled while it runs answers {"error": "cancelled"}. The prompt is
  // fit to the reader's context with room for `max_tokens`: the question
  // cut keeping its beginning, its end and the lines typed between them,
  // the context its beginning.
  // Errors of the retrieval, the prompt or the completion reach the caller.
  Json ask(const Json& ws, const std::string& root, const std::string& question, const AskOptions& opts = {});

  // The exact event-ledger digests; "" when the ledger holds no evidence,
  // and on any failure (never a partial block) but a ledger that cannot be
  // read, whose event_journal::LedgerAccessError they let through.
  // The last three of the last four pass/fail flips (narrowed to the first
  // file the query names, when that finds any), each with the last durable
  // edit at or before it.
  std::string _ledger_causal_digest(const std::string& mem_dir, const std::string& query);
  // What the query's files held as of the step it names (replayed), else
  // the latest edits, quoted terms and (verbose) flips; at most six lines.
  std::string _ledger_state_digest(const std::string& mem_dir, const std::string& query, bool verbose);
  // Where the question's terms first show in the ledger. Throws like the view.
  std::string _first_evidence_block(const std::string& mem_dir, const std::string& query);
  // The recorded events relevant to the query, topped up with up to five
  // events that read like it (when an embedder is bound; a failure there
  // leaves the relevant events alone). Throws like the views.
  std::string _event_evidence_block(const std::string& mem_dir, const std::string& query);

 private:
  struct Prefixes {
    std::string digest;
    std::string ev_block;
  };
  // The digest and event-evidence prefixes of a retrieval; any failure
  // gives neither (a ledger that cannot be read is said once in the log).
  Prefixes exact_prefixes(const Json& ws, const std::string& root, const std::string& query, bool state_q);
  // What _graph_related_ids finds, as fact numbers of the cached graph.
  GraphHops graph_hops(const std::string& root, const std::string& reader_ref, const std::string& query);

  ModelPool& models_;
  Corpus& corpus_;
};

}  // namespace tamberlow::recall_daemon
