// The session-history ops of the router: "sessions" (how far each recorded
// session transcript of a project is covered, and the backfill worker's
// state), "backfill" (queue one past transcript of a known agent host) and
// "backfill_pause". No program of the system sends them; they serve outside
// clients that show and steer capture coverage.
#include "engine/base/files.h"
#include "engine/base/path_locks.h"
#include "engine/base/text.h"
#include "engine/base/value.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/hooks/recall_daemon/common/predicates.h"
#include "engine/hooks/recall_daemon/common/switches.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/hooks/recall_daemon/models/pool_support.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::recall_daemon {

namespace {

namespace hs = history_sweep;

constexpr std::string_view kNoCaptureModel = "the capture model isn't installed";

std::optional<std::int64_t> size_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_size;
}

// A value read as text the way the ops take their ids and paths: "" when
// absent or empty, a text as it is, anything else in its printed form.
std::string loose_text(const Json& req, std::string_view key) {
  const Json v = base::get_or(req, key, "");
  return v.is_string() ? v.get<std::string>() : base::value_text(v);
}

// The live time of a record: `live_at`, or `at` when that is missing or empty.
Json live_time(const Json& rec) {
  Json t = base::get_or(rec, "live_at", nullptr);
  return base::truthy(t) ? t : base::get_or(rec, "at", nullptr);
}

// Brings one record's coverage up to date with its transcript's size and the
// state of live capture, in place.
void recompute(Json& rec, const std::string& project_root) {
  const Json* lf = base::find(rec, "live_from");
  if (lf == nullptr || lf->is_null()) {
    if (base::get_str(rec, "src") == "live") rec["covered_bytes"] = 0;
    return;
  }
  const std::int64_t live_from = hs::record_bytes(rec, "live_from");
  // Backfill records and migrated ones store the path in its machine-neutral
  // form ("./…", "~/…"), which names no file from the daemon's folder.
  const Json stored = base::get_or(rec, "path", "");
  const std::string path =
      event_journal::resolve_norm(project_root, stored.is_string() ? stored.get<std::string>() : base::value_text(stored));
  const std::int64_t size = size_of(path).value_or(hs::record_bytes(rec, "total_bytes"));
  const std::int64_t live_end = std::max(live_from, hs::record_bytes(rec, "live_end"));
  const bool recent = _live_capture_on() && _live_recent(live_time(rec));
  const std::int64_t claim_to = recent ? size : std::min(live_end, size);
  rec["covered_bytes"] =
      std::min(size, hs::record_bytes(rec, "covered_bytes") + std::max<std::int64_t>(0, claim_to - live_from));
  rec["total_bytes"] = size;
}

// Empties the sessions ledger of a directory whose memories are all gone.
void reset_ledger(const std::string& dir) {
  const std::string path = hs::_sessions_ledger_path(dir);
  base::PathLock lock(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

bool capture_model_available() {
  if (!env_or_empty("TAMBERLOW_LLM_URL").empty()) return true;
  const std::string bin = env_or_empty("TAMBERLOW_LLM_BIN");
  const std::string gguf = env_or_empty("TAMBERLOW_EXTRACTOR_GGUF");
  return !bin.empty() && !gguf.empty() && base::file_exists(bin) && base::file_exists(gguf);
}

Json capture_unavailable(std::string reason) {
  return {{"error", "capture-unavailable"}, {"reason", std::move(reason)}};
}

}  // namespace

Json op_sessions(MemoryEngine& engine, const OpRequest& r) {
  const std::string dir = entry_vault::scope_dir(text_key(r.req, "root"), text_key(r.req, "ws"), "channel");
  Json ledger = hs::_read_sessions_ledger(dir);
  const std::string project_root = event_journal::root_for_mem_dir(dir).value_or("");
  for (auto& [sid, rec] : ledger.items()) recompute(rec, project_root);

  if (!ledger.empty() &&
      entry_vault::current_entries(entry_vault::load_entries(entry_vault::jsonl_path(dir))).empty()) {
    reset_ledger(dir);
    ledger = Json::object();
  }
  return {{"sessions", std::move(ledger)}, {"job", engine.backfill_status()}};
}

Json op_backfill(MemoryEngine& engine, const OpRequest& r) {
  const std::optional<std::string> transcript = host_transcript_path(loose_text(r.req, "path"));
  if (!transcript) return {{"error", "invalid transcript path"}};
  const std::string& resolved = *transcript;
  if (!capture_model_available()) return capture_unavailable(std::string(kNoCaptureModel));
  // Any failure of the gate (no model file named, one that cannot be read)
  // lets the request through.
  const pool::GateVerdict verdict = pool::ask_gate("extractor", env_or_empty("TAMBERLOW_EXTRACTOR_GGUF"));
  if (!verdict.allowed) return capture_unavailable(verdict.reason);

  std::string session = loose_text(r.req, "session");
  if (session.empty()) session = hs::session_id_of(resolved);
  const bool force = base::truthy(base::get_or(r.req, "force", false));
  Json job = engine.backfill_enqueue(text_key(r.req, "ws"), text_key(r.req, "root"), resolved, session, force);
  return {{"ok", true}, {"job", std::move(job)}};
}

Json op_backfill_pause(MemoryEngine& engine, const OpRequest& r) {
  return {{"ok", true}, {"job", engine.backfill_pause(loose_text(r.req, "session"))}};
}

}  // namespace tamberlow::recall_daemon
