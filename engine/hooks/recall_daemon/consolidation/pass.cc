// The consolidation pass over one memory directory: skip test, decay and
// reinforcement, staleness, merge (merge.cc), prune, compaction (with the
// fold of old uses and co-use rows), view, reflection and insights, ledger
// compaction.
#include "engine/base/files.h"
#include "engine/base/folder_pin.h"
#include "engine/base/path_identity.h"
#include "engine/base/path_norm.h"
#include "engine/base/value.h"
#include "engine/hooks/_code_stamps/code_stamps.h"
#include "engine/hooks/_event_journal/compaction.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/common/predicates.h"
#include "engine/hooks/recall_daemon/consolidation/consolidation.h"
#include "engine/hooks/recall_daemon/consolidation/pass_values.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace tamberlow::recall_daemon {

namespace store = entry_vault;

namespace {

Json skipped_record() {
  return Json{{"decayed", 0}, {"reinforced", 0}, {"merged", 0}, {"pruned", 0}, {"skipped", 1}};
}

void count(Json& stats, const char* key) { stats[key] = stats[key].get<long long>() + 1; }

// The salience of decay over the entry's whole age and reinforcement by
// recent use, when it differs by SALIENCE_WRITE_MIN or more from the
// stored one. Every pass that writes compounds the decay on the salience
// as last stored.
std::optional<double> decay_and_reinforce(const Json& e, const base::DateTime& now) {
  if (pass_values::pinned(e)) return std::nullopt;
  const double old = pass_values::salience(e);
  const double age = pass_values::age_days(e, now);
  const Json* type = base::find(e, "type");
  const double half_life =
      (type != nullptr && type->is_string() ? scoring::lookup(scoring::TYPE_HALFLIFE_DAYS, type->get<std::string>())
                                            : std::nullopt)
          .value_or(scoring::SALIENCE_HALFLIFE_DAYS);
  const double decayed = old * std::pow(0.5, age / half_life);
  const Json* uses_v = base::find(e, "_uses_recent");
  const long long uses = uses_v != nullptr && base::truthy(*uses_v) ? base::to_int(*uses_v).value_or(0) : 0;
  const Json* last_used = base::find(e, "last_used");
  const double last_used_recency =
      last_used != nullptr && base::truthy(*last_used) ? scoring::recency_score(*last_used, now) : 0.0;
  const double reinforce =
      std::min(REINFORCE_PER_USE * static_cast<double>(uses), REINFORCE_MAX) * (0.5 + 0.5 * last_used_recency);
  const double new_sal = std::clamp(decayed + reinforce, 0.0, 1.0);
  if (std::fabs(new_sal - old) < SALIENCE_WRITE_MIN) return std::nullopt;
  return new_sal;
}

// Copies of shared records, for the steps of the pass that change them.
store::Records copies_of(const store::FrozenRecords& records) {
  store::Records out;
  out.reserve(records.size());
  for (const store::FrozenRecord& r : records) out.push_back(std::make_shared<Json>(*r));
  return out;
}

// Retires old, unused entries whose salience fell below the floor.
long long prune(const std::string& mem_dir, const std::string& jp, const store::Records& cur,
                const base::DateTime& now) {
  long long pruned = 0;
  for (const store::Record& e : cur) {
    if (pass_values::retired(*e) || pass_values::pinned(*e)) continue;
    const Json* type = base::find(*e, "type");
    if (type != nullptr && base::truthy(*type)) {
      if (!type->is_string()) continue;
      const std::string& t = type->get_ref<const std::string&>();
      if (std::find(PRUNE_TYPES.begin(), PRUNE_TYPES.end(), t) == PRUNE_TYPES.end()) continue;
    }
    const double sal = pass_values::salience(*e);
    const double age = pass_values::age_days(*e, now);
    const Json* uses_v = base::find(*e, "use_count");
    const long long uses = uses_v != nullptr && base::truthy(*uses_v) ? base::to_int(*uses_v).value_or(0) : 0;
    if (!(sal < scoring::SALIENCE_FLOOR && age > scoring::PRUNE_MIN_AGE_DAYS && uses == 0)) continue;
    // False for an entry pinned, retired or erased since the pass read it.
    if (!retire_unless_pinned(mem_dir, jp, pass_values::id(*e), "prune")) continue;
    (*e)["valid_to"] = scoring::_now_iso();
    ++pruned;
  }
  return pruned;
}

// The entry records the compaction keeps: the current entries as the log
// holds them now, then the retired records whose `valid_to` is within
// SUPERSEDED_RETAIN_DAYS. Retired records come from the first read (which
// carries this pass's merges and prunes) when the log is still the file
// read then, and from the re-read, once per id: an entry retired by another
// writer after the first read is one of them too.
std::vector<Json> records_to_keep(const store::Records& raw, bool raw_is_current_log, const store::FrozenLog& again,
                                  const base::DateTime& now) {
  std::vector<Json> keep;
  for (const store::FrozenRecord& r : again.current) keep.push_back(scoring::_clean_entry(*r));
  const std::string cutoff = scoring::_iso_days_ago(now, scoring::SUPERSEDED_RETAIN_DAYS);
  std::unordered_set<std::string> retired_ids;
  auto within = [&](const Json& r) { return pass_values::retired(r) && pass_values::valid_to(r) >= cutoff; };
  if (raw_is_current_log) {
    for (const store::Record& r : raw) {
      if (!within(*r)) continue;
      retired_ids.insert(pass_values::id(*r));
      keep.push_back(scoring::_clean_entry(*r));
    }
  }
  for (const store::FrozenRecord& r : again.all) {
    if (within(*r) && retired_ids.insert(pass_values::id(*r)).second) keep.push_back(scoring::_clean_entry(*r));
  }
  return keep;
}

// The store's compaction, handed the log as measured before the re-read.
// Without a log and with nothing to keep there is nothing to compact, and
// no log (nor directory) is created for it.
bool compact_log(const std::string& jp, std::span<const Json> records, const store::FileIdent& measured) {
  if (measured.log_size < 0 && records.empty()) return false;
  // Refused as well when the log was replaced since the measure (a hard
  // erase): the records may hold the erased entry.
  return store::rewrite_log(jp, records, measured);
}

}  // namespace

