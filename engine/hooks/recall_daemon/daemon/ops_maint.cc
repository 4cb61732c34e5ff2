// The maintenance ops of the router, for outside tools rather than agents:
// "rebuild" (how many records the channel directory's entries log holds;
// nothing is rebuilt or written), "all" (every current entry of the
// project and user directories with the channels and the daemon status;
// the daemon writes its reply line from the listing's text) and "stats"
// (usage statistics).
#include "engine/base/value.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/hooks/recall_daemon/daemon/status.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <string>

namespace tamberlow::recall_daemon {

Json op_rebuild(MemoryEngine&, const OpRequest& r) {
  const std::string dir = entry_vault::scope_dir(text_key(r.req, "root"), ws_text(r.req), "channel");
  const std::size_t n = entry_vault::load_entries_frozen(entry_vault::jsonl_path(dir))->all.size();
  return {{"ok", true}, {"n", n}};
}

namespace {

// The "all" reply: `entries` first, then the channels and the status.
Json all_reply(MemoryEngine& engine, Json entries, Json channels) {
  Json reply = Json::object();
  reply["entries"] = std::move(entries);
  reply["channels"] = std::move(channels);
  return _status(engine, reply);
}

}  // namespace

Json op_all(MemoryEngine& engine, const OpRequest& r) {
  const std::string root = text_key(r.req, "root");
  Json entries = engine.all_memory(root);
  return all_reply(engine, std::move(entries), entry_vault::list_channel_refs(root));
}

std::string op_all_line(MemoryEngine& engine, const OpRequest& r) {
  const std::string root = text_key(r.req, "root");
  const std::string entries = engine.all_memory_text(root);
  return reply_line_with_entries(all_reply(engine, Json::array(), engine.channel_refs(root)), entries);
}

Json op_stats(MemoryEngine& engine, const OpRequest& r) {
  return {{"stats", engine.stats(text_key(r.req, "root"), request_whole(r.req, "days", STATS_DAYS))}};
}

}  // namespace tamberlow::recall_daemon
