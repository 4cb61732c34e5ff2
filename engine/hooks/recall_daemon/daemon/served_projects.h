// The projects whose prompts the daemon served, kept in its data root, so
// that a daemon started again makes them ready as it starts: it reads
// their memories, vectors, co-use counts and relation graph into its
// caches before the first prompt asks, which a project of 100,000 memories
// needs seconds for, longer than the prompt hook waits.
//
// The list holds the SERVED_PROJECTS_MAX projects served last, most recent
// first, each as its root's real path and the device and inode of that
// folder, and none not served for SERVED_PROJECTS_DAYS days: it stays the
// size of what the daemon's caches hold, however long it runs and however
// many projects it meets. A root whose path now leads to another folder
// (moved, replaced) is not read. The file is written only when the list
// changes (another project comes first, or the first one's time is an
// hour old), whole, through a unique temporary file renamed over it, and
// read only as this user's own regular file, not through a link, in a
// data root no other user may write: nobody else can hand the daemon a
// list of folders to read.
#pragma once

#include "engine/hooks/recall_daemon/memory_engine.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::recall_daemon {

inline constexpr std::string_view SERVED_PROJECTS_FILE = "served-projects.jsonl";
inline constexpr std::size_t SERVED_PROJECTS_MAX = 8;
inline constexpr double SERVED_PROJECTS_DAYS = 30;
// How old the first project's time may grow before a prompt of it writes
// the list again.
inline constexpr double SERVED_PROJECTS_RESTAMP_SEC = 3600;

struct ServedProject {
  std::string root;  // the real path of the project folder
  long long dev = 0, ino = 0;
  double at = 0;  // when last served, seconds since the epoch
};

class ServedProjects {
 public:
  // The list kept in the data root `data_root` ("" keeps none).
  explicit ServedProjects(std::string data_root = {});
  // From now on the list kept in `data_root`, read again at the next call.
  void keep_in(std::string data_root);

  // The projects of the list at `now`, most recent first: read from the
  // file at the first call, as this daemon changed it since at every later
  // one.
  std::vector<ServedProject> served(double now);
  // Whether the root of `p` is still the folder it was (device, inode).
  static bool still_there(const ServedProject& p);

  // Notes that a prompt of the project at `root` was served at `now`, and
  // writes the list when that changed it.
  void note(const std::string& root, double now);

 private:
  void load_locked(double now);
  std::string text_locked() const;

  std::mutex mu_;
  std::string data_root_;
  std::vector<ServedProject> list_;
  bool loaded_ = false;
};

// The daemon's list: none until the daemon serves (server.cc keeps it in
// its data root), so an engine in another program keeps nothing.
ServedProjects& served_projects();

// Makes ready, one after another, the projects the daemon's list holds
// (MemoryEngine::prepare), each under a ProjectLoad. For a thread of its
// own: it never throws.
void prepare_served_projects(MemoryEngine& engine);

}  // namespace tamberlow::recall_daemon