bool Consolidation::unchanged_since_pass(const std::string& mem_dir, const std::string& key) {
  // The file, its size and its change time as well as its modification
  // time: a tool that puts the old time back on the file it appended to,
  // replaced or wrote in place leaves that time alone, not the others.
  const store::LogStamp log = store::log_stamp(store::jsonl_path(mem_dir));
  if (log.size < 0) return false;
  const std::optional<SeenDir> seen = _consolidate_seen.with([&](std::map<std::string, SeenDir>& m) {
    auto it = m.find(key);
    return it == m.end() ? std::nullopt : std::optional<SeenDir>(it->second);
  });
  if (!seen || seen->log != log || !seen->all_compared) return false;
  // Entries wait for vectors, and an embedder now serves: compared now.
  if (seen->waits_for_embedder && models_.has_embedder(true)) return false;
  return _monotonic() - seen->last_pass < CONSOLIDATE_FORCE_SEC;
}

namespace {

// The time the merge step writes into ".merged-at": taken before the pass
// reads the entries, under the directory's write lock, which every writer
// of a new entry holds from the entry's `created_at` to its append. So an
// entry the read misses was dated at or after it, and a build that takes
// the entries created since the marker as new compares it. "" when the
// directory is not there (the lock would make it): the step then writes
// nothing.
std::string merge_read_time(const std::string& mem_dir) {
  if (!base::is_dir(mem_dir)) return {};
  store::DirWriteLock hold(mem_dir);
  return scoring::_now_iso();
}

}  // namespace

Json Consolidation::consolidate(const std::string& ws, const std::string& root, const OptNow& now) {
  return _consolidate_dir(store::scope_dir(root, ws, "channel"), now, true);
}

Json Consolidation::_consolidate_dir(const std::string& mem_dir, const OptNow& now, bool force) {
  const base::DateTime at = now ? *now : scoring::_now_dt();
  // The daemon asks this of every directory it knows, again and again: a
  // folder left as the last pass left it costs two stats, not the holds.
  // A pass running meanwhile does the work this one would skip.
  if (!force && unchanged_since_pass(mem_dir, base::folder_key(mem_dir))) return skipped_record();
  // The pass reads, decides and writes in the folders its paths lead to
  // now, held until it ends (as a request holds its own): a project moved,
  // or exchanged with another, while it runs changes nothing it reads or
  // writes, and the entries it merges are compared by their own vectors.
  const std::optional<std::string> root = event_journal::root_for_mem_dir(mem_dir);
  // Through no link another user could have put or moved on the way,
  // as a request's root is: one put in its place since is followed nowhere.
  const base::FolderPin project = root && root->starts_with('/') && !base::pinned(*root)
                                      ? base::FolderPin(*root, {.by_real_path = true, .own_links_only = true})
                                      : base::FolderPin();
  const base::FolderPin folder(mem_dir);
  // Waits for a pass already running here; an unforced pass then finds the
  // directory unchanged and is skipped.
  DirPassLocks::Hold hold(_pass_locks, mem_dir, true);
  return run_pass(mem_dir, at, force);
}

