#include "engine/hooks/recall_daemon/daemon/ledger_follow.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/time.h"
#include "engine/base/value.h"
#include "engine/hooks/_event_journal/transcript_follow.h"
#include "engine/hooks/_statedir/statedir.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/common/predicates.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tamberlow::recall_daemon {

namespace {

namespace ej = event_journal;
using base::Json;

// One followed transcript. Its catch-ups run one at a time, under `mu`.
struct Followed {
  std::mutex mu;
  std::optional<ej::TranscriptFollow> follow;
};

// What the file keeps of a transcript.
struct TranscriptEntry {
  std::string dir;
  double live_at = 0.0;  // the last capture request naming it, Unix seconds
  ej::FollowCursor cursor;
};

// A transcript to catch up: the state to build its follower from when it
// has none yet (or one for another memory directory).
struct Due {
  std::string path;
  TranscriptEntry entry;
  std::shared_ptr<Followed> followed;
};

Json entry_json(const TranscriptEntry& e) {
  return {{"dir", e.dir},
          {"read", e.cursor.read},
          {"resume", e.cursor.resume},
          {"mark", e.cursor.mark},
          {"live_at", e.live_at}};
}

std::optional<TranscriptEntry> entry_of(const Json& v) {
  const Json* dir = base::find(v, "dir");
  const Json* mark = base::find(v, "mark");
  if (dir == nullptr || !dir->is_string() || mark == nullptr || !mark->is_number_unsigned()) return std::nullopt;
  TranscriptEntry e;
  e.dir = dir->get<std::string>();
  e.live_at = base::get_real(v, "live_at", 0.0);
  e.cursor.read = base::get_int(v, "read", -1);
  e.cursor.resume = base::get_int(v, "resume", -1);
  e.cursor.mark = mark->get<std::uint64_t>();
  if (e.cursor.read < 0 || e.cursor.resume < 0 || e.cursor.resume > e.cursor.read) return std::nullopt;
  return e;
}

class Registry {
 public:
  // Marks `path` live for `dir` now; the transcript to catch up.
  Due capture(const std::string& path, const std::string& dir) {
    std::lock_guard<std::mutex> lock(mu_);
    load();
    TranscriptEntry& e = entries_[path];
    // Another memory directory's ledger holds none of it: read it all.
    if (e.dir != dir) e = TranscriptEntry{dir, 0.0, {}};
    e.live_at = base::now_unix();
    prune();
    save();
    return {path, e, followed(path)};
  }

  // The transcripts captured live in the last _LIVE_GAP_SEC.
  std::vector<Due> live() {
    std::lock_guard<std::mutex> lock(mu_);
    load();
    std::vector<Due> out;
    const double now = base::now_unix();
    for (const auto& [path, e] : entries_) {
      if (now - e.live_at < _LIVE_GAP_SEC) out.push_back({path, e, followed(path)});
    }
    return out;
  }

  // Records how far `path` was read into the ledger of `dir`.
  void store(const std::string& path, const std::string& dir, const ej::FollowCursor& cursor) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(path);
    // Captured for another directory meanwhile: that capture starts over.
    if (it == entries_.end() || it->second.dir != dir) return;
    it->second.cursor = cursor;
    save();
  }

  void forget() {
    std::lock_guard<std::mutex> lock(mu_);
    loaded_ = false;
    entries_.clear();
    followed_.clear();
  }

 private:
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
    if (file_.empty()) return;
    const std::optional<std::string> text = base::read_file(file_);
    const std::optional<Json> doc = text ? base::parse_json(*text) : std::nullopt;
    if (!doc || !doc->is_object()) return;
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      if (std::optional<TranscriptEntry> e = entry_of(it.value())) entries_[it.key()] = std::move(*e);
    }
  }

  // Keeps the LEDGER_FOLLOW_LIMIT transcripts captured last.
  void prune() {
    if (entries_.size() <= LEDGER_FOLLOW_LIMIT) return;
    std::vector<std::pair<double, std::string>> by_age;
    for (const auto& [path, e] : entries_) by_age.emplace_back(e.live_at, path);
    std::sort(by_age.begin(), by_age.end());
    for (std::size_t i = 0; i + LEDGER_FOLLOW_LIMIT < by_age.size(); ++i) {
      entries_.erase(by_age[i].second);
      followed_.erase(by_age[i].second);
    }
  }

  // A file that cannot be written leaves the state in memory: this daemon
  // follows on, and a restarted one reads again what it cannot know it read
  // (its calls are found in the ledger).
  void save() {
    if (file_.empty()) return;
    Json doc = Json::object();
    for (const auto& [path, e] : entries_) doc[path] = entry_json(e);
    base::atomic_write(file_, base::dump_compact(doc), base::TmpName::kUnique);
  }

  std::mutex mu_;
  bool loaded_ = false;
  std::string file_;
  std::map<std::string, TranscriptEntry> entries_;
  std::map<std::string, std::shared_ptr<Followed>> followed_;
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

}  // namespace

bool follow_captured(const std::string& dir, const std::string& path) {
  const std::optional<std::string> transcript = host_transcript_path(path);
  // A Codex session log is another format, captured from its own text.
  if (!transcript || history_sweep::_is_codex_transcript(*transcript)) return false;
  const Due due = registry().capture(*transcript, dir);
  std::lock_guard<std::mutex> lock(due.followed->mu);
  return catch_up_locked(due).has_value();
}

int ledger_follow_pass() {
  if (!_live_capture_on()) return 0;
  int appended = 0;
  for (const Due& due : registry().live()) {
    std::unique_lock<std::mutex> lock(due.followed->mu, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    appended += catch_up_locked(due).value_or(0);
  }
  return appended;
}

void _forget_followed_transcripts() { registry().forget(); }

}  // namespace tamberlow::recall_daemon
