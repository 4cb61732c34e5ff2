// What keeps a memory directory's event ledger from being read or written,
// said as its user reads it: the file, why, and the next step.
//
// Only a ledger that is not there holds no events. A ledger that is there
// and cannot be read (a mode that denies this user, root's file, a folder in
// its place) is never read as an empty one: the parsed ledger, and through
// it every view, throws a LedgerAccessError, and so does an ingestion that
// could not record its calls. The words are those of the project's state
// folder where one of its rules or a root-owned entry's modes refused the
// use ("... is owned by root and <user> may not read it; run `sudo chown -R
// <user> <project>/.tamberlow` ...", "... is not a regular file; move it
// away ..."); for the user's own file its mode and the chmod that mends it;
// else the system's reason.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tamberlow::event_journal {

class LedgerAccessError : public std::runtime_error {
 public:
  LedgerAccessError(int err, const std::string& what) : std::runtime_error(what), err_(err) {}
  // The errno the use met.
  int err() const { return err_; }

 private:
  int err_;
};

enum class LedgerUse { kRead, kWrite };

// The failure of `use` of the ledger at `path`, which met `err` (errno). The
// file is opened again (never waiting, never written) to learn whether a
// rule of the state folder refused it.
LedgerAccessError ledger_access_error(const std::string& path, int err, LedgerUse use);

// Says `e` in this process's log once, as a failure of the project at
// `project_root`: the hooks show the host nothing, so the log is where a
// user finds why the record went silent.
void log_ledger_failure(std::string_view project_root, const LedgerAccessError& e);

}  // namespace tamberlow::event_journal
