#include "engine/hooks/recall_daemon/daemon/ledger_follow.h"

#include "engine/base/files.h"
#include "engine/base/log.h"
#include "engine/base/path_norm.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_event_journal/transcript_follow.h"
#include "engine/hooks/_statedir/host_transcripts.h"
#include "engine/hooks/_statedir/statedir.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/common/host_transcript.h"
#include "engine/hooks/recall_daemon/common/predicates.h"
#include "engine/hooks/recall_daemon/daemon/handed_over.h"
#include "engine/hooks/recall_daemon/daemon/router.h"
#include "engine/hooks/recall_daemon/daemon/subagent_files.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tamberlow::recall_daemon {

namespace {

namespace ej = event_journal;

// Refusals the log keeps in mind, so that each is said once; past this
// many it starts again.
constexpr std::size_t kToldCap = 4096;
// Reads not written down yet that make the registry save at once. A piece of
// a catch-up ends at the last line end within FOLLOW_PIECE_BYTES, so it is
// often a little shorter than that: half of it has each full piece of one
// long transcript written down after it is read.
constexpr std::int64_t kSaveAfterBytes = ej::FOLLOW_PIECE_BYTES / 2;

// A path as the log names it: one no call takes, by its length alone.
std::string named(const std::string& path) {
  return path.size() < PATH_MAX ? path : "(a path of " + std::to_string(path.size()) + " bytes)";
}

// One followed transcript. Its catch-ups run one at a time, under `mu`.
struct Followed {
  std::mutex mu;
  std::optional<ej::TranscriptFollow> follow;
};

// A transcript to catch up: the state to build its follower from when it
// has none yet (or one for another memory directory).
struct Due {
  std::string path;
  FollowEntry entry;
  std::shared_ptr<Followed> followed;
};

class Registry {
 public:
  // Marks `path` live for `dir` at `live_at` (a later time stays), to be
  // written down at the next save when that is news; the transcript to
  // catch up. A capture request marks its transcript live now, a hand-over
  // of the hook's at its time, a sub-agent's transcript at its session's.
  Due mark_live(const std::string& path, const std::string& dir, double live_at) {
    std::lock_guard<std::mutex> lock(mu_);
    load();
    const auto it = entries_.find(path);
    const bool news = it == entries_.end() || it->second.dir != dir || it->second.live_at < live_at;
    FollowEntry& e = entry_for(path, dir);
    e.live_at = std::max(e.live_at, live_at);
    dirty_ = dirty_ || news;
    return Due{path, e, followed(path)};
  }

  // The hand-overs of `all` this daemon has not taken up yet: at its start
  // every one, later those made since. Forgets what `all` no longer holds.
  std::vector<HandedOver> not_taken_up(std::vector<HandedOver> all) {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, double> seen;
    std::vector<HandedOver> out;
    for (HandedOver& h : all) {
      const auto it = taken_up_.find(h.path);
      seen[h.path] = h.at;
      if (it == taken_up_.end() || it->second < h.at) out.push_back(std::move(h));
    }
    taken_up_ = std::move(seen);
    return out;
  }

  // A hand-over of `path` that could not be taken up yet (its project was
  // refused): offered again by the next not_taken_up, so it is followed in
  // the first pass after the refusal ends. As many as the hook's record
  // holds at most.
  void take_up_later(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    taken_up_.erase(path);
  }

  // The transcripts captured live in the last kLiveGapSec.
  std::vector<Due> live() {
    std::lock_guard<std::mutex> lock(mu_);
    load();
    std::vector<Due> out;
    const double now = base::now_unix();
    for (const auto& [path, e] : entries_) {
      if (now - e.live_at < kLiveGapSec) out.push_back({path, e, followed(path)});
    }
    return out;
  }

  // Records how far `path` was read into the ledger of `dir`: written down
  // at the next save, or at once when the reads not written down yet add up
  // to kSaveAfterBytes (a long catch-up then goes on, after a kill, from
  // about where it was).
  void store(const std::string& path, const std::string& dir, const ej::FollowCursor& cursor) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(path);
    // Captured for another directory meanwhile: that capture starts over.
    if (it == entries_.end() || it->second.dir != dir) return;
    const std::int64_t before = it->second.cursor.read;
    unsaved_bytes_ += cursor.read > before ? cursor.read - before : cursor.read;
    it->second.cursor = cursor;
    dirty_ = true;
    if (unsaved_bytes_ >= kSaveAfterBytes) save();
  }

