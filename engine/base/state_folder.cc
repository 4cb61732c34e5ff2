#include "engine/base/state_folder.h"

#include "engine/base/files.h"

#include <ftw.h>
#include <mutex>
#include <sys/stat.h>
#include <unordered_set>

namespace tamberlow::base {

namespace {

constexpr mode_t kGroupOtherBits = 077;
constexpr int kWalkDescriptors = 16;

// Takes group and other access away from a folder or regular file; links
// are not followed.
int make_private(const char* path, const struct stat* st, int kind, FTW*) {
  if ((kind == FTW_D || kind == FTW_F) && (st->st_mode & kGroupOtherBits) != 0) {
    (void)::chmod(path, st->st_mode & 07700);
  }
  return 0;  // a failure on one entry leaves the others to do
}

}  // namespace

std::size_t state_folder_prefix(std::string_view path) {
  for (std::size_t at = path.find(STATE_FOLDER_NAME); at != std::string_view::npos;
       at = path.find(STATE_FOLDER_NAME, at + 1)) {
    const std::size_t end = at + STATE_FOLDER_NAME.size();
    if ((at == 0 || path[at - 1] == '/') && (end == path.size() || path[end] == '/')) return end;
  }
  return 0;
}

void secure_state_folder(std::string_view folder) {
  // Every write into a memory folder comes here: the folder this thread saw
  // last costs a comparison, any other a look-up under the lock.
  thread_local std::string last_seen;
  if (folder == last_seen) return;
  static std::mutex mu;
  static auto* done = new std::unordered_set<std::string>;  // outlives every thread
  {
    std::lock_guard<std::mutex> lock(mu);
    const bool first = done->emplace(folder).second;
    last_seen.assign(folder);
    if (!first) return;
  }
  const std::string dir(folder);
  const std::string ignore = dir + "/" + std::string(STATE_FOLDER_IGNORE_FILE);
  if (!file_exists(ignore)) {
    (void)atomic_write(ignore, STATE_FOLDER_IGNORE_TEXT,
                       WriteOptions{.tmp = TmpName::kUnique, .sync = Sync::kData, .make_parents = false});
  }
  (void)::nftw(dir.c_str(), make_private, kWalkDescriptors, FTW_PHYS);
}

}  // namespace tamberlow::base
