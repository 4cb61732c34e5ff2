// Revise: one current entry replaced by a corrected version in a single
// step. The new version keeps the old one's standing and names it in
// `supersedes`; the old one is retired with a reason that names its
// successor. The one write among the read tools.
#include "engine/base/text.h"
#include "engine/hooks/_code_stamps/code_stamps.h"
#include "engine/hooks/_recall_ops/recall_ops.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_llm_instructions/llm_instructions.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace tamberlow::recall_ops {

namespace {

constexpr std::string_view kSource = "agent-tool";
Json refusal(std::string_view message) { return {{"error", std::string(message)}}; }

// The old entry's salience as a number; 0.6 when it has none. A value that
// is there but no number fails the call.
double old_salience(const Json& old) {
  const Json* v = base::find(old, "salience");
  if (v == nullptr) return REVISE_MIN_SALIENCE;
  const std::optional<double> s = base::to_real(*v);
  if (!s) throw std::invalid_argument("salience is not a number: " + base::value_text(*v));
  return *s;
}

Json provenance_for(const Json& old, const Json& ws) {
  Json prov = Json::object();
  prov["source"] = std::string(kSource);
  prov["domain"] = llm_instructions::_capture_domain();
  const Json* old_prov = base::find(old, "provenance");
  const Json* channel = old_prov != nullptr && old_prov->is_object() ? base::find(*old_prov, "channel") : nullptr;
  if (channel != nullptr && base::truthy(*channel)) {
    prov["channel"] = *channel;
  } else if (base::truthy(ws)) {
    prov["channel"] = ws;
  }
  return prov;
}

// Detail or command: the argument when given (even ""), else the old
// entry's; kept only when something is left after trimming, cut to `max`.
void carry_text(Json& entry, const Json& old, std::string_view key, const Json& given, std::size_t max) {
  const std::string value = base::strip(given.is_null() ? field_text(old, key) :
                                        given.is_string() ? given.get<std::string>() : base::value_text(given));
  if (!value.empty()) entry[std::string(key)] = base::cp_head(value, max);
}

}  // namespace

std::string with_rationale(const std::string& text, const Json& why) {
  if (!base::truthy(why)) return text;
  std::string reason = base::strip(text_or_empty(why));
  reason.erase(reason.find_last_not_of('.') + 1);
  // A reason of blanks and periods says nothing: no joiner left dangling.
  if (reason.empty()) return text;
  const std::size_t end = text.find_last_not_of(". ");
  const std::string head = end == std::string::npos ? std::string() : text.substr(0, end + 1);
  return head + std::string(RATIONALE_JOINER) + reason;
}

Json revise(Engine& engine, const Json& ws, const std::string& root, const Json& entry_id, const Json& text,
            const ReviseOptions& opts) {
  const std::optional<std::string> id = engine._resolve_id(root, ws, entry_id);
  if (!id || id->empty()) return refusal(REVISE_UNKNOWN_ID);
  const std::optional<std::string> dir = engine._find_dir(root, ws, *id);
  if (!dir || dir->empty()) return refusal(REVISE_NO_DIR);
  const std::string jp = entry_vault::jsonl_path(*dir);

  // The directory's write lock, which every write to an entry holds from
  // its look-up to its append, held from the check to the last append: a
  // second revision of the same entry waits here and then finds it
  // retired, a pin or a verdict lands on the old version before the new
  // one copies it or finds it retired after, and an erase is wholly before
  // or after.
  entry_vault::DirWriteLock revising(*dir);
  const entry_vault::Record old = entry_vault::latest_version(jp, *id);
  const Json* retired = old ? base::find(*old, "valid_to") : nullptr;
  if (!old || (retired != nullptr && base::truthy(*retired))) return refusal(REVISE_NOT_CURRENT);

  if (base::truthy(text) && !text.is_string()) {
    throw std::invalid_argument("text must be text, not " + base::value_text(text));
  }
  const std::string trimmed = base::strip(text_or_empty(text));
  if (trimmed.empty()) return refusal(REVISE_EMPTY_TEXT);

  const bool pinned = base::truthy(base::get_or(*old, "pinned", false));
  entry_vault::NewEntryOptions o;
  const Json* tags = base::find(*old, "tags");
  o.tags = tags != nullptr && tags->is_array() ? *tags : Json::array();
  o.salience = std::max(old_salience(*old), REVISE_MIN_SALIENCE);
  o.pinned = pinned;
  o.provenance = provenance_for(*old, ws);
  o.supersedes = *id;
  const Json* type = base::find(*old, "type");
  Json entry = entry_vault::new_entry(with_rationale(trimmed, opts.why), type != nullptr ? *type : Json("semantic"), o);
  if (base::get_str(*old, "polarity") == "avoid") entry["polarity"] = "avoid";
  if (const Json* subject = base::find(*old, "subject"); subject != nullptr && base::truthy(*subject)) {
    entry["subject"] = *subject;
  }
  carry_text(entry, *old, "detail", opts.detail, REVISE_DETAIL_CHARS);
  carry_text(entry, *old, "command", opts.command, REVISE_COMMAND_CHARS);
  code_stamps::anchor_files(entry, *dir);

  // The new version first: its `supersedes` already retires the old one, so
  // a failure here leaves the old entry current and nothing lost.
  const std::string new_id = entry["id"].get<std::string>();
  entry_vault::append_entry(jp, entry);
  entry_vault::append_invalidation(jp, *id, std::string(REVISE_REASON_PREFIX) + new_id);
  if (pinned) entry_vault::append_pin(jp, new_id, true);
  engine._matcache_drop(*dir);

  Json reply = Json::object();
  reply["ok"] = true;
  reply["id"] = new_id;
  reply["superseded"] = *id;
  return reply;
}

}  // namespace tamberlow::recall_ops
