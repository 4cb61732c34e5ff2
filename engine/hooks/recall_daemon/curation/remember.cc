// Remember: a fact an agent states outright becomes one candidate on the same
// ingestion path as extracted facts, which decides whether it is new, a
// duplicate or the successor of an older entry of its subject.
#include "engine/base/text.h"
#include "engine/hooks/_recall_ops/recall_ops.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/curation/curation.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_llm_instructions/llm_instructions.h"

#include <algorithm>
#include <stdexcept>

namespace tamberlow::recall_daemon {

namespace {

// The items of a tag list, each once, in order; none for a value that is
// not a list.
Json distinct_tags(const Json& tags) {
  Json out = Json::array();
  if (!tags.is_array()) return out;
  for (const Json& t : tags) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

// The first id of an IngestStats' "_new_ids"; nullopt when none was added.
std::optional<std::string> first_new_id(const Json& stats) {
  const Json* ids = base::find(stats, "_new_ids");
  if (ids == nullptr || !ids->is_array() || ids->empty() || !(*ids)[0].is_string()) return std::nullopt;
  return (*ids)[0].get<std::string>();
}

}  // namespace

std::optional<double> fact_salience(const Json* v) {
  if (v == nullptr || !base::truthy(*v)) return FACT_SALIENCE;
  // to_real refuses non-finite values, so "nan" and "inf" are unreadable.
  std::optional<double> s = base::to_real(*v);
  if (!s) return std::nullopt;
  return std::max(FACT_SALIENCE_MIN, std::min(*s, FACT_SALIENCE_MAX));
}

std::string fact_scope(const Json* v, std::string_view dflt) {
  if (v == nullptr || !base::truthy(*v)) return std::string(dflt);
  if (!v->is_string()) throw std::invalid_argument("scope must be text, not " + base::value_text(*v));
  return v->get<std::string>();
}

Json Curation::remember(const std::string& ws, const std::string& root, const RememberFact& fact) {
  if (!fact.text.is_string()) throw std::invalid_argument("text must be text, not " + base::value_text(fact.text));
  Json provenance = Json::object();
  provenance["source"] = fact.source;
  provenance["domain"] = llm_instructions::_capture_domain();
  if (base::truthy(fact.model)) provenance["model"] = base::cp_head(base::value_text(fact.model), MODEL_ID_MAX_CHARS);
  if (!ws.empty() && fact.scope != "user") provenance["channel"] = ws;

  auto cand = std::make_shared<Json>(Json::object());
  Json& c = *cand;
  c["text"] = recall_ops::with_rationale(fact.text.get<std::string>(), fact.why);
  c["type"] = fact.kind;
  c["tags"] = base::truthy(fact.tags) ? fact.tags : Json::array();
  c["salience"] = fact.salience;
  c["provenance"] = std::move(provenance);
  if (fact.polarity == "avoid") c["polarity"] = "avoid";
  if (base::truthy(fact.detail)) c["detail"] = base::value_text(fact.detail);
  if (base::truthy(fact.command)) c["command"] = base::value_text(fact.command);
  if (base::truthy(fact.subject)) {
    if (is_session_gist(fact.subject)) {
      c["tags"] = distinct_tags(fact.tags);
      mark_session_gist(c, ws, scoring::_now_dt());
    } else {
      c["subject"] = base::value_text(fact.subject);
    }
  }
  if (base::truthy(fact.relations)) c["relations"] = fact.relations;

  Json stats = ingest_.ingest_candidates(ws, root, {cand}, std::nullopt, fact.scope);
  // The pin names the id this ingestion reported: re-reading the log would
  // find whatever entry another request appended last.
  if (fact.pinned) {
    if (std::optional<std::string> id = first_new_id(stats)) {
      entry_vault::append_pin(entry_vault::jsonl_path(entry_vault::scope_dir(root, ws, fact.scope)), *id, true);
    }
  }
  return stats;
}

Json Curation::remember_batch(const std::string& ws, const std::string& root, const Json& facts,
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
    RememberFact fact;
    fact.text = *text;
    fact.kind = item.contains("type") ? item["type"] : Json("semantic");
    fact.scope = fact_scope(base::find(item, "scope"), scope);
    fact.salience = fact_salience(base::find(item, "salience")).value_or(FACT_SALIENCE);
    fact.pinned = base::truthy(base::get_or(item, "pinned", false));
    const std::pair<std::string_view, Json*> optional_fields[] = {
        {"tags", &fact.tags},       {"polarity", &fact.polarity}, {"why", &fact.why},
        {"detail", &fact.detail},   {"subject", &fact.subject},   {"command", &fact.command},
        {"relations", &fact.relations}, {"model", &fact.model}};
    for (const auto& [key, field] : optional_fields) *field = base::get_or(item, key, nullptr);
    std::optional<std::string> id = first_new_id(remember(ws, root, fact));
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

}  // namespace tamberlow::recall_daemon
