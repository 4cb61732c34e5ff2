// The merge step of the consolidation pass: entries no merge step has
// compared yet (merge_compared.h; at most MERGE_RECENT_CAP, the newest) are
// compared with every live entry, by embedding cosine when an embedder is
// available and by token overlap otherwise; of two near-duplicates the
// lower-ranked one is retired as "merge:<kept id>", and the daemon's log
// names both. Whatever the cosine or the overlap, an entry is retired only
// when it restates the one kept (same_fact.h): a name, number or path of
// its own, a negation the other lacks or one word in place of another
// makes it another fact. An entry compared by token overlap while a
// configured embedder gave it no vector is compared again once it has one.
#include "engine/base/files.h"
#include "engine/base/log.h"
#include "engine/base/path_identity.h"
#include "engine/hooks/_scoring/same_fact.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/consolidation/consolidation.h"
#include "engine/hooks/recall_daemon/consolidation/merge_compared.h"
#include "engine/hooks/recall_daemon/consolidation/pass_values.h"
#include "engine/hooks/recall_daemon/corpus/bulk_sims.h"
#include "engine/hooks/recall_daemon/corpus/model_access.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace tamberlow::recall_daemon {

namespace store = entry_vault;

namespace {

// The positions in `alive` of the first side: the entries not pinned whose
// key (`keys`, by position) is not among the compared ones, whatever their
// dates, the newest MERGE_RECENT_CAP of them, oldest first. A pinned entry
// is never the first side: it is compared once it is pinned no more.
std::vector<std::size_t> first_side(const std::vector<store::Record>& alive, const std::vector<std::uint64_t>& keys,
                                    const ComparedKeys& compared) {
  std::vector<std::size_t> recent;
  for (std::size_t i = 0; i < alive.size(); ++i) {
    if (!pass_values::pinned(*alive[i]) && !compared.contains(keys[i])) recent.push_back(i);
  }
  if (recent.size() > MERGE_RECENT_CAP) {
    std::vector<std::string> created(alive.size());
    for (std::size_t i : recent) created[i] = pass_values::text_of(*alive[i], "created_at");
    std::stable_sort(recent.begin(), recent.end(),
                     [&](std::size_t x, std::size_t y) { return created[x] < created[y]; });
    recent.erase(recent.begin(), recent.end() - static_cast<std::ptrdiff_t>(MERGE_RECENT_CAP));
  }
  return recent;
}

// What the step weighs of each live entry, worked out at its first
// comparison and kept for every later one: its rank, and the terms of its
// fact (those the corpus keeps, else worked out here). An entry alike to
// many (a store of one project's words) is compared thousands of times.
class LiveFacts {
 public:
  LiveFacts(const std::vector<store::Record>& alive, std::shared_ptr<const FactTermsSlot> kept)
      : alive_(alive), terms_of_(std::move(kept)), facts_(alive.size()) {}
  // Whether entry `a` ranks at least as high as entry `b` (by list position).
  bool ranks_first(std::size_t a, std::size_t b) { return of(a).rank >= of(b).rank; }
  // Whether entry `drop` restates entry `keep`.
  bool restates(std::size_t drop, std::size_t keep) { return scoring::restates(*of(drop).terms, *of(keep).terms); }
  FactTermsByText& made_terms() { return terms_of_.made(); }

 private:
  struct Fact {
    scoring::RankKey rank;
    const scoring::FactTerms* terms = nullptr;
  };
  const Fact& of(std::size_t i) {
    if (!facts_[i]) facts_[i] = Fact{scoring::_rank_key(*alive_[i]), &terms_of_(pass_values::text_of(*alive_[i], "text"))};
    return *facts_[i];
  }

