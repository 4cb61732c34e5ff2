// The write ops of the router: "remember" (one fact, or a batch under
// "facts"), "feedback", "pin" and "forget". They stay thin: the keys with
// their defaults, one engine call, the reply. Every check and error text
// comes from the engine, except that the single form of "remember" refuses
// a salience it cannot read.
#include "engine/base/value.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"

#include <stdexcept>
#include <string>

namespace tamberlow::recall_daemon {

namespace {

// The request's "id", the empty text when absent.
Json request_id(const Json& req) { return key_or(req, "id", ""); }

}  // namespace

Json op_remember(MemoryEngine& engine, const OpRequest& r) {
  const Json& req = r.req;
  const std::string ws = text_key(req, "ws");
  const std::string root = text_key(req, "root");
  const Json* facts = base::find(req, "facts");
  if (facts != nullptr && base::truthy(*facts)) {
    return engine.remember_batch(ws, root, *facts, fact_scope(base::find(req, "scope"), "channel"));
  }

  RememberFact fact;
  fact.text = text_key(req, "text");
  fact.kind = key_or(req, "type", "semantic");
  fact.scope = fact_scope(base::find(req, "scope"), "channel");
  fact.pinned = base::truthy(key_or(req, "pinned", false));
  fact.source = key_or(req, "source", std::string(AGENT_TOOL_SOURCE));
  const Json* salience = base::find(req, "salience");
  const std::optional<double> s = fact_salience(salience);
  if (!s) throw std::invalid_argument("salience is not a number: " + base::value_text(*salience));
  fact.salience = *s;
  const std::pair<std::string_view, Json*> optional_fields[] = {
      {"tags", &fact.tags},       {"polarity", &fact.polarity}, {"why", &fact.why},
      {"detail", &fact.detail},   {"subject", &fact.subject},   {"command", &fact.command},
      {"relations", &fact.relations}, {"model", &fact.model}};
  for (const auto& [key, field] : optional_fields) *field = key_or(req, key, nullptr);

  Json stats = engine.remember(ws, root, fact);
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
