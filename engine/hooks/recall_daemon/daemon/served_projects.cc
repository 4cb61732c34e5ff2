#include "engine/hooks/recall_daemon/daemon/served_projects.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/log.h"
#include "engine/base/own_file.h"
#include "engine/base/path_identity.h"
#include "engine/base/path_norm.h"
#include "engine/base/time.h"
#include "engine/hooks/_socket_shim/daemon_files.h"
#include "engine/hooks/recall_daemon/daemon/memory_release.h"
#include "engine/hooks/recall_daemon/daemon/project_loads.h"
#include "engine/hooks/recall_daemon/daemon/router.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace tamberlow::recall_daemon {

namespace {

// More than SERVED_PROJECTS_MAX lines of the longest paths take.
constexpr std::size_t kListMaxBytes = 256 * 1024;

// The bytes of this user's own regular file at `path` (never through a
// link), at most `max`; nullopt when there is none or it cannot be read,
// said once in the log unless it is missing.
std::optional<std::string> read_own(const std::string& path, std::size_t max) {
  const int fd = base::open_own_file(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) base::log_once(base::own_file_problem(path, errno) + ": the projects served before are not made ready");
    return std::nullopt;
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max) break;
  }
  ::close(fd);
  if (out.size() > max) {
    base::log_once(path + " is longer than any list of served projects: the projects served before are not made ready");
    return std::nullopt;
  }
  return out;
}

// The folder at `root` as (device, inode); nullopt when it is no folder.
std::optional<std::pair<long long, long long>> folder_id(const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::pair{static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino)};
}

}  // namespace

ServedProjects::ServedProjects(std::string data_root) : data_root_(std::move(data_root)) {}

void ServedProjects::keep_in(std::string data_root) {
  std::lock_guard<std::mutex> g(mu_);
  data_root_ = std::move(data_root);
  list_.clear();
  loaded_ = false;
}

void ServedProjects::load_locked(double now) {
  if (loaded_) return;
  loaded_ = true;
  if (data_root_.empty() || !socket_shim::own_data_root(data_root_)) return;
  const std::optional<std::string> text = read_own(base::join_path(data_root_, std::string(SERVED_PROJECTS_FILE)),
                                                   kListMaxBytes);
  if (!text) return;
  std::size_t start = 0;
  while (start < text->size() && list_.size() < SERVED_PROJECTS_MAX) {
    std::size_t nl = text->find('\n', start);
    if (nl == std::string::npos) nl = text->size();
    const std::optional<base::Json> rec = base::parse_json(std::string_view(*text).substr(start, nl - start));
    start = nl + 1;
    if (!rec || !rec->is_object()) continue;
    const base::Json* root = base::find(*rec, "root");
    const base::Json* dev = base::find(*rec, "dev");
    const base::Json* ino = base::find(*rec, "ino");
    const base::Json* at = base::find(*rec, "at");
    if (root == nullptr || !root->is_string() || dev == nullptr || !dev->is_number_integer() || ino == nullptr ||
        !ino->is_number_integer() || at == nullptr || !at->is_number()) {
      continue;
    }
    ServedProject p{root->get<std::string>(), dev->get<long long>(), ino->get<long long>(), at->get<double>()};
    if (p.root.empty() || p.root.front() != '/' || now - p.at > SERVED_PROJECTS_DAYS * base::kSecondsPerDay) continue;
    const bool seen = std::any_of(list_.begin(), list_.end(), [&](const ServedProject& q) {
      return q.dev == p.dev && q.ino == p.ino;
    });
    if (!seen) list_.push_back(std::move(p));
  }
}

std::string ServedProjects::text_locked() const {
  std::string out;
  for (const ServedProject& p : list_) {
    out += base::dump_spaced(base::Json{{"root", p.root}, {"dev", p.dev}, {"ino", p.ino}, {"at", p.at}},
                             base::NonAscii::kKeep);
    out += '\n';
  }
  return out;
}

std::vector<ServedProject> ServedProjects::served(double now) {
  std::lock_guard<std::mutex> g(mu_);
  load_locked(now);
  return list_;
}

bool ServedProjects::still_there(const ServedProject& p) {
  const std::optional<std::pair<long long, long long>> id = folder_id(p.root);
  return id && id->first == p.dev && id->second == p.ino;
}

void ServedProjects::note(const std::string& given_root, double now) {
  const std::string root = base::canonical_dir(given_root);
  const std::optional<std::pair<long long, long long>> id = folder_id(root);
  if (!id) return;
  std::lock_guard<std::mutex> g(mu_);
  load_locked(now);
  auto it = std::find_if(list_.begin(), list_.end(), [&](const ServedProject& p) {
    return p.dev == id->first && p.ino == id->second;
  });
  if (it == list_.begin() && it != list_.end() && it->root == root && now - it->at < SERVED_PROJECTS_RESTAMP_SEC) {
    return;
  }
  if (it != list_.end()) list_.erase(it);
  list_.insert(list_.begin(), ServedProject{root, id->first, id->second, now});
  std::erase_if(list_, [&](const ServedProject& p) { return now - p.at > SERVED_PROJECTS_DAYS * base::kSecondsPerDay; });
  if (list_.size() > SERVED_PROJECTS_MAX) list_.resize(SERVED_PROJECTS_MAX);
  if (data_root_.empty() || !socket_shim::own_data_root(data_root_)) return;
  // Renamed over whatever is at the name: a link there is replaced, never
  // followed. A failed write leaves the list as it was; the next one tries.
  (void)base::atomic_write(base::join_path(data_root_, std::string(SERVED_PROJECTS_FILE)), text_locked(),
                           {.tmp = base::TmpName::kUnique, .sync = base::Sync::kNone, .make_parents = false});
}

ServedProjects& served_projects() {
  static auto* list = new ServedProjects;
  return *list;
}

void prepare_served_projects(MemoryEngine& engine) {
  try {
    const auto started = std::chrono::steady_clock::now();
    const std::vector<ServedProject> served = served_projects().served(base::now_unix());
    std::size_t made = 0;
    for (const ServedProject& p : served) {
      try {
        // Pinned and checked as a request that only reads pins and checks
        // its root: a project folder a request would be refused is not read.
        const RequestFolders folders(base::Json(p.root), /*only_reads=*/true);
        if (folders.refused() || !ServedProjects::still_there(p)) continue;
        const ProjectLoad load(p.root);
        if (engine.prepare(p.root)) ++made;
      } catch (const std::exception&) {
        // Its first request reads it, and says what fails.
      }
    }
    // Nothing asked for these loads, so no connection's end hands back what
    // their parse freed (as much as the caches keep): done here, once no
    // connection is in progress (or by the last one to leave).
    if (made != 0) {
      daemon_memory_release().note_load();
      daemon_memory_release().release_if_idle(daemon_activity());
    }
    if (!served.empty()) {
      const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      base::logf("made ready {} of {} project{} served before the stop ({:.1f} s)", made, served.size(),
                 served.size() == 1 ? "" : "s", sec);
    }
  } catch (...) {
  }
}

}  // namespace tamberlow::recall_daemon