  const std::vector<store::Record>& alive_;
  FactTermsOf terms_of_;
  std::vector<std::optional<Fact>> facts_;
};

// The token sets of the live entries and the postings of each token.
class LexicalIndex {
 public:
  explicit LexicalIndex(const std::vector<store::Record>& alive) {
    scoring::TokenSets words;
    sets_.reserve(alive.size());
    for (const store::Record& e : alive) sets_.push_back(words.of(pass_values::text_of(*e, "text")));
    for (std::size_t i = 0; i < sets_.size(); ++i) {
      for (int t : sets_[i]) {
        if (static_cast<std::size_t>(t) >= postings_.size()) postings_.resize(static_cast<std::size_t>(t) + 1);
        postings_[static_cast<std::size_t>(t)].push_back(static_cast<std::uint32_t>(i));
      }
    }
    shared_.assign(sets_.size(), 0);
    sims_.assign(sets_.size(), 0.0);
  }

  // text_sim of entry `a` and every live entry, by list position; valid
  // until the next call.
  const std::vector<double>& sims_of(std::size_t a) {
    for (std::uint32_t b : touched_) {
      shared_[b] = 0;
      sims_[b] = 0.0;
    }
    touched_.clear();
    const scoring::TokenSet& ta = sets_[a];
    for (int t : ta) {
      for (std::uint32_t b : postings_[static_cast<std::size_t>(t)]) {
        if (shared_[b]++ == 0) touched_.push_back(b);
      }
    }
    for (std::uint32_t b : touched_) {
      // The same arithmetic as text_sim: shared / (|a| + |b| - shared).
      const std::size_t both = shared_[b];
      sims_[b] = static_cast<double>(both) / static_cast<double>(ta.size() + sets_[b].size() - both);
    }
    return sims_;
  }

 private:
  std::vector<scoring::TokenSet> sets_;
  std::vector<std::vector<std::uint32_t>> postings_;
  std::vector<std::uint32_t> shared_;
  std::vector<double> sims_;
  std::vector<std::uint32_t> touched_;
};

}  // namespace

