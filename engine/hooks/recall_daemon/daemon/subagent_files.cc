#include "engine/hooks/recall_daemon/daemon/subagent_files.h"

#include "engine/base/fd_read.h"
#include "engine/base/json_scan.h"
#include "engine/base/path_norm.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/line_pieces.h"
#include "engine/hooks/_statedir/host_transcripts.h"
#include "engine/hooks/recall_daemon/common/host_transcript.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace tamberlow::recall_daemon {

namespace {

namespace sd = statedir;

constexpr std::string_view kSuffix = ".jsonl";
constexpr std::string_view kSessionIdKey = "sessionId";
// A first line longer than this is passed over: the next one decides.
constexpr std::int64_t kIdLineCap = 1 << 20;
constexpr std::int64_t kIdPiece = 64 << 10;
// Files whose session id is kept; past this many the memory starts again.
constexpr std::size_t kKnownCap = 1 << 16;

bool is_agent_name(std::string_view name) {
  return base::starts_with(name, sd::SUBAGENT_PREFIX) && base::ends_with(name, kSuffix);
}

// The entry of a folder listing as a regular file reached through no link:
// its inode, or nullopt.
std::optional<ino_t> regular_entry(const std::string& path, const dirent& e) {
  if (e.d_type == DT_REG) return e.d_ino;
  struct stat st {};
  if (e.d_type != DT_UNKNOWN || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return e.d_ino;
}

// The "sessionId" of one transcript line; "" when it has none.
std::string session_id_of_line(std::string_view line) {
  const std::optional<base::JsonSpan> root = base::json_root(line);
  if (!root || root->kind != base::JsonKind::kObject) return {};
  const std::optional<base::JsonSpan> id = base::json_member(*root, kSessionIdKey);
  return id && id->kind == base::JsonKind::kString ? base::json_string(*id) : std::string();
}

// The session id of the file at `path` by its first complete line within
// SESSION_ID_SCAN_CAP bytes ("" when that line names none, or no line ends
// within the cap); nullopt while no line is complete yet, or on a read
// error.
std::optional<std::string> session_id_of_file(const std::string& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::int64_t limit = std::min<std::int64_t>(st.st_size, SESSION_ID_SCAN_CAP);
  for (std::int64_t pos = 0; pos < limit;) {
    const std::optional<event_journal::LinePiece> piece =
        event_journal::read_line_piece(fd.get(), pos, limit, kIdPiece, /*last_line=*/false, kIdLineCap);
    if (!piece) return std::nullopt;
    if (!piece->text.empty()) return session_id_of_line(std::string_view(piece->text).substr(0, piece->text.find('\n')));
    if (piece->end == pos) break;
    pos = piece->end;
  }
  if (st.st_size >= SESSION_ID_SCAN_CAP) return std::string();
  return std::nullopt;
}

// What is known of the files beside sessions: path -> inode and session id.
class KnownIds {
 public:
  std::optional<std::string> session_of(const std::string& path, ino_t ino) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      const auto it = known_.find(path);
      if (it != known_.end() && it->second.ino == ino) return it->second.session;
    }
    std::optional<std::string> id = session_id_of_file(path);
    if (id) {
      std::lock_guard<std::mutex> lock(mu_);
      if (known_.size() >= kKnownCap) known_.clear();
      known_[path] = {ino, *id};
    }
    return id;
  }

 private:
  struct Known {
    ino_t ino = 0;
    std::string session;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Known> known_;
};

KnownIds& known_ids() {
  static KnownIds* k = new KnownIds();  // used by detached threads until exit
  return *k;
}

// The "agent-<id>.jsonl" files of `folder` that pass `take`.
template <typename Take>
void list_agents(const std::string& folder, std::vector<std::string>& out, const Take& take) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (!is_agent_name(e->d_name)) continue;
    const std::string path = folder + "/" + e->d_name;
    const std::optional<ino_t> ino = regular_entry(path, *e);
    if (ino && take(path, *ino)) out.push_back(path);
  }
  ::closedir(d);
}

}  // namespace

std::vector<std::string> subagent_transcripts(const std::string& session) {
  std::vector<std::string> out;
  if (is_subagent_transcript(session) || !base::ends_with(session, kSuffix)) return out;
  const std::string stem = session.substr(0, session.size() - kSuffix.size());

  const std::string folder = stem + "/" + std::string(sd::SUBAGENTS_FOLDER);
  if (base::realpath_lenient(folder) == folder) {
    list_agents(folder, out, [](const std::string&, ino_t) { return true; });
  }

  const std::size_t slash = stem.rfind('/');
  const std::string id = stem.substr(slash + 1);
  list_agents(stem.substr(0, slash), out, [&](const std::string& path, ino_t ino) {
    return known_ids().session_of(path, ino) == id;
  });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tamberlow::recall_daemon
