// Subject history: how the memory of one subject evolved. Every version that
// entries with that subject key ever held, current and retired alike, in
// the order they became valid, with each version's validity window.
#include "engine/base/text.h"
#include "engine/hooks/_recall_ops/recall_ops.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/shown_text.h"

#include <algorithm>

namespace tamberlow::recall_ops {

namespace {

// The form subjects are compared in: trimmed, then fully case-folded (so
// "Straße" and "STRASSE" meet).
std::string subject_key(const Json& subject) { return base::casefold(base::strip(text_or_empty(subject))); }

}  // namespace

Json subject_history(Engine& engine, const Json& ws, const std::string& root, const Json& subject,
                     const Json& agent) {
  const std::string key = subject_key(subject);
  if (key.empty()) return {{"error", "empty subject"}};
  const std::string reader = engine._reader_ref(root, ws, agent);

  // (sort key, record), in log order of the directories in turn.
  std::vector<std::pair<std::string, entry_vault::FrozenRecord>> versions;
  for (const entry_vault::Source& src : entry_vault::resolve_sources(root, reader)) {
    // The store's shared read: the records are read, never changed.
    const std::shared_ptr<const entry_vault::FrozenLog> log =
        entry_vault::load_entries_frozen(entry_vault::jsonl_path(src.dir));
    for (const entry_vault::FrozenRecord& r : log->all) {
      const Json* s = base::find(*r, "subject");
      if (s == nullptr || !base::truthy(*s) || subject_key(*s) != key) continue;
      std::string since = field_text(*r, "valid_from");
      if (since.empty()) since = field_text(*r, "created_at");
      versions.emplace_back(std::move(since), r);
    }
  }
  std::stable_sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // As asked, not as compared: the heading shows the caller's own text.
  const std::string quoted = echoed_repr(subject);
  Json reply = Json::object();
  if (versions.empty()) {
    reply["block"] = "(no entries with subject " + quoted + ")";
    reply["n"] = 0;
    reply["entries"] = Json::array();
    return reply;
  }
  std::vector<std::string> lines;
  lines.push_back("## Evolution of " + quoted);
  Json entries = Json::array();
  for (const auto& [_, r] : versions) {
    const std::string until = field_text(*r, "valid_to");
    std::string line = "\u25b8 [" + base::cp_head(field_text(*r, "valid_from"), 10) + " \u2192 " +
                       (until.empty() ? std::string("now") : base::cp_head(until, 10)) + "] " +
                       entry_vault::shown_text(*r) + " [m:" + field_text(*r, "id") + "]";
    if (until.empty()) line += "  \u2190 CURRENT";
    lines.push_back(std::move(line));
    entries.push_back(public_entry(*r));
  }
  reply["block"] = base::join(lines, "\n");
  reply["n"] = versions.size();
  reply["entries"] = std::move(entries);
  return reply;
}

}  // namespace tamberlow::recall_ops
