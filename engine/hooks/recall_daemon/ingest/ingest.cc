// Ingestion of candidates into one memory directory.
//
// The new entry is written before the entry it replaces is retired: should
// the write fail, the old fact stays current instead of being lost with the
// new one.
#include "engine/hooks/recall_daemon/ingest/ingest.h"

#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/_code_stamps/code_stamps.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_scoring/same_fact.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/corpus/bulk_sims.h"
#include "engine/hooks/recall_daemon/corpus/model_access.h"
#include "engine/hooks/recall_daemon/ingest/alike.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_event_web/event_web.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace tamberlow::recall_daemon {

namespace {

// Candidate fields whose paths ingestion writes in stored form.
constexpr std::string_view kNormalisedFields[] = {"text", "detail", "command", "subject"};

const Json& empty_map() {
  static const Json e = Json::object();
  return e;
}

using scoring::TokenSet;

// `now` to the second, in its own offset, as stored times are written.
std::string stamp_of(const base::DateTime& now) {
  base::DateTime t = now;
  constexpr std::int64_t kMicros = 1'000'000;
  std::int64_t rem = t.micros % kMicros;
  if (rem < 0) rem += kMicros;
  t.micros -= rem;
  return base::format_iso(t);
}

std::string entry_id(const Json& e) { return base::get_str(e, "id"); }

// The string items of a list value.
std::vector<std::string> strings_of(const Json* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const Json& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// A relation end: the text under `key`, "" when it is missing or no text.
std::string relation_end(const Json& item, std::string_view key) {
  const Json* v = base::find(item, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Entries by id, a later entry of an id taking its place, indexed at the
// first look-up: most batches of a turn are duplicates of what is stored
// and never ask. Keys view the ids inside the entries the index holds.
class IdIndex {
 public:
  // `first` (which must outlive the index) comes before every add().
  explicit IdIndex(const std::vector<Entry>* first = nullptr) : first_(first) {}
  void add(const Entry& e) {
    if (built_) {
      put(e);
    } else {
      later_.push_back(e);
    }
  }
  // The entry of `id`; null for none.
  const Entry* find(std::string_view id) {
    if (!built_) {
      if (first_ != nullptr) {
        map_.reserve(first_->size() + later_.size());
        for (const Entry& e : *first_) put(e);
      }
      for (const Entry& e : later_) put(e);
      later_.clear();
      built_ = true;
    }
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second;
  }

 private:
  void put(const Entry& e) {
    const Json* v = base::find(*e, "id");
    const std::string_view id = v != nullptr && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : "";
    map_.erase(id);  // the key must view the entry that stays
    map_.emplace(id, e);
  }

  const std::vector<Entry>* first_;
  std::vector<Entry> later_;
  bool built_ = false;
  std::unordered_map<std::string_view, Entry> map_;
};

// The working state of one ingestion.
class IngestRun {
 public:
  IngestRun(Ingest& ingest, Corpus& corpus, ModelPool& models, const std::string& mem_dir, const OptNow& now,
            AlikeFound* found)
      : ingest_(ingest), corpus_(corpus), models_(models), mem_dir_(mem_dir), now_(now), found_(found) {}

  Json run(const std::vector<Record>& candidates);
  // The fact terms it worked out that the corpus did not keep.
  FactTermsByText& made_terms() { return terms_of_.made(); }

 private:
  void normalise_paths(const std::vector<Record>& candidates) const;
  void load();
  void embed(const std::vector<Record>& candidates);
  // The entries, stored or written by this ingestion, alike enough to the
  // candidate to be its duplicate (alike.h). One is its duplicate only when
  // the candidate restates it (same_fact.h): whatever the vectors or the
  // words say, a fact that names another host, number or path, negates
  // where the other does not or puts one word in place of another is new.
  AlikeEntries alike_entries(std::size_t idx, const Json& c, const std::string& text, const scoring::FactTerms& terms);
  Entry supersession_target(const Json& c, const std::string& subject);
  Json build_entry(const Json& c, const std::string& text, const std::string& subject, const Entry& old) const;
  void add_current(const Entry& e);
  void remove_current(const std::string& id);
  void add_edges(const Json& c, const Json& entry);
  void write_co_use() const;
  TokenSet tokens_of(std::string_view text);
  // Lexical mode: the current entries' token sets are kept from now on.
  void start_lexical();
  void count(std::string_view key) { stats_[std::string(key)] = stats_[std::string(key)].get<long long>() + 1; }

  Ingest& ingest_;
  Corpus& corpus_;
  ModelPool& models_;
  const std::string& mem_dir_;
  const OptNow& now_;
  AlikeFound* found_;

  std::string jp_;
  std::string gp_;
  // The log as read, every id's latest version (shared with the store's
  // memo of the log, so never changed), and the ids this ingestion retired.
  std::shared_ptr<const entry_vault::FrozenLog> log_;
  std::optional<IdIndex> by_id_;
  std::unordered_set<std::string> retired_;
  // The current list, and in lexical mode the token set of each one's text.
  std::vector<Entry> current_;
  bool lexical_ = false;
  std::vector<TokenSet> current_tokens_;
  // Word numbers of this ingestion's token sets, and the fact terms of the
  // texts it compares (those the corpus keeps, else worked out here).
  scoring::TokenSets word_ids_;
  FactTermsOf terms_of_{corpus_._fact_terms(mem_dir_)};
  // Semantic mode: one vector per candidate; vectors of the current entries
  // at the start, the entries at the start and the vectors written so far.
  std::optional<std::vector<Embedding>> cand_vecs_;
  EntryVectors pool_;
  std::vector<Entry> snapshot_;
  IdIndex snapshot_by_id_{&snapshot_};
  // Every candidate is compared with the same snapshot and vectors.
  std::optional<BulkSims> bulk_sims_;
  std::vector<const Embedding*> new_vecs_;
  std::vector<Entry> new_entries_;  // the entries of new_vecs_
  Json stats_ = new_ingest_stats();
  std::vector<std::string> new_ids_;
};

void IngestRun::normalise_paths(const std::vector<Record>& candidates) const {
  const std::optional<std::string> root = event_journal::root_for_mem_dir(mem_dir_);
  const event_journal::NormRoots roots = event_journal::norm_roots(root ? *root : "");
  for (const Record& c : candidates) {
    if (!c || !c->is_object()) throw std::invalid_argument("a candidate is not a map");
    for (std::string_view key : kNormalisedFields) {
      auto it = c->find(key);
      if (it == c->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
      *it = event_journal::norm_text(it->get_ref<const std::string&>(), roots);
    }
  }
}

void IngestRun::load() {
  jp_ = entry_vault::jsonl_path(mem_dir_);
  gp_ = relation_web::graph_path(mem_dir_);
  log_ = entry_vault::load_entries_frozen(jp_);
  by_id_.emplace(&log_->all);
  for (const Entry& e : log_->current) add_current(e);
}

void IngestRun::embed(const std::vector<Record>& candidates) {
  Embedder embedder = engine_embedder(models_);
  if (!embedder || candidates.empty()) return;
  // Over the snapshot the comparisons run on: vectors made for that very
  // list are found by position, without an index of every id.
  pool_ = corpus_._entry_vectors(embedder, snapshot_, mem_dir_);
  std::vector<std::string> texts;
  texts.reserve(candidates.size());
  for (const Record& c : candidates) texts.push_back(model_runtime::_e5_passage(candidate_text(*c)));
  std::optional<std::vector<Embedding>> got = embedder(texts);
  if (got && !got->empty() && got->size() == candidates.size()) cand_vecs_ = std::move(got);
}

AlikeEntries IngestRun::alike_entries(std::size_t idx, const Json& c, const std::string& text,
                                       const scoring::FactTerms& terms) {
  // The closest of the entries at or over the threshold when the caller
  // asks which one it was (it is the one a client told of the duplicate
  // would mean to correct), else the first one found.
  AlikeEntries alike(terms, terms_of_, found_ != nullptr);
  if (cand_vecs_) {
    const Embedding& v = (*cand_vecs_)[idx];
    // The keys the vectors were looked up with, when there are: working
    // them out again reads every entry.
    if (!bulk_sims_) bulk_sims_.emplace(corpus_, snapshot_, pool_, corpus_._list_keys(snapshot_, mem_dir_));
    const SimilarityMap sims = (*bulk_sims_)(Vector(v));
    std::optional<std::size_t> near; // the nearest below the duplicate bound
    for (std::size_t k = 0; k < sims.size(); ++k) {
      const double sim = sims.value_at(k);
      if (sim < scoring::DUP_SIM_SEMANTIC) {
        if (sim >= scoring::RECONCILE_MIN_SIM &&
            (!near || sim > sims.value_at(*near)))
          near = k;
        continue;
      }
      if (!alike.wanted(sim))
        continue;
      const Entry* found = snapshot_by_id_.find(sims.id_at(k));
      const Json& e = found == nullptr ? empty_map() : **found;
      if (_episodic_recurrence(c, e, now_)) continue;
      if (alike.take(sim, sims.id_at(k), e))
        return alike;
    }
    if (alike.duplicate()) return alike;
    if (near) {
      const Entry *found = snapshot_by_id_.find(sims.id_at(*near));
      if (found != nullptr && !_episodic_recurrence(c, **found, now_)) {
        alike.resemble_near(sims.value_at(*near), sims.id_at(*near), text,
                            **found);
      }
    }
    // Against what this ingestion wrote: one fact stated twice in one batch
    // is a duplicate even when it is an episodic event. In this mode every
    // entry written has its vector, in the same order as new_ids_.
    for (std::size_t j = 0; j < new_vecs_.size(); ++j) {
      const double sim = scoring::_cosine(std::span<const float>(v), std::span<const float>(*new_vecs_[j]));
      if (sim < scoring::DUP_SIM_SEMANTIC) continue;
      if (alike.take(sim, new_ids_[j], *new_entries_[j])) return alike;
    }
    return alike;
  }
  // Without vectors (no embedder, or one that is loading, refused or timed
  // out) words alike make a duplicate only of a candidate that restates
  // the entry. Any other is stored, and an embedder that serves later
  // compares it in the merge step of a pass.
  const TokenSet tokens = tokens_of(text);
  for (std::size_t i = 0; i < current_.size(); ++i) {
    const double sim = scoring::token_sim(tokens, current_tokens_[i]);
    if (sim < scoring::DUP_SIM_LEXICAL || _episodic_recurrence(c, *current_[i], now_)) continue;
    if (alike.take(sim, entry_id(*current_[i]), *current_[i])) return alike;
  }
  return alike;
}

Entry IngestRun::supersession_target(const Json& c, const std::string& subject) {
  std::string target;
  const Json* named = base::find(c, "supersedes");
  if (named && base::truthy(*named)) {
    // Only a current entry of this directory may be replaced; anything else
    // leaves the new entry replacing nothing.
    if (named->is_string()) target = named->get<std::string>();
  } else if (!subject.empty()) {
    const std::string folded = base::casefold(subject);
    const std::optional<StepSpan> cspan = _span(c);
    for (const Entry& e : current_) {
      if (base::casefold(candidate_subject(*e)) != folded) continue;
      if (_episodic_recurrence(c, *e, now_)) continue;
      const std::optional<StepSpan> espan = _span(*e);
      if (cspan && espan && spans_disjoint(*cspan, *espan)) continue;
      target = entry_id(*e);
      break;
    }
  }
  if (target.empty()) return nullptr;
  const Entry* found = by_id_->find(target);
  if (found == nullptr || retired_.count(target) != 0) return nullptr;
  const Json* valid_to = base::find(**found, "valid_to");
  if (valid_to && base::truthy(*valid_to)) return nullptr;
  return *found;
}

Json IngestRun::build_entry(const Json& c, const std::string& text, const std::string& subject,
                            const Entry& old) const {
  entry_vault::NewEntryOptions opts;
  opts.tags = ingest_tags(c, subject);
  opts.salience = ingest_salience(c, text);
  opts.provenance = ingest_provenance(c);
  opts.supersedes = old ? Json(entry_id(*old)) : Json(nullptr);
  const Json* type = base::find(c, "type");
  const Json type_value = type && type->is_string() && !type->get_ref<const std::string&>().empty()
                              ? *type
                              : Json(std::string(DEFAULT_ENTRY_TYPE));
  Json entry = entry_vault::new_entry(text, type_value, opts);

  if (base::get_str(c, "polarity") == "avoid") entry["polarity"] = "avoid";
  if (std::string detail = clipped_field(c, "detail", DETAIL_MAX_CHARS); !detail.empty()) entry["detail"] = detail;
  if (std::string command = clipped_field(c, "command", COMMAND_MAX_CHARS); !command.empty()) {
    entry["command"] = command;
  }
  if (!subject.empty()) entry["subject"] = subject;
  if (now_) {
    const std::string at = stamp_of(*now_);
    entry["created_at"] = at;
    entry["valid_from"] = at;
  }
  return entry;
}

void IngestRun::add_current(const Entry& e) {
  current_.push_back(e);
  if (lexical_) current_tokens_.push_back(tokens_of(base::get_str(*e, "text")));
}

void IngestRun::start_lexical() {
  lexical_ = true;
  current_tokens_.clear();
  for (const Entry& e : current_) current_tokens_.push_back(tokens_of(base::get_str(*e, "text")));
}

TokenSet IngestRun::tokens_of(std::string_view text) { return word_ids_.of(text); }

void IngestRun::remove_current(const std::string& id) {
  for (std::size_t i = 0; i < current_.size(); ++i) {
    if (entry_id(*current_[i]) == id) {
      current_.erase(current_.begin() + static_cast<std::ptrdiff_t>(i));
      if (lexical_) current_tokens_.erase(current_tokens_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void IngestRun::add_edges(const Json& c, const Json& entry) {
  const std::string id = entry_id(entry);
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  auto add_name = [&](const std::string& n) {
    if (!n.empty() && seen.insert(n).second) names.push_back(n);
  };
  if (const Json* rels = base::find(c, "relations"); rels && rels->is_array()) {
    for (const Json& item : *rels) {
      if (!item.is_object()) continue;
      const std::string src = relation_end(item, "src");
      const std::string dst = relation_end(item, "dst");
      add_name(src);
      add_name(dst);
      if (src.empty() || dst.empty()) continue;
      const Json* rel = base::find(item, "rel");
      const std::string rel_name = rel && rel->is_string() ? rel->get<std::string>() : std::string(DEFAULT_RELATION);
      if (relation_web::append_edge(gp_, relation_web::new_edge(src, rel_name, dst, {.fact_id = id}))) count("edges");
    }
  }
  const std::vector<std::string> files = strings_of(base::find(entry, "files"));
  for (const Json& edge : event_web::derive_bridge_edges(names, files, id)) {
    if (relation_web::append_edge(gp_, edge)) count("edges");
  }
}

void IngestRun::write_co_use() const {
  if (new_ids_.size() < 2) return;
  std::vector<std::string> ids = new_ids_;
  std::sort(ids.begin(), ids.end());
  if (ids.size() > CO_USE_MAX_IDS) ids.resize(CO_USE_MAX_IDS);
  try {
    entry_vault::append_assoc(entry_vault::assoc_path(mem_dir_), ids);
  } catch (const std::system_error&) {
    // A lost co-use row only weakens a later boost; the entries are written.
  }
}

Json IngestRun::run(const std::vector<Record>& candidates) {
  normalise_paths(candidates);
  load();
  snapshot_.assign(current_.begin(), current_.end());
  embed(candidates);
  if (!cand_vecs_) start_lexical();

  for (std::size_t idx = 0; idx < candidates.size(); ++idx) {
    const Json& c = *candidates[idx];
    const std::string text = candidate_text(c);
    if (text.empty()) {
      count("skipped");
      continue;
    }
    const scoring::FactTerms terms = scoring::fact_terms(text);
    const AlikeEntries alike = alike_entries(idx, c, text, terms);
    if (alike.duplicate()) {
      if (found_ != nullptr) found_->duplicates.push_back({idx, *alike.duplicate()});
      count("skipped");
      continue;
    }
    const std::string subject = candidate_subject(c);
    const Entry old = supersession_target(c, subject);
    if (std::optional<std::string> like = alike.resembled(); like && found_ != nullptr) {
      // The entry it retires is no longer beside it.
      if (!old || entry_id(*old) != *like) found_->resembled.push_back({idx, std::move(*like)});
    }

    auto entry = std::make_shared<Json>(build_entry(c, text, subject, old));
    if (ingest_._anchor_files) ingest_._anchor_files(*entry, mem_dir_);
    if (!entry_vault::append_entry(jp_, *entry)) throw std::runtime_error("the entry store refused a new entry");
    if (old) {
      const std::string old_id = entry_id(*old);
      if (!entry_vault::append_invalidation(jp_, old_id)) {
        throw std::runtime_error("the entry store refused to retire " + old_id);
      }
      retired_.insert(old_id);
      remove_current(old_id);
      count("superseded");
    }

    const std::string id = entry_id(*entry);
    add_current(entry);
    if (cand_vecs_) {
      new_vecs_.push_back(&(*cand_vecs_)[idx]);
      new_entries_.push_back(entry);
    }
    new_ids_.push_back(id);
    stats_["_new_ids"] = new_ids_;
    by_id_->add(entry);
    count("added");
    add_edges(c, *entry);
  }
  write_co_use();
  return stats_;
}

}  // namespace

Ingest::Ingest(ModelPool& models, Corpus& corpus)
    : _anchor_files([](Json& entry, const std::string& mem_dir) { code_stamps::anchor_files(entry, mem_dir); }),
      models_(models),
      corpus_(corpus) {}

Json Ingest::ingest_candidates(const std::string& ws, const std::string& root, const std::vector<Record>& candidates,
                               const OptNow& now, std::string_view scope, AlikeFound* found) {
  return _ingest_into(entry_vault::scope_dir(root, ws, scope), candidates, now, found);
}

Json Ingest::_ingest_into(const std::string& mem_dir, const std::vector<Record>& candidates, const OptNow& now,
                          AlikeFound* found) {
  check_engine_locks("ingestion");
  // From the load to the last append: what the duplicate and supersession
  // tests saw must still be the log when their outcome is written.
  // One sync per file at the end rather than one per line: the entries,
  // retirements and edges of a batch reach the disk together, after the
  // directory is free for the next ingestion.
  base::SyncBatch batch;
  // Nothing to store needs no lock, and so no directory made for it.
  std::optional<entry_vault::DirWriteLock> hold;
  if (!candidates.empty()) hold.emplace(mem_dir);
  IngestRun run(*this, corpus_, models_, mem_dir, now, found);
  Json stats = run.run(candidates);
  // Kept for the next ingestion once the folder is free.
  hold.reset();
  corpus_._keep_fact_terms(mem_dir, std::move(run.made_terms()));
  return stats;
}

}  // namespace tamberlow::recall_daemon
