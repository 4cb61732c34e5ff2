// Shrinking a memory directory's ledger to one line per tool call: the line
// the parsed ledger keeps for it, in time order. A step is written only where
// the line held one: the others are places in the time order, which the
// reader gives again (and moves when an older call is appended later).
#pragma once

#include <string>
#include <string_view>

namespace tamberlow::event_journal {

// Rewrites the ledger through a temporary file of its own
// ("ledger.jsonl.<pid>.<n>.tmp") and an atomic rename when that makes it
// shorter, holding the ledger's path lock from the first look at the file to
// the rename, so no append of this process can land in between and two
// compactions never share a file. Gives up (and loses nothing) when the
// ledger changed meanwhile all the same (a writer in another process).
// Temporary files a killed compaction left are removed. Returns the bytes
// saved; 0 whenever the ledger was left as it was.
long long rewrite_ledger(std::string_view mem_dir);

}  // namespace tamberlow::event_journal
