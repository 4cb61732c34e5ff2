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

}  // namespace

std::optional<std::string> first_new_id(const Json& stats) {
  const Json* ids = base::find(stats, "_new_ids");
  if (ids == nullptr || !ids->is_array() || ids->empty() || !(*ids)[0].is_string()) return std::nullopt;
  return (*ids)[0].get<std::string>();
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

  // A fact alike enough to a stored one to be its duplicate that does not
  // restate it may correct it: an extractor that is up judges the pair
  // before the fact is stored (outside the folder's lock), and an update
  // retires the stored fact as the new one is written.
  const std::string mem_dir = entry_vault::scope_dir(root, ws, fact.scope);
  const ReconcileResult judged = ingest_.reconcile_into(mem_dir, {cand}, ReconcileReach::kResembling);
  AlikeFound found;
  Json stats = ingest_._ingest_into(mem_dir, judged.kept, std::nullopt, &found);
  if (judged.confirmed > 0) stats["confirmed"] = judged.confirmed;
  for (const ReconcileVerdict& v : judged.judged) {
    if (v.verdict == "confirm") stats[std::string(DUPLICATE_OF_KEY)] = v.id;
  }
  if (!found.duplicates.empty()) stats[std::string(DUPLICATE_OF_KEY)] = found.duplicates.front().id;
  // Beside a stored fact it resembles, unless the extractor judged that
  // pair: the client decides whether it replaces it.
  for (const AlikeMatch& m : found.resembled) {
    const bool judged_pair = std::any_of(judged.judged.begin(), judged.judged.end(),
                                         [&](const ReconcileVerdict& v) { return v.id == m.id; });
    if (!judged_pair) stats[std::string(RESEMBLES_KEY)] = m.id;
  }
  // The pin names the id this ingestion reported: re-reading the log would
  // find whatever entry another request appended last.
  if (fact.pinned) {
    if (std::optional<std::string> id = first_new_id(stats)) {
      entry_vault::append_pin(entry_vault::jsonl_path(entry_vault::scope_dir(root, ws, fact.scope)), *id, true);
    }
  }
  return stats;
}

}  // namespace tamberlow::recall_daemon
