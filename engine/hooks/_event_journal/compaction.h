// Shrinking a memory directory's ledger to one line per tool call: the line
// the parsed ledger keeps for it, in time order, with its "step".
#pragma once

#include <string>
#include <string_view>

namespace tamberlow::event_journal {

// Suffix of the file the new ledger is written to before it replaces the old.
inline constexpr std::string_view LEDGER_TMP_SUFFIX = ".tmp";

// Rewrites the ledger through "ledger.jsonl.tmp" and an atomic rename when
// that makes it shorter. Gives up (and loses nothing) when the ledger changed
// in size or modification time while the new text was prepared. Returns the
// bytes saved; 0 whenever the ledger was left as it was.
long long rewrite_ledger(std::string_view mem_dir);

}  // namespace tamberlow::event_journal
