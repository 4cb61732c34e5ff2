// File brief: what an agent should read before it edits one file. The
// recorded dead ends about the file, the memories whose anchored code has
// changed since, what is known about it, and one line on its recorded edits.
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/ledger_access.h"
#include "engine/hooks/_event_journal/query.h"
#include "engine/hooks/_recall_ops/recall_ops.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/shown_text.h"

#include <algorithm>
#include <optional>

namespace tamberlow::recall_ops {

namespace {

// The base name of a path: the text after its last "/", lower-cased.
std::string lower_base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return base::lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Whether a file reference of the entry names the file: its own base name
// is the file's, or it contains the file's base name anywhere.
bool touches(const Json& e, const std::string& name) {
  const Json* files = base::find(e, "files");
  if (files == nullptr || !files->is_array()) return false;
  for (const Json& ref : *files) {
    const std::string r = text_or_empty(ref);
    if (base::lower(r).find(name) != std::string::npos || lower_base_name(r) == name) return true;
  }
  return false;
}

std::string item_line(std::string_view marker, const Json& e) {
  return "  " + std::string(marker) + " " + entry_vault::shown_text(e) + " [m:" + field_text(e, "id") + "]";
}

}  // namespace

Json file_brief(Engine& engine, const Json& ws, const std::string& root, const Json& path, const Json& agent) {
  const std::string given = text_or_empty(path);
  const std::string name = lower_base_name(given);
  if (name.empty()) return {{"error", "empty path"}};

  const std::string reader = engine._reader_ref(root, ws, agent);
  const LoadedEntries loaded = engine._load_all(root, reader);
  std::vector<const Json*> dead_ends, stale, facts;
  std::size_t memories = 0;
  for (const Entry& entry : loaded.entries) {
    const Json& e = *entry;
    if (!touches(e, name)) continue;
    ++memories;
    const bool avoid = base::get_str(e, "polarity") == "avoid";
    (avoid ? dead_ends : facts).push_back(&e);
    const Json* changed = base::find(e, "code_changed");
    if (changed != nullptr && base::truthy(*changed)) stale.push_back(&e);
  }
  std::vector<std::pair<double, const Json*>> ranked;
  ranked.reserve(facts.size());
  for (const Json* e : facts) ranked.emplace_back(scoring::salience_value(*e), e);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  event_journal::LedgerQuery q;
  q.file = name;
  q.limit = BRIEF_LEDGER_LIMIT;
  // A call the host refused edited nothing.
  q.drop_refused = true;
  const std::string ws_text = ws.is_string() ? ws.get<std::string>() : "";
  std::optional<event_journal::LedgerQueryResult> ledger;
  std::string ledger_error;
  try {
    ledger = event_journal::query(entry_vault::scope_dir(root, ws_text, "channel"), q);
  } catch (const event_journal::LedgerAccessError& e) {
    // The memories about the file still serve; the brief says beside them
    // why its edit history is missing, and the log says it once.
    event_journal::log_ledger_failure(root, e);
    ledger_error = e.what();
  }
  std::vector<const event_journal::LedgerRecord*> edits;
  if (ledger) {
    for (const event_journal::LedgerRecord* ev : ledger->events) {
      const std::string_view kind = ev->get("ev").str();
      if (kind == "file_edit" || kind == "file_create") edits.push_back(ev);
    }
  }

  std::vector<std::string> lines;
  lines.push_back("## Before touching " + echoed(given));
  if (!dead_ends.empty()) {
    lines.push_back("\u26a0\ufe0f " + std::to_string(dead_ends.size()) + " DEAD END(S) \u2014 do not repeat:");
    for (std::size_t i = 0; i < dead_ends.size() && i < BRIEF_DEAD_ENDS_MAX; ++i) {
      lines.push_back(item_line("\u26a0\ufe0f", *dead_ends[i]));
    }
  }
  if (!stale.empty()) {
    lines.push_back("\u27f3 " + std::to_string(stale.size()) + " memory(ies) may be STALE (file changed since):");
    for (std::size_t i = 0; i < stale.size() && i < BRIEF_STALE_MAX; ++i) lines.push_back(item_line("\u27f3", *stale[i]));
  }
  if (!facts.empty()) {
    lines.push_back("What we know (" + std::to_string(facts.size()) + "):");
    for (std::size_t i = 0; i < ranked.size() && i < BRIEF_FACTS_MAX; ++i) {
      lines.push_back(item_line("\u25b8", *ranked[i].second));
    }
  }
  if (!edits.empty()) {
    const Json last = edits.back()->to_json();
    std::string line = "Edit history: " + std::to_string(edits.size()) + " recorded edits; last " +
                       base::replace_all(base::cp_head(field_text(last, "at"), BRIEF_EDIT_TIME_CHARS), "T", " ");
    if (const std::string symbol = field_text(last, "symbol"); !symbol.empty()) line += " :: " + symbol + "()";
    lines.push_back(std::move(line));
  }
  if (!ledger) {
    if (memories == 0) lines.push_back("(no memory for this file yet)");
    lines.push_back("Edit history not shown: " + ledger_error);
  } else if (dead_ends.empty() && stale.empty() && facts.empty() && edits.empty()) {
    lines.push_back("(no memory or recorded activity for this file yet)");
  }

  Json reply = Json::object();
  reply["block"] = base::join(lines, "\n");
  reply["memories"] = memories;
  reply["dead_ends"] = dead_ends.size();
  reply["stale"] = stale.size();
  // Counts of a ledger that could not be read would say "none".
  if (ledger) {
    reply["edits"] = edits.size();
    reply["coverage"] = ledger->coverage.to_json();
  } else {
    reply[std::string(LEDGER_ERROR_KEY)] = ledger_error;
  }
  return reply;
}

}  // namespace tamberlow::recall_ops
