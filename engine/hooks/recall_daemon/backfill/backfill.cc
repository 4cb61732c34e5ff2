#include "engine/hooks/recall_daemon/backfill/backfill.h"

namespace tamberlow::recall_daemon {

Json initial_backfill_state() {
  Json state = Json::object();
  state["running"] = nullptr;
  state["queue"] = Json::array();
  state["pct"] = 0;
  state["error"] = nullptr;
  state["stop_sid"] = nullptr;
  return state;
}

}  // namespace tamberlow::recall_daemon
