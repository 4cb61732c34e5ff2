// The write ops of the router: "remember" (one fact, or a batch under
// "facts"), "feedback", "pin", "forget" and "erase". They stay thin: the
// keys with their defaults, one engine call per fact or entry, the reply.
// Every check and error text comes from the engine, except the reading of
// a fact (parse_fact) and the shape of the batch.
#include "engine/base/text.h"
#include "engine/base/value.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"

#include <stdexcept>
#include <string>

namespace tamberlow::recall_daemon {

namespace {

// The request's "id", the empty text when absent.
Json request_id(const Json& req) { return key_or(req, "id", ""); }

}  // namespace

Json remember_batch(MemoryEngine& engine, const std::string& ws, const std::string& root, const Json& facts,
                    const std::string& scope) {
  if (base::truthy(facts) && !facts.is_array()) {
    throw std::invalid_argument("facts must be a list, not " + base::value_text(facts));
  }
  Json ids = Json::array();
  long long added = 0, skipped = 0;
  for (const Json& item : base::truthy(facts) ? facts : Json::array()) {
    const Json* text = base::find(item, "text");
    if (!item.is_object() || text == nullptr || !base::truthy(*text) ||
        (text->is_string() && base::strip(text->get_ref<const std::string&>()).empty())) {
      ids.push_back(nullptr);
      ++skipped;
      continue;
    }
    // Each fact is read just before it is stored: one that cannot be read
    // ends the batch there, with the facts before it kept.
    const std::optional<std::string> id =
        first_new_id(engine.remember(ws, root, parse_fact(item, scope, FactFrom::kBatchItem)));
    ids.push_back(id ? Json(*id) : Json(nullptr));
    ++(id ? added : skipped);
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["ids"] = std::move(ids);
  reply["added"] = added;
  reply["skipped"] = skipped;
  return reply;
}

Json op_remember(MemoryEngine& engine, const OpRequest& r) {
  const Json& req = r.req;
  const std::string ws = ws_text(req);
  const std::string root = text_key(req, "root");
  const Json* facts = base::find(req, "facts");
  if (facts != nullptr && base::truthy(*facts)) {
    return remember_batch(engine, ws, root, *facts, fact_scope(base::find(req, "scope"), "channel"));
  }

  Json stats = engine.remember(ws, root, parse_fact(req, "channel", FactFrom::kRequest));
  Json new_ids = Json::array();
  if (stats.is_object() && stats.contains("_new_ids")) {
    new_ids = std::move(stats["_new_ids"]);
    stats.erase("_new_ids");
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["stats"] = std::move(stats);
  if (new_ids.is_array() && !new_ids.empty()) reply["id"] = new_ids[0];
  return reply;
}

Json op_feedback(MemoryEngine& engine, const OpRequest& r) {
  return engine.feedback(r.ws, text_key(r.req, "root"), request_id(r.req), key_or(r.req, "verdict", ""));
}

Json op_pin(MemoryEngine& engine, const OpRequest& r) {
  const bool value = base::truthy(key_or(r.req, "value", true));
  return engine.pin(r.ws, text_key(r.req, "root"), request_id(r.req), value);
}

Json op_forget(MemoryEngine& engine, const OpRequest& r) {
  return {{"ok", engine.forget(r.ws, text_key(r.req, "root"), request_id(r.req))}};
}

Json op_erase(MemoryEngine& engine, const OpRequest& r) {
  // An id that is no text names no entry, like a missing one.
  const Json* id = base::find(r.req, "id");
  const std::string entry_id = id != nullptr && id->is_string() ? id->get<std::string>() : "";
  return {{"ok", engine.erase(r.ws, text_key(r.req, "root"), entry_id)}};
}

}  // namespace tamberlow::recall_daemon
