// Consolidation: the periodic pass that keeps each memory directory lean
// (salience decay and reinforcement, the staleness pass, merging, pruning,
// compaction), the core block and insight synthesis, and the warm reflection
// flush that the model pool runs before it stops an idle extractor.
//
//   consolidation.cc  consolidate_all, the pass locks
//   pass.cc           consolidate, _consolidate_dir (all steps but the merge)
//   merge.cc          the merge of near-duplicates
//   merge_compared.cc the entries the merge step has compared
//   core_block.cc     _reflect_core, edit_core, the file writes of the pass
//   insights.cc       _synthesize_insights, _flush_warm_reflection
//
// One pass at a time per memory directory: a pass holds the directory's pass
// lock from its skip test to its end, so a forced "consolidate" and the
// periodic pass never decay, merge, compact or synthesise one directory
// twice at once. The pass lock is never taken while an engine lock is held;
// the reflection flush only tries it, so an eviction on a request thread
// never waits behind a pass.
#pragma once

#include "engine/base/time.h"
#include "engine/hooks/recall_daemon/common/engine_state.h"
#include "engine/hooks/recall_daemon/corpus/corpus.h"
#include "engine/hooks/recall_daemon/ingest/ingest.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tamberlow::recall_daemon {

// Salience reinforcement per recent use, and its cap over all uses.
inline constexpr double REINFORCE_PER_USE = 0.05;
inline constexpr double REINFORCE_MAX = 0.35;
// The least salience change a pass writes.
inline constexpr double SALIENCE_WRITE_MIN = 0.02;
// Most entries taken as the first side of one merge step.
inline constexpr std::size_t MERGE_RECENT_CAP = 400;
// Marker files of a memory directory. The merge step writes into
// ".merged-at" the time it read the entries, for a build that takes the
// entries created since as the new ones, and reads what it compared from
// MERGE_COMPARED_FILE instead.
inline constexpr std::string_view MERGED_AT_FILE = ".merged-at";
inline constexpr std::string_view REFLECTED_FILE = ".reflected";
// The most a marker file may hold: it holds a time stamp or a count.
inline constexpr std::size_t MARKER_MAX = 4096;
// Core reflection: facts in the prompt, least answer length (code points).
inline constexpr std::size_t CORE_FACTS = 24;
inline constexpr std::size_t CORE_MIN_CHARS = 20;
// Insight synthesis: recent and standing facts in the prompt, insights kept
// per attempt, their salience and provenance source.
inline constexpr std::size_t INSIGHT_RECENT = 20;
inline constexpr std::size_t INSIGHT_EXISTING = 15;
inline constexpr std::size_t INSIGHT_MAX = 2;
inline constexpr double INSIGHT_SALIENCE = 0.65;
inline constexpr std::string_view INSIGHT_SOURCE = "reflection";

// One "- " line for each entry's text, the lines joined by line feeds, as
// parts of a reflection prompt: each text may be cut to a fair share of the
// extractor's context (its beginning kept), so short ones stay whole.
void add_memory_lines(model_runtime::PromptParts& prompt, const std::vector<const Json*>& entries);

// The two calls consolidate_all makes, bound by the engine (tests replace
// them). An empty dir_for_ref finds no directory; an empty consolidate_dir
// is a pass with nothing to report.
struct ConsolidationCalls {
  // The entry store's memory directory of a scope reference ("project" or
  // "user") of a project root; "" when the root has none. Its errors are not
  // caught by consolidate_all.
  std::function<std::string(const std::string& root, std::string_view ref)> dir_for_ref;
  // One consolidation pass over one memory directory, returning its
  // ConsolidationStats map; it may throw.
  std::function<Json(const std::string& mem_dir, const OptNow& now, bool force)> consolidate_dir;
};

// One lock per memory directory for whole consolidation passes, by the
// folder's identity (base::folder_key, which Hold takes). Not an engine
// lock: held across the store, the embedder and the extractor, and never
// taken while an engine lock is held. A thread that holds a directory's
// lock and tries it again is refused, never deadlocked.
class DirPassLocks {
 public:
  // Waits until no pass holds `dir`, then holds it.
  void acquire(const std::string& dir);
  // Holds `dir` when no pass does; false at once otherwise.
  bool try_acquire(const std::string& dir);
  void release(const std::string& dir);
  bool held(const std::string& dir) const;

  // Holds a directory for a scope; `owns()` false when a try was refused.
  class Hold {
   public:
    Hold(DirPassLocks& locks, std::string dir, bool wait);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    bool owns() const { return owns_; }

   private:
    DirPassLocks& locks_;
    std::string dir_;
    bool owns_ = false;
  };

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> busy_;
};

class Consolidation {
 public:
  Consolidation(EngineState& state, ModelPool& models, Corpus& corpus, Ingest& ingest)
      : state_(state), models_(models), corpus_(corpus), ingest_(ingest) {}
  Consolidation(const Consolidation&) = delete;
  Consolidation& operator=(const Consolidation&) = delete;

  // One pass over the project and user memory directories of every root in a
  // snapshot of _seen_roots. A directory whose pass throws is skipped. Returns
  // ConsolidationTotals: {"scopes", "merged", "pruned", "reinforced",
  // "decayed", "insights"} in this order, each a whole number; `scopes`
  // counts the passes that completed, the others sum the passes' keys (a
  // missing key counts 0). `now` goes unchanged to each pass.
  Json consolidate_all(const OptNow& now = std::nullopt);

  // The forced pass over the channel memory directory of (root, ws); the
  // "consolidate" request. Errors of the pass reach the caller.
  Json consolidate(const std::string& ws, const std::string& root, const OptNow& now = std::nullopt);

