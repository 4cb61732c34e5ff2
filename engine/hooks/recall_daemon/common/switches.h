// Runtime switches: environment variables and small files directly in the
// per-user data root, turned into values the daemon acts on. Every call reads
// them afresh and nothing is cached, so editing a switch file takes effect at
// the next call without a restart. The system never writes these files.
//
// Called at the same time from request threads, background threads, the
// backfill worker and the extraction workers: they share no data and take
// no lock. A switch file caught half-written reads as its default.
#pragma once

#include "engine/base/env.h"
#include "engine/base/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::recall_daemon {

// The power level of extraction of `kind`: the text of "memory-backfill-power"
// for the kind "backfill" and of "memory-power" for any other kind, trimmed
// and lower-cased, when it names a level of kPowerPar; otherwise "balanced"
// (also when the file is missing, unreadable or not UTF-8).
std::string _power_level(std::string_view kind = "memory");

// Extraction windows of `kind` worked at once: EXTRACT_PARALLEL when
// TAMBERLOW_EXTRACT_PARALLEL is set to a non-empty value, else the kPowerPar
// value of the kind's power level.
int _power_parallel(std::string_view kind = "memory");

// Parallel request slots of the extractor server: the larger of the backfill
// and the live parallelism.
int _spawn_slots();

// How many ranked memories a retrieval may put in its block: the level is
// `context` when truthy, else TAMBERLOW_MEMORY_CONTEXT when non-empty, else
// "standard"; "compact" gives TOPK / 2 (at least 4), "rich" 2 * TOPK (at most
// RERANK_POOL), anything else TOPK. Trimmed and lower-cased first.
int _context_k(const base::Json& context = nullptr);

// The per-user state root fixed at start-up (statedir's TAMBERLOW_ROOT).
std::string _statedir_root();

// True when TAMBERLOW_MEMORY_DISABLED is set to any non-empty value ("0" and
// "false" included) or an entry named "memory-disabled" (file or folder)
// exists in _statedir_root().
bool _memory_disabled();

// --- Helpers shared with the predicates ----------------------------------------

// `name` directly in the folder `root` ("" stays relative).
std::string switch_path(const std::string& root, std::string_view name);

// A switch file's text, trimmed and lower-cased; nullopt when it cannot be
// read, is not valid UTF-8, or holds more than statedir::SWITCH_FILE_MAX
// bytes (said once in the log).
std::optional<std::string> read_switch(const std::string& path);

// The value of an environment variable, "" when unset.
using base::env_or_empty;

}  // namespace tamberlow::recall_daemon