Consolidation::MergeOutcome Consolidation::merge_step(const std::string& mem_dir, const std::string& jp,
                                                      const store::Records& cur, const std::string& read_at) {
  const Embedder emb = engine_embedder(models_);
  // Fixed for the whole step, also where an entry without a vector falls
  // back to token overlap.
  const double thr = emb ? scoring::DUP_SIM_SEMANTIC : scoring::DUP_SIM_LEXICAL;
  // An embedder is configured that does not serve now (loading, refusing,
  // timing out): what is compared by words now is compared by vectors later.
  const bool awaited = !emb && models_.embed_configured();

  std::vector<store::Record> alive;
  for (const store::Record& e : cur) {
    if (!pass_values::retired(*e)) alive.push_back(e);
  }
  // The same records, read-only, as the corpus takes them.
  const std::vector<Entry> alive_view(alive.begin(), alive.end());

  EntryVectors vecs;
  if (emb) {
    // Entries read straight from the log name no directory; with one, their
    // vectors come from (and go to) the directory's embedding cache.
    // The real path, as the corpus keys a directory's caches.
    const std::string dir = base::canonical_dir(mem_dir);
    for (const store::Record& e : alive) {
      if (!e->contains("_dir")) (*e)["_dir"] = dir;
    }
    vecs = corpus_._entry_vectors(emb, alive_view);
  }

  // Read only when there is a folder to write it back to: a pass over a
  // folder that is not there compares every entry it was handed.
  const std::optional<ComparedKeys> listed = read_at.empty() ? std::nullopt : read_compared(mem_dir);
  const ComparedKeys none;
  const ComparedKeys& compared = listed ? *listed : none;
  std::vector<std::uint64_t> keys;
  keys.reserve(alive.size());
  for (const store::Record& e : alive) keys.push_back(compared_key(pass_values::id(*e)));
  const std::vector<std::size_t> recent = first_side(alive, keys, compared);

  // Token overlap, set up once per pass when a first-side entry needs it:
  // every text tokenised once, and which entries hold each token, so the
  // tokens a first-side entry shares with every other come from the
  // postings of its own tokens instead of a comparison per pair.
  std::optional<LexicalIndex> lexical;
  // The live entries' ids and matrix, worked out for the first query only.
  std::optional<BulkSims> bulk_sims;

  LiveFacts facts(alive, corpus_._fact_terms(mem_dir));
  std::vector<char> gone(alive.size(), 0);  // retired by this step
  std::vector<char> by_words(alive.size(), 0);  // first side compared without its vector
  long long merged = 0;
  for (std::size_t ai : recent) {
    Json& a = *alive[ai];
    if (gone[ai]) continue;
    std::optional<SimilarityMap> sims;
    if (emb) {
      if (const Vector* qv = vecs.find(pass_values::id(a))) {
        if (!bulk_sims) bulk_sims.emplace(corpus_, alive_view, vecs);
        sims = (*bulk_sims)(*qv);
      }
    }
    const std::vector<double>* overlap = nullptr;
    if (!sims) {
      if (!lexical) lexical.emplace(alive);
      overlap = &lexical->sims_of(ai);
      by_words[ai] = 1;
    }
    for (std::size_t bi = 0; bi < alive.size(); ++bi) {
      if (bi == ai || gone[bi]) continue;
      if (gone[ai]) break;  // a itself was retired: no further b
      double sim = 0.0;
      if (sims) {
        const std::optional<const double*> at = sims->at_entry(alive_view, bi);
        const double* v = at ? *at : sims->find(pass_values::id(*alive[bi]));
        sim = v != nullptr ? *v : 0.0;
      } else {
        sim = (*overlap)[bi];
      }
      if (sim < thr) continue;
      Json& b = *alive[bi];
      const bool a_stays = facts.ranks_first(ai, bi);
      const std::size_t drop = a_stays ? bi : ai;
      if (!facts.restates(drop, a_stays ? ai : bi)) continue;
      const std::string keep_id = pass_values::id(a_stays ? a : b);
      const std::string drop_id = pass_values::id(*alive[drop]);
      // Not written for an entry pinned, retired or erased since the pass
      // read it: it stays, and is compared on.
      if (!retire_unless_pinned(mem_dir, jp, drop_id, "merge:" + keep_id)) continue;
      base::logf("consolidation of {}: memory {} merged into {}, its near duplicate", mem_dir, drop_id, keep_id);
      ++merged;
      (*alive[drop])["valid_to"] = scoring::_now_iso();
      gone[drop] = 1;
    }
  }

  // Compared with each other now: the entries compared before and those of
  // the first side, less those this step retired and those it compared by
  // words while vectors are to come. An entry appended since the read is
  // in neither; one the cap left out waits for the next step.
  std::vector<char> first(alive.size(), 0);
  for (std::size_t i : recent) first[i] = 1;
  std::vector<std::uint64_t> now_compared;
  bool all_compared = true;
  bool waits_for_embedder = false;
  for (std::size_t i = 0; i < alive.size(); ++i) {
    if (gone[i]) continue;
    if (first[i] && by_words[i] && (emb || awaited)) {
      // Compared again by its vector, at a step that has it.
      waits_for_embedder = waits_for_embedder || awaited;
    } else if (first[i] || compared.contains(keys[i])) {
      now_compared.push_back(keys[i]);
    } else if (!pass_values::pinned(*alive[i])) {
      // Left by the cap: for the next step, or, while a configured
      // embedder does not serve, for the first one that has it.
      if (awaited) {
        waits_for_embedder = true;
      } else {
        all_compared = false;
      }
    }
  }

  // After every merge step, also one that merged nothing; a failed write
  // only makes the next step compare the same entries again. The list is
  // written when it changed or was not as written; the marker, the time of
  // the read, serves a build that still takes the entries created since it
  // as the new ones.
  if (!read_at.empty()) {
    if (!listed || !recent.empty() || now_compared.size() != compared.size()) {
      write_compared(mem_dir, std::move(now_compared));
    }
    replace_dir_file(mem_dir + "/" + std::string(MERGED_AT_FILE), read_at);
  }
  return {merged, all_compared, waits_for_embedder, std::move(facts.made_terms())};
}

}  // namespace tamberlow::recall_daemon