  // One pass over `mem_dir`; returns ConsolidationStats {"decayed",
  // "reinforced", "merged", "pruned", "code_stale", "cmd_missing",
  // "insights", "current"}, or, when not forced and the entries log is
  // still the file the last pass read or its own writes left (device,
  // inode, size, modification and change time), that pass compared every
  // entry it read and ended less than CONSOLIDATE_FORCE_SEC ago, the
  // skipped record {"decayed": 0, "reinforced": 0, "merged": 0, "pruned": 0,
  // "skipped": 1}. `now` (the current time when absent) dates every age;
  // the times the pass writes come from the clock. Waits while another pass
  // holds the directory. Errors of the store, the staleness pass, the
  // embedder, the reflection or the insights end the pass and reach the
  // caller; the appends made before stay, and the skip record is not moved.
  Json _consolidate_dir(const std::string& mem_dir, const OptNow& now = std::nullopt, bool force = false);

  // Lets the warm extractor rewrite `mem_dir`'s core block from the 24
  // best-ranked entries of `cur` (the directory's current entries in log
  // order). Nothing for an empty `cur`, a cold extractor or an answer under
  // 20 code points once trimmed; never starts a server. The block is the
  // trimmed answer and "\n", replaced whole (temporary file and rename); an
  // input/output error on it is ignored. Errors of the completion call
  // itself reach the caller.
  void _reflect_core(const std::string& mem_dir, const entry_vault::Records& cur);

  // Asks the warm extractor for at most two insights over `cur` once the
  // directory has at least INSIGHT_MIN_NEW more current entries than at the
  // last attempt (".reflected"), stores them as semantic entries through
  // ingestion and links each to the entries it summarises in the relation
  // graph. Returns the insights added. Sets `_dir` on the entries of `cur`
  // that lack it, so their vectors come from the directory's cache.
  long long _synthesize_insights(const std::string& mem_dir, const entry_vault::Records& cur);

  // Takes the directories extraction marked and, per directory, reflects
  // the core block and then synthesises insights. A directory whose pass
  // runs meanwhile stays marked for the next flush; a directory that fails
  // is dropped. Never throws.
  void _flush_warm_reflection();

  // Replaces the core block of the scope's memory directory of (root, ws)
  // with `text` exactly, creating the directory. Throws
  // std::invalid_argument, before touching anything, when `text` is not
  // text; errors of the store's scope_dir reach the caller. False when the
  // directory or the file could not be written (the old block stays whole),
  // and then `why`, when given, says which, why and the step
  // (with_write_step). A lock refused on the way is thrown (base::LockRefused).
  bool edit_core(const std::string& ws, const std::string& root, const Json& text,
                 const std::string& scope = "channel", std::string* why = nullptr);

  // Set once by the engine before any thread starts.
  ConsolidationCalls calls;

  // Skip bookkeeping of the pass: per memory directory (by the folder's
  // identity, base::folder_key), the entries log as the last pass leaves it
  // taken as seen, the monotonic time of that pass, whether its merge
  // step compared every entry (MERGE_RECENT_CAP left none for the next),
  // and whether it left entries for an embedder that was configured but
  // did not serve (once one serves, the next pass is not skipped).
  struct SeenDir {
    entry_vault::LogStamp log;
    double last_pass = 0.0;
    bool all_compared = true;
    bool waits_for_embedder = false;
  };
  base::Guarded<std::map<std::string, SeenDir>> _consolidate_seen;

  // Whole passes, one per directory at a time.
  DirPassLocks _pass_locks;

 private:
  // The merge of near-duplicates over `cur` (merge.cc). `read_at` (the
  // time taken before `cur` was read) goes into ".merged-at"; "" writes
  // neither it nor the entries compared.
  struct MergeOutcome {
    long long merged = 0;
    bool all_compared = true;  // no entry was left for the next step
    // Entries were compared by their words alone, for want of an embedder
    // that is configured: the next step that has one compares them again.
    bool waits_for_embedder = false;
    // The fact terms it worked out that the corpus did not keep.
    FactTermsByText made_terms;
  };
  MergeOutcome merge_step(const std::string& mem_dir, const std::string& jp, const entry_vault::Records& cur,
                          const std::string& read_at);
  // True when the entries log of `mem_dir`, the folder whose folder_key is
  // `key`, is as the last pass there left it and that pass compared every
  // entry and is recent enough for an unforced pass to be skipped.
  bool unchanged_since_pass(const std::string& mem_dir, const std::string& key);
  // The steps of a pass once its lock is held.
  Json run_pass(const std::string& mem_dir, const base::DateTime& now, bool force);

  EngineState& state_;
  ModelPool& models_;
  Corpus& corpus_;
  Ingest& ingest_;
};

// Retires entry `id` of the log `jp` of memory directory `dir` (a merge
// "merge:<kept id>", a prune "prune"), as a pass decided from a read made
// earlier: the entry is looked up again under the directory's write lock,
// which a pin holds from its check to its record, so a pin acknowledged
// while the pass ran is never undone by it, true duplicate or not. An entry
// pinned, retired or erased since the read is left as it is. True when the
// retirement was written.
bool retire_unless_pinned(const std::string& dir, const std::string& jp, const std::string& id, std::string_view by);

// Test seam: when set, called with the entry's id as a pass is about to
// retire it, before anything is checked or locked, so that a test can pin
// it between the pass's read and its write. Never set outside tests.
using RetireSeam = void (*)(const std::string& id);
void set_retire_seam_for_testing(RetireSeam seam);

// Replaces a small file of a memory directory whole: a unique temporary
// file and a rename under the path's lock, so a reader never sees half of
// it and a failed write keeps the old one. False with errno set on an
// input/output error, or when the directory is not there.
bool replace_dir_file(const std::string& path, std::string_view text);

}  // namespace tamberlow::recall_daemon