  // Between these, a thread appends lines that reach the disk only at the
  // end of its SyncBatch: no cursor is written down ahead of them, so saves
  // wait until no such batch is open (the last one to close saves, at its
  // flush).
  void open_batch() {
    std::lock_guard<std::mutex> lock(mu_);
    ++open_batches_;
  }
  void close_batch() {
    std::lock_guard<std::mutex> lock(mu_);
    --open_batches_;
  }

  // Writes down what changed since the last save, once, after dropping the
  // entries past the limits that were not live lately: the end of a pass
  // or of a capture request's catch-up.
  void flush() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!dirty_ || open_batches_ > 0) return;
    prune();
    save();
  }

  // Says `message` in the log once.
  void tell_once(const std::string& message) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (told_.size() >= kToldCap) told_.clear();
      if (!told_.insert(message).second) return;
    }
    base::log_line(message);
  }

  void forget() {
    std::lock_guard<std::mutex> lock(mu_);
    loaded_ = false;
    dirty_ = false;
    unsaved_bytes_ = 0;
    entries_.clear();
    followed_.clear();
    told_.clear();
    taken_up_.clear();
  }

 private:
  // The entry of `path`; another memory directory's ledger holds none of
  // it, so it is read from the start for `dir`.
  FollowEntry& entry_for(const std::string& path, const std::string& dir) {
    FollowEntry& e = entries_[path];
    if (e.dir != dir) e = FollowEntry{dir, 0.0, {}};
    return e;
  }

  std::shared_ptr<Followed> followed(const std::string& path) {
    std::shared_ptr<Followed>& f = followed_[path];
    if (!f) f = std::make_shared<Followed>();
    return f;
  }

  void load() {
    if (loaded_) return;
    loaded_ = true;
    const std::string root = statedir::tamberlow_data_root();
    file_ = root.empty() ? std::string() : root + "/" + std::string(LEDGER_FOLLOW_FILE);
    if (!file_.empty()) entries_ = read_follow_file(file_);
  }

  // Transcripts captured live lately stay in memory past the limits (a
  // session of more sub-agents than the file keeps): dropped, each would be
  // read again from its start at every pass.
  void prune() {
    for (const std::string& path : prune_follow_entries(entries_, base::now_unix() - kLiveGapSec)) {
      followed_.erase(path);
    }
  }

  // A file that cannot be written leaves the state in memory: this daemon
  // follows on, and a restarted one reads again what it cannot know it read
  // (its calls are found in the ledger).
  void save() {
    if (open_batches_ > 0) return;
    if (!file_.empty()) write_follow_file(file_, entries_);
    dirty_ = false;
    unsaved_bytes_ = 0;
  }

  std::mutex mu_;
  bool loaded_ = false;
  std::string file_;
  FollowEntries entries_;
  // Changes since the last save, and the bytes read into the ledger since.
  bool dirty_ = false;
  std::int64_t unsaved_bytes_ = 0;
  int open_batches_ = 0;
  std::map<std::string, std::shared_ptr<Followed>> followed_;
  std::set<std::string> told_;
  // The hand-overs taken up: path as the host named it -> its time.
  std::map<std::string, double> taken_up_;
};

Registry& registry() {
  static Registry* r = new Registry();  // used by detached threads until exit
  return *r;
}

// One catch-up, holding the transcript's lock. The follower is made from
// the file's state the first time (or again for another memory directory).
std::optional<int> catch_up_locked(const Due& due) {
  Followed& f = *due.followed;
  if (!f.follow || f.follow->mem_dir() != due.entry.dir) f.follow.emplace(due.entry.dir, due.entry.cursor);
  return f.follow->catch_up(due.path, [&](const ej::FollowCursor& cursor) {
    registry().store(due.path, due.entry.dir, cursor);
  });
}

