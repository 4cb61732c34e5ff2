// Background loops that keep the daemon in shape between requests:
// consolidation of the projects seen in requests, the ledger's catch-up
// with live transcripts, idle unloading of the extractor and reader
// servers, the parent-death watch, and the reaper of model servers an
// earlier daemon left behind.
//
// Each loop sleeps first and works afterwards, catches every failure of a
// pass and goes on; the periods are arguments so tests can shorten them.
#pragma once

#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/memory_engine.h"

#include <functional>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tamberlow::recall_daemon {

// Period of the ledger's catch-up with live transcripts: well within a
// minute of a session's last turn, its last tool calls are in the ledger.
inline constexpr double LEDGER_FOLLOW_SEC = 15.0;
// Period of the idle-unload loop.
inline constexpr double IDLE_UNLOAD_PERIOD_SEC = 60.0;
// Period of the parent-death watch.
inline constexpr double PARENT_WATCH_SEC = 2.0;
// Limit on the process listing of the reaper.
inline constexpr double PS_TIMEOUT_SEC = 5.0;
// A model server counts as orphaned when its parent is process 1 and its
// command line holds this text (the daemon never adds it itself: it comes
// from the server program's path or the model file's).
inline constexpr std::string_view ORPHAN_MARKER = "tamberlow-llm";

// Sleeps `period_sec`, runs `pass`, ignores its failure, and again, for
// ever.
[[noreturn]] void run_every(double period_sec, const std::function<void()>& pass);

// One consolidation pass: nothing when no request has named a project root
// yet, otherwise consolidate_all and the line "consolidated {...}". Returns
// whether the pass ran.
bool consolidation_pass(MemoryEngine& engine);
[[noreturn]] void _consolidation_loop(MemoryEngine& engine, double period_sec = CONSOLIDATE_INTERVAL_SEC);

// ledger_follow_pass at once and then every period; a stop waits for a
// pass under way.
[[noreturn]] void _ledger_follow_loop(double period_sec = LEDGER_FOLLOW_SEC);

// One pass: the extractor after EXTRACTOR_IDLE_SEC without use, then the
// reader after its idle span. The embed and rerank servers stay.
void idle_unload_pass(MemoryEngine& engine);
[[noreturn]] void _extractor_idle_loop(MemoryEngine& engine, double period_sec = IDLE_UNLOAD_PERIOD_SEC);

// The parent process that started the daemon, noted at start-up (before
// any thread runs).
void note_parent_process();
// The parent is gone: the parent process id is no longer the one noted at
// start-up (process 1 or a sub-reaper adopted the daemon).
bool parent_gone();
// Returns at once when TAMBERLOW_NO_PARENT_WATCH is set (read once, here)
// or when process 1 started the daemon (a service manager, a double fork:
// there is no parent whose end it should follow). Otherwise tests every
// period; once the parent is gone it writes why and runs `stop`, the
// daemon's orderly stop, which never returns.
void _parent_death_watch(double period_sec, const std::function<void()>& stop);

// The process ids to signal in a listing of "ps -eo pid,ppid,uid,command"
// (header line first): parent exactly "1", owner `uid`, the marker in the
// command line, a process id above 1 other than `self`.
std::vector<pid_t> orphaned_llm_pids(std::string_view listing, uid_t uid, pid_t self);
// Sends SIGTERM to the orphaned model servers of our own user. Gives up
// silently when the listing cannot be had within PS_TIMEOUT_SEC; waits for
// nothing and logs nothing.
void _reap_orphaned_llm();

}  // namespace tamberlow::recall_daemon