Json Consolidation::run_pass(const std::string& mem_dir, const base::DateTime& now, bool force) {
  const std::string jp = store::jsonl_path(mem_dir);

  // Kept under the folder's identity, as its pass lock is.
  const std::string seen_key = base::folder_key(mem_dir);
  if (!force && unchanged_since_pass(mem_dir, seen_key)) return skipped_record();

  // From before the first read: whether the log ends as this pass's own
  // writes leave what it read, or something else wrote it meanwhile.
  const store::OwnLogWrites own_writes(jp);
  const std::string read_at = merge_read_time(mem_dir);

  Json stats = Json{{"decayed", 0}, {"reinforced", 0}, {"merged", 0}, {"pruned", 0}};
  // Decided on a read of the log without the directory's write lock, which
  // is held only to decide again what changed meanwhile and to append the
  // records in one write: a writer waits for neither the parse of the log,
  // the decisions nor a write per entry, and a feedback or a reconciliation
  // landing in between is never overwritten.
  const store::FileIdent first_read = store::_file_ident(jp);
  std::shared_ptr<const store::FrozenLog> read;
  const std::vector<store::SalienceDecision> changes =
      store::set_saliences(jp, [&](const Json& e) { return decay_and_reinforce(e, now); }, &read);
  // The pass's own records from here on: merges and prunes retire them.
  const store::Records raw = copies_of(read->all);
  const store::Records cur = store::current_entries(raw);
  read.reset();
  std::unordered_map<std::string, double> set_to;
  for (const store::SalienceDecision& c : changes) {
    count(stats, c.value < pass_values::salience(*c.entry) ? "decayed" : "reinforced");
    set_to.emplace(pass_values::id(*c.entry), c.value);
  }
  for (const store::Record& e : cur) {
    if (auto it = set_to.find(pass_values::id(*e)); it != set_to.end()) (*e)["salience"] = it->second;
  }

  const std::optional<std::string> root = event_journal::root_for_mem_dir(mem_dir);
  const code_stamps::StalenessCounts stale =
      code_stamps::staleness_pass(jp, cur, root ? std::optional<std::string_view>(*root) : std::nullopt);
  stats["code_stale"] = stale.code_stale;
  stats["cmd_missing"] = stale.cmd_missing;

  MergeOutcome merge = merge_step(mem_dir, jp, cur, read_at);
  stats["merged"] = merge.merged;
  stats["pruned"] = prune(mem_dir, jp, cur, now);

  // Compaction. The log is measured before it is read again, so appends
  // made meanwhile are kept by the store after the records.
  const store::FileIdent measured = store::_file_ident(jp);
  // Through the memo, which folds only what was appended since the pass's
  // first read. Held until the caches below let go of these entries, so
  // that the compaction's old entries are freed here, not by a writer.
  std::shared_ptr<const store::FrozenLog> again = store::load_entries_frozen(jp);
  // Not replaced since the first read (a hard erase would have): a file
  // made anew can have the old inode, so the bytes read then are checked.
  const bool same_log = store::_log_only_grew(jp, first_read);
  compact_log(jp, records_to_keep(raw, same_log, *again, now), measured);
  // The memo the compaction left is made ready for readers here, not by
  // the next writer.
  (void)store::load_entries_frozen(jp);
  try {
    // Uses and co-use rows are appended on every prompt: the old ones go
    // into the roll-up records at the head of their files.
    store::fold_use_files(mem_dir, now.unix_seconds());
  } catch (const std::exception&) {
    // Each file is as it was; the next pass folds it.
  }

  // Through the store's memo, which the compaction left holding the log it
  // wrote: only the lines appended since are parsed.
  const std::shared_ptr<const store::FrozenLog> left = store::load_entries_frozen(jp);
  const store::Records final_cur = copies_of(left->current);
  try {
    // The caches of ingestion still hold the entries the compaction
    // replaced: warmed with the log it left, here, so that neither letting
    // go of every old entry nor looking up every new one (its vector, the
    // terms of its fact) falls on the next writer of the directory.
    const std::vector<Entry> listed(left->current.begin(), left->current.end());
    corpus_._keep_fact_terms(mem_dir, std::move(merge.made_terms), listed);
    corpus_._warm_ingestion(mem_dir, listed);
  } catch (const std::exception&) {
    // The next ingestion works them out itself.
  }
  again.reset();
  try {
    // Rendered without the directory's write lock, which is held only for
    // the rename: an erase that ended after the read above is caught there
    // and rendered again.
    store::write_view_ahead(mem_dir);
  } catch (const std::system_error&) {
    // The old view stays; the next pass writes it.
  }

  _reflect_core(mem_dir, final_cur);
  stats["insights"] = _synthesize_insights(mem_dir, final_cur);
  stats["current"] = final_cur.size();

  try {
    event_journal::rewrite_ledger(mem_dir);
  } catch (...) {
    // The ledger stays as it was; the next pass tries again.
  }

  // Taken as seen: the log as this pass's writes left it when no one else
  // wrote it since the pass began, else the log as the pass read it, which
  // it no longer is, so the next pass looks at what came meanwhile. Entries
  // the merge step left for the next one are not waited for.
  const SeenDir seen{own_writes.settled().value_or(own_writes.start()), _monotonic(), merge.all_compared,
                     merge.waits_for_embedder};
  _consolidate_seen.with([&](std::map<std::string, SeenDir>& m) { m[seen_key] = seen; });
  return stats;
}

}  // namespace tamberlow::recall_daemon