// The ledger lines appended in its scope are synced once, at its end, and
// no cursor is saved before.
class LedgerBatch {
 public:
  LedgerBatch() { registry().open_batch(); }
  ~LedgerBatch() {
    sync_.reset();
    registry().close_batch();
  }
  LedgerBatch(const LedgerBatch&) = delete;
  LedgerBatch& operator=(const LedgerBatch&) = delete;

 private:
  std::optional<base::SyncBatch> sync_{std::in_place};
};

// A session transcript's catch-up, then its sub-agents'; the session's
// result (a sub-agent's failure is retried at the next pass). The ledger is
// synced once for all the sub-agents: a session may have a thousand.
std::optional<int> catch_up_session(const Due& due, std::unique_lock<std::mutex>& held) {
  std::optional<int> appended = catch_up_locked(due);
  held.unlock();
  const LedgerBatch batch;
  for (const std::string& path : subagent_transcripts(due.path)) {
    const Due agent = registry().mark_live(path, due.entry.dir, due.entry.live_at);
    std::lock_guard<std::mutex> lock(agent.followed->mu);
    const std::optional<int> n = catch_up_locked(agent);
    if (appended) *appended += n.value_or(0);
  }
  return appended;
}

// Follows the transcripts the capture hook handed over that this daemon has
// not taken up yet: their requests may have been lost with a daemon that
// stopped or died before it served them.
int take_up_handed_over() {
  const std::string data_root = statedir::tamberlow_data_root();
  if (data_root.empty()) return 0;
  const std::string file = data_root + "/" + statedir::CAPTURE_CURSORS_FILE;
  bool over_cap = false;
  std::vector<HandedOver> handed = registry().not_taken_up(read_handed_over(file, &over_cap));
  if (over_cap) registry().tell_once(file + " is larger than the capture hook writes: not read");
  int appended = 0;
  for (const HandedOver& h : handed) {
    // The root is checked as a request's is: the record is a request that
    // may never have come.
    try {
      check_project_root(Json(h.root));
    } catch (const std::invalid_argument& e) {
      registry().tell_once(file + " hands transcript " + named(h.path) + " over to a root that is refused (" +
                           e.what() + "): it is not followed while the refusal lasts");
      registry().take_up_later(h.path);
      continue;
    }
    // Refusals were said when the request came, if it came.
    const HostTranscript transcript = host_transcript(h.path, h.folder);
    if (!transcript.path || history_sweep::_is_codex_transcript(*transcript.path)) continue;
    const Due due = registry().mark_live(*transcript.path, entry_vault::scope_dir(h.root, h.ws, "channel"), h.at);
    std::unique_lock<std::mutex> lock(due.followed->mu, std::try_to_lock);
    if (lock.owns_lock()) appended += catch_up_session(due, lock).value_or(0);
  }
  return appended;
}

}  // namespace

bool follow_captured(const std::string& dir, const std::string& path, const std::string& folder) {
  const HostTranscript transcript = host_transcript(path, folder);
  if (!transcript.path) {
    registry().tell_once("transcript " + named(path) + " is not followed: " + transcript.refusal);
    return false;
  }
  // A Codex session log is another format, captured from its own text.
  if (history_sweep::_is_codex_transcript(*transcript.path)) {
    registry().tell_once("transcript " + path + " is not followed: a Codex session log, whose calls come from the text sent");
    return false;
  }
  const Due due = registry().mark_live(*transcript.path, dir, base::now_unix());
  std::unique_lock<std::mutex> lock(due.followed->mu);
  const bool caught_up = catch_up_session(due, lock).has_value();
  registry().flush();
  return caught_up;
}

int ledger_follow_pass() {
  if (!_live_capture_on()) return 0;
  int appended = take_up_handed_over();
  for (const Due& due : registry().live()) {
    std::unique_lock<std::mutex> lock(due.followed->mu, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    appended += catch_up_session(due, lock).value_or(0);
  }
  registry().flush();
  return appended;
}

void _forget_followed_transcripts() { registry().forget(); }

}  // namespace tamberlow::recall_daemon
