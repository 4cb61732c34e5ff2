// Reconciliation of candidates with the closest existing entry.
#include "engine/base/text.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/corpus/bulk_sims.h"
#include "engine/hooks/recall_daemon/corpus/model_access.h"
#include "engine/hooks/recall_daemon/ingest/alike.h"
#include "engine/hooks/recall_daemon/ingest/ingest.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_llm_instructions/llm_instructions.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_map>

namespace tamberlow::recall_daemon {

namespace {

// An entry used this recently (days) makes an update of it more important.
constexpr double RECENT_USE_DAYS = 1.0;
// Salience an update of a recently used entry adds to the candidate.
constexpr double UPDATE_RAISE = 0.1;
constexpr double SALIENCE_CAP = 1.0;

// A text field for the prompt: "" when missing, the text form otherwise.
std::string prompt_text(const Json& m) {
  const Json* v = base::find(m, "text");
  if (v == nullptr) return "";
  return v->is_string() ? v->get<std::string>() : base::value_text(*v);
}

// The passage text of a candidate: its `text` untrimmed, "" when missing.
std::string passage_of(const Json& c) {
  const Json* v = base::find(c, "text");
  if (v == nullptr || v->is_null()) return model_runtime::_e5_passage("");
  return model_runtime::_e5_passage(v->is_string() ? v->get<std::string>() : base::value_text(*v));
}

std::optional<long long> pair_number(const Json& i) {
  if (i.is_number_integer()) return i.get<long long>();
  if (i.is_number_unsigned()) {
    const auto u = i.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return static_cast<long long>(u);
  }
  return std::nullopt;
}

// `salience` of a map as a number: `dflt` when the key is missing, nullopt
// when its value cannot be read as one.
std::optional<double> salience_or(const Json& m, double dflt) {
  const Json* v = base::find(m, "salience");
  if (v == nullptr) return dflt;
  return base::to_real(*v);
}

bool used_recently(const Json& entry) {
  const Json* last = base::find(entry, "last_used");
  if (last == nullptr || !base::truthy(*last)) return false;
  // A stamp that cannot be read ages 0.0 days: recent.
  return scoring::_age_days(*last, scoring::_now_dt()) < RECENT_USE_DAYS;
}

}  // namespace

model_runtime::PromptParts reconcile_prompt(const std::vector<Record>& candidates,
                                            const std::vector<ReconcilePair>& pairs) {
  namespace mr = model_runtime;
  mr::PromptParts prompt{mr::fixed_part(std::string(llm_instructions::RECONCILE_PROMPT) + "\n\n")};
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    prompt.push_back(mr::fixed_part(fmt::format("{}{}. NEW: ", k > 0 ? "\n" : "", k)));
    prompt.push_back(mr::cut_part(prompt_text(*candidates[pairs[k].cand_idx])));
    prompt.push_back(mr::fixed_part("\n   EXISTING: "));
    prompt.push_back(mr::cut_part(prompt_text(*pairs[k].entry)));
  }
  return prompt;
}

std::map<long long, std::string> reconcile_verdicts(const std::optional<std::string>& reply) {
  std::map<long long, std::string> ops;
  for (const Json& item : llm_instructions::parse_json_array(reply)) {
    if (!item.is_object()) continue;
    const Json* i = base::find(item, "i");
    if (i == nullptr) continue;
    const std::optional<long long> k = pair_number(*i);
    if (!k) continue;
    const Json* op = base::find(item, "op");
    std::string verdict;
    if (op != nullptr) verdict = op->is_string() ? op->get<std::string>() : base::value_text(*op);
    ops[*k] = base::lower(base::strip(verdict));
  }
  return ops;
}

ReconcileResult Ingest::_reconcile_candidates(const std::string& ws, const std::string& root,
                                              const std::vector<Record>& candidates) {
  return reconcile_into(entry_vault::scope_dir(root, ws, "channel"), candidates, ReconcileReach::kNearAndResembling);
}

