// The consolidation ops of the router: "consolidate" (a forced pass over a
// channel's memory directory) and "edit_core" (replace a scope's core
// block). Thin: every check and error text comes from the engine.
#include "engine/base/held_folder.h"
#include "engine/base/log.h"
#include "engine/base/path_locks.h"
#include "engine/base/value.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"

#include <stdexcept>
#include <string>
#include <system_error>

namespace tamberlow::recall_daemon {

Json op_consolidate(MemoryEngine& engine, const OpRequest& r) {
  Json stats = engine.consolidate(ws_text(r.req), text_key(r.req, "root"));
  return {{"ok", true}, {"stats", std::move(stats)}};
}

Json op_edit_core(MemoryEngine& engine, const OpRequest& r) {
  // "text" goes on as sent (null and numbers included) so the engine can
  // refuse what is not text before it touches the block. A missing one is
  // refused here: a client that dropped the argument would otherwise erase
  // the block, which only an explicit empty text does.
  const Json* text = base::find(r.req, "text");
  if (text == nullptr) throw std::invalid_argument(std::string(EDIT_CORE_NO_TEXT));
  const std::string scope = fact_scope(r.req, "channel");
  std::string why;
  bool ok = false;
  try {
    ok = engine.edit_core(ws_text(r.req), text_key(r.req, "root"), *text, scope, &why);
  } catch (const std::system_error& e) {
    // The block's lock could not be had. A rule of the memory folder is
    // said by the router, in the rule's words; any other refusal names its
    // cause and step and is in the log already. Either way the block is as
    // it was, and the reply says false, as erase's does.
    if (refused_by_folder(e)) return {{"ok", false}};
    if (dynamic_cast<const base::LockRefused*>(&e) == nullptr) throw;
    return {{"ok", false}, {"error", e.what()}};
  }
  Json reply = {{"ok", ok}};
  // A rule of the memory folder that stopped it is said by the router, in
  // the rule's words; any other cause here.
  if (!ok && !base::last_refusal()) {
    base::log_once(why);
    reply["error"] = why;
  }
  return reply;
}

}  // namespace tamberlow::recall_daemon
