// The consolidation ops of the router: "consolidate" (a forced pass over a
// channel's memory directory) and "edit_core" (replace a scope's core
// block). Thin: every check and error text comes from the engine.
#include "engine/base/held_folder.h"
#include "engine/base/log.h"
#include "engine/base/value.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"

#include <stdexcept>
#include <string>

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
  const bool ok = engine.edit_core(ws_text(r.req), text_key(r.req, "root"), *text, scope, &why);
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