ReconcileResult Ingest::reconcile_into(const std::string& mem_dir, const std::vector<Record>& candidates,
                                       ReconcileReach reach) {
  ReconcileResult unchanged{candidates, 0, {}};
  if (candidates.empty()) return unchanged;
  check_engine_locks("reconciliation");
  // Asked first: without an extractor to judge, nothing is embedded.
  if (!models_._extractor_warm()) return unchanged;

  const std::string jp = entry_vault::jsonl_path(mem_dir);
  const std::shared_ptr<const entry_vault::FrozenLog> log = entry_vault::load_entries_frozen(jp);
  const std::vector<Entry>& entries = log->current;
  if (entries.empty()) return unchanged;

  // The candidates' vectors and the entries', when an embedder serves them
  // all; else the candidates are compared by words, as ingestion then
  // compares them.
  EntryVectors vecs;
  std::optional<std::vector<Embedding>> cvecs;
  if (Embedder embedder = engine_embedder(models_)) {
    vecs = corpus_._entry_vectors(embedder, entries, mem_dir);
    std::vector<std::string> texts;
    texts.reserve(candidates.size());
    for (const Record& c : candidates) texts.push_back(passage_of(*c));
    cvecs = embedder(texts);
    if (cvecs && (cvecs->empty() || cvecs->size() != candidates.size())) cvecs.reset();
  }

  std::unordered_map<std::string, Entry> by_id;
  for (const Entry& e : entries) by_id[base::get_str(*e, "id")] = e;

  std::vector<ReconcilePair> pairs;
  std::optional<BulkSims> bulk_sims;
  FactTermsOf terms_of(corpus_._fact_terms(mem_dir));
  scoring::TokenSets word_ids;
  std::vector<scoring::TokenSet> entry_words;  // by position, made at the first comparison by words
  for (std::size_t idx = 0; idx < candidates.size(); ++idx) {
    const Json& cand = *candidates[idx];
    const Json* sup = base::find(cand, "supersedes");
    if (sup != nullptr && base::truthy(*sup)) continue;  // it already replaces something
    const scoring::FactTerms terms = scoring::fact_terms(candidate_text(cand));
    AlikeEntries alike(terms, terms_of, false);
    std::optional<std::string> near;
    if (cvecs) {
      // The keys the vectors were looked up with: working them out again
      // reads every entry.
      if (!bulk_sims) bulk_sims.emplace(corpus_, entries, vecs, corpus_._list_keys(entries, mem_dir));
      const SimilarityMap sims = (*bulk_sims)(Vector((*cvecs)[idx]));
      if (sims.empty()) continue;
      std::size_t best = 0;
      for (std::size_t k = 0; k < sims.size(); ++k) {
        if (sims.value_at(k) > sims.value_at(best)) best = k;
        if (sims.value_at(k) < scoring::DUP_SIM_SEMANTIC || !alike.wanted(sims.value_at(k))) continue;
        auto it = by_id.find(std::string(sims.id_at(k)));
        if (it == by_id.end() || _episodic_recurrence(cand, *it->second)) continue;
        alike.take(sims.value_at(k), sims.id_at(k), *it->second);
      }
      // Below the duplicate bound a near match is paired as it always was;
      // at or over it, only one the candidate resembles. A fact told on
      // its own is paired with a near match only when their words are
      // alike too (alike.h).
      const double best_sim = sims.value_at(best);
      if (best_sim >= scoring::RECONCILE_MIN_SIM &&
          best_sim < scoring::DUP_SIM_SEMANTIC) {
        if (reach == ReconcileReach::kNearAndResembling) {
          near = std::string(sims.id_at(best));
        } else if (auto it = by_id.find(std::string(sims.id_at(best)));
                   it != by_id.end() &&
                   !_episodic_recurrence(cand, *it->second)) {
          alike.resemble_near(best_sim, sims.id_at(best), candidate_text(cand),
                              *it->second);
        }
      }
    } else {
      if (entry_words.empty()) {
        entry_words.reserve(entries.size());
        for (const Entry& e : entries) entry_words.push_back(word_ids.of(base::get_str(*e, "text")));
      }
      const scoring::TokenSet words = word_ids.of(candidate_text(cand));
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const double sim = scoring::token_sim(words, entry_words[i]);
        if (sim < scoring::DUP_SIM_LEXICAL || !alike.wanted(sim) || _episodic_recurrence(cand, *entries[i])) continue;
        alike.take(sim, base::get_str(*entries[i], "id"), *entries[i]);
      }
    }
    // A duplicate is ingestion's to skip.
    if (alike.duplicate()) continue;
    const std::optional<std::string> paired = alike.resembled() ? alike.resembled() : near;
    if (!paired) continue;
    auto it = by_id.find(*paired);
    if (it != by_id.end()) pairs.push_back({idx, it->second});
  }
  corpus_._keep_fact_terms(mem_dir, std::move(terms_of.made()));
  if (pairs.empty()) return unchanged;

  const std::optional<std::string> reply =
      models_._extractor_complete(reconcile_prompt(candidates, pairs), false,
                                  {.timeout = REFLECT_TIMEOUT_SEC, .max_tokens = std::nullopt, .task = "reconciliation"});
  const std::map<long long, std::string> ops = reconcile_verdicts(reply);

  ReconcileResult out;
  int confirmed = 0;
  std::set<std::size_t> drop;
  std::vector<std::string> raise;  // ids of the confirmed entries
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    Json& cand = *candidates[pairs[k].cand_idx];
    const Json& entry = *pairs[k].entry;
    auto op = ops.find(static_cast<long long>(k));
    std::string verdict = op == ops.end() ? "separate" : op->second;
    // A recurring episodic event is a new occurrence, not a correction.
    if (verdict == "update" && _episodic_recurrence(cand, entry)) verdict = "separate";
    if (op != ops.end()) out.judged.push_back({pairs[k].cand_idx, base::get_str(entry, "id"), verdict});

    if (verdict == "update") {
      cand["supersedes"] = base::get_str(entry, "id");
      if (used_recently(entry)) {
        if (std::optional<double> s = salience_or(cand, DEFAULT_CANDIDATE_SALIENCE)) {
          cand["salience"] = std::min(*s + UPDATE_RAISE, SALIENCE_CAP);
        }
      }
    } else if (verdict == "confirm") {
      drop.insert(pairs[k].cand_idx);
      ++confirmed;
      raise.push_back(base::get_str(entry, "id"));
    }
  }
  if (!raise.empty()) {
    // Raised from the value in the log now, not the one read before the
    // model call: another pass may have changed it meanwhile. An entry that
    // several candidates confirm is raised once: confirmations of one turn
    // say the same thing again, and must not compound.
    std::set<std::string> raised;
    entry_vault::DirWriteLock hold(mem_dir);
    for (const std::string& id : raise) {
      if (!raised.insert(id).second) continue;
      const Record latest = entry_vault::latest_version(jp, id);
      if (!latest) continue;
      if (std::optional<double> s = salience_or(*latest, DEFAULT_ENTRY_SALIENCE)) {
        try {
          entry_vault::append_salience(jp, id, std::min(SALIENCE_CAP, *s + scoring::CONFIRM_BOOST));
        } catch (const std::system_error&) {
          // The raise is lost; the candidate stays dropped as a confirmation.
        }
      }
    }
  }

  out.confirmed = confirmed;
  for (std::size_t idx = 0; idx < candidates.size(); ++idx) {
    if (!drop.count(idx)) out.kept.push_back(candidates[idx]);
  }
  return out;
}

}  // namespace tamberlow::recall_daemon
