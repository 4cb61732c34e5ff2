// The session-history ops of the router: "sessions" (how far each recorded
// session transcript of a project is covered, and the backfill worker's
// state), "backfill" (queue one past transcript of a known agent host) and
// "backfill_pause". No program of the system sends them; they serve outside
// clients that show and steer capture coverage.
#include "engine/hooks/recall_daemon/common/host_transcript.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"

#include <string>

namespace tamberlow::recall_daemon {

Json op_sessions(MemoryEngine& engine, const OpRequest& r) {
  const std::string dir = entry_vault::scope_dir(text_key(r.req, "root"), ws_text(r.req), "channel");
  Json ledger = engine.session_coverage(dir);
  return {{"sessions", std::move(ledger)}, {"job", engine.backfill_status()}};
}

Json op_backfill(MemoryEngine& engine, const OpRequest& r) {
  const bool force = flag_key(r.req, "force", false);
  const std::optional<std::string> transcript = host_transcript_path(loose_text(r.req, "path"));
  if (!transcript) return {{"error", "invalid transcript path"}};
  const std::string& resolved = *transcript;
  if (std::optional<std::string> refusal = engine.capture_refusal()) {
    return {{"error", "capture-unavailable"}, {"reason", std::move(*refusal)}};
  }

  std::string session = loose_text(r.req, "session");
  if (session.empty()) session = history_sweep::session_id_of(resolved);
  Json job = engine.backfill_enqueue(ws_text(r.req), text_key(r.req, "root"), resolved, session, force);
  return {{"ok", true}, {"job", std::move(job)}};
}

Json op_backfill_pause(MemoryEngine& engine, const OpRequest& r) {
  return {{"ok", true}, {"job", engine.backfill_pause(loose_text(r.req, "session"))}};
}

}  // namespace tamberlow::recall_daemon
