#include "engine/hooks/_event_journal/compaction.h"

#include "engine/base/fd_write.h"
#include "engine/hooks/_event_journal/ingest.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/hooks/_event_journal/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

namespace tamberlow::event_journal {

namespace {

struct FileState {
  std::int64_t mtime_ns;
  std::int64_t size;
};

bool file_state(const std::string& path, FileState& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.size = static_cast<std::int64_t>(st.st_size);
  return true;
}

// Writes and syncs the whole text to `tmp` (created or truncated, 0644).
bool write_tmp(const std::string& tmp, const std::string& text) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Synced before the rename so a crash cannot leave an empty ledger behind.
  bool ok = base::write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  return ok;
}

}  // namespace

long long rewrite_ledger(std::string_view mem_dir) {
  const std::string lpath = ledger_path(mem_dir);
  FileState st0{};
  if (!file_state(lpath, st0)) return 0;

  const ParsedLedger parsed = _parsed_ledger(lpath);
  if (parsed.all->empty()) return 0;
  std::string text;
  text.reserve(static_cast<std::size_t>(st0.size));
  for (const LedgerEvent* rec : *parsed.all) text += ledger_line(*rec);
  if (static_cast<std::int64_t>(text.size()) >= st0.size) return 0;

  const std::string tmp = lpath + std::string(LEDGER_TMP_SUFFIX);
  if (!write_tmp(tmp, text)) {
    ::unlink(tmp.c_str());
    return 0;
  }
  {
    // Every append of this process holds the lock, so none can land between
    // the check and the rename; one that came earlier changed the file.
    std::lock_guard<std::mutex> lock(_LEDGER_WRITE_LOCK);
    FileState st1{};
    if (!file_state(lpath, st1) || st1.mtime_ns != st0.mtime_ns || st1.size != st0.size ||
        ::rename(tmp.c_str(), lpath.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return 0;
    }
  }
  return st0.size - static_cast<std::int64_t>(text.size());
}

}  // namespace tamberlow::event_journal
