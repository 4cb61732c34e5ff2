// The maintenance ops of the router, for outside tools rather than agents:
// "rebuild" (how many records the channel directory's entries log holds;
// nothing is rebuilt or written), "all" (every current entry of the
// project and user directories with the channels and the daemon status)
// and "stats" (usage statistics).
#include "engine/base/value.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/hooks/recall_daemon/daemon/status.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <string>

namespace tamberlow::recall_daemon {

Json op_rebuild(MemoryEngine&, const OpRequest& r) {
  const std::string dir = entry_vault::scope_dir(text_key(r.req, "root"), text_key(r.req, "ws"), "channel");
  const std::size_t n = entry_vault::load_entries(entry_vault::jsonl_path(dir)).size();
  return {{"ok", true}, {"n", n}};
}

Json op_all(MemoryEngine& engine, const OpRequest& r) {
  const std::string root = text_key(r.req, "root");
  Json reply = Json::object();
  reply["entries"] = engine.all_memory(root);
  reply["channels"] = entry_vault::list_channel_refs(root);
  return _status(engine, reply);
}

Json op_stats(MemoryEngine& engine, const OpRequest& r) {
  return {{"stats", engine.stats(text_key(r.req, "root"), request_whole(r.req, "days", STATS_DAYS))}};
}

}  // namespace tamberlow::recall_daemon
