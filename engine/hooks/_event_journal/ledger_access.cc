/*
 * Turns a failed use of the ledger into an error whose text tells the user the cause. The checks
 * go from the most specific to the most general: a refusal by the shared open call, then the entry
 * as lstat sees it, then its modes if access was denied, and last the system's text for the errno.
 * The first finding ends the search.
 */
#include "engine/hooks/_event_journal/ledger_access.h"

#include "engine/base/held_folder.h"
#include "engine/base/log.h"
#include "engine/base/open_file.h"
#include "engine/base/state_folder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tamberlow::event_journal {

namespace {

std::string_view verb(LedgerUse use) { return use == LedgerUse::kRead ? "read" : "written"; }

}  // namespace

LedgerAccessError ledger_access_error(const std::string& path, int err, LedgerUse use) {
  // What the state folder's rules make of the file, asked of the one call
  // that applies them: the failure may have been met by a plain stat.
  const int flags = (use == LedgerUse::kRead ? O_RDONLY : O_RDWR | O_APPEND) | O_NONBLOCK | O_NOCTTY;
  if (const int fd = base::open_file(path, flags); fd >= 0) {
    ::close(fd);
  } else if (const std::optional<base::StateFolderProblem>& refusal = base::last_refusal()) {
    return {refusal->err, refusal->what};
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (std::optional<base::StateFolderProblem> p = base::entry_problem(path, st, base::EntryKind::kFile)) {
      return {p->err, p->what};
    }
    if (err == EACCES || err == EPERM) {
      const base::EntryUse entry_use = use == LedgerUse::kRead ? base::EntryUse::kRead : base::EntryUse::kReadWrite;
      if (std::optional<base::StateFolderProblem> p = base::own_mode_problem(path, st, entry_use)) {
        // The caller's errno stays, because the modes only explain it; the two returns above
        // replace it with the errno of the rule that was broken.
        return {err, p->what};
      }
    }
  }
  return {err, fmt::format("{} cannot be {}: {}", path, verb(use), std::strerror(err))};
}

void log_ledger_failure(std::string_view project_root, const LedgerAccessError& e) {
  base::log_once(fmt::format("project {}: {}", project_root, e.what()));
}

}  // namespace tamberlow::event_journal
