// The briefing an agent reads when it joins a project, before it has a task
// to search for: the core text, the always-true rules, the active warnings
// and the important facts of the last two weeks, within one character
// budget. What it shows counts as used and injected, as a retrieval's lines
// do, so statistics, co-use boosts and outcome feedback treat it alike.
#include "engine/base/text.h"
#include "engine/hooks/_recall_ops/recall_ops.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace tamberlow::recall_ops {

namespace {

constexpr std::string_view kPinnedTitle = "## Always-true rules (pinned)";
constexpr std::string_view kWarningsTitle = "## Active warnings \u2014 do NOT repeat these";
constexpr std::string_view kRecentTitle = "## Recent (last 14 days, most important first)";

// The fields a briefing reads of every entry, found in one pass over its
// keys: a briefing looks at every stored entry, and a key-by-key look-up
// would walk each entry's keys once per field.
struct Fields {
  const Json* id = nullptr;
  const Json* pinned = nullptr;
  const Json* polarity = nullptr;
  std::string_view created_at;  // "" when absent, null or not text
};

Fields fields_of(const Json& e) {
  Fields f;
  if (!e.is_object()) return f;
  // By length first: most keys differ from all four in length alone.
  for (const auto& [key, value] : e.get_ref<const Json::object_t&>()) {
    switch (key.size()) {
      case 2:
        if (key == "id") f.id = &value;
        break;
      case 6:
        if (key == "pinned") f.pinned = &value;
        break;
      case 8:
        if (key == "polarity") f.polarity = &value;
        break;
      case 10:
        if (key == "created_at" && value.is_string()) f.created_at = value.get_ref<const std::string&>();
        break;
      default:
        break;
    }
  }
  return f;
}

// An entry considered for a section, with the keys it is ordered by.
struct Candidate {
  const Json* e;
  double salience;
  std::string_view created_at;
};

// Most salient first; equal saliences keep their order.
void sort_by_salience(std::vector<Candidate>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) { return a.salience > b.salience; });
}

// The ids of the entries already listed, compared as values: a missing id
// is null, so once an id-less entry is listed no other id-less one is.
struct ShownIds {
  std::unordered_set<std::string_view> text;
  std::vector<Json> other;

  void add(const Json* id) {
    if (id != nullptr && id->is_string()) {
      text.insert(id->get_ref<const std::string&>());
    } else {
      other.push_back(id != nullptr ? *id : Json(nullptr));
    }
  }
  bool contains(const Json* id) const {
    if (id != nullptr && id->is_string()) return text.contains(id->get_ref<const std::string&>());
    const Json value = id != nullptr ? *id : Json(nullptr);
    return std::find(other.begin(), other.end(), value) != other.end();
  }
};

// Sections are built into `parts` while `used` counts the code points of
// the core text and of every kept line with its newline.
struct Block {
  long long budget;
  base::DateTime now;
  std::vector<std::string> parts;
  long long used = 0;
  std::vector<Json> injected;

  // Adds the title and the lines of `entries` that fit, stopping at the
  // first line that does not; a section without a line adds nothing.
  void section(std::string_view title, const std::vector<const Json*>& entries) {
    std::string text(title);
    bool any = false;
    for (const Json* e : entries) {
      std::string line = scoring::fmt_retrieval_entry(*e, now);
      const long long len = static_cast<long long>(base::cp_len(line));
      if (used + len > budget) break;
      text += '\n';
      text += line;
      any = true;
      used += len + 1;
      const Json* id = base::find(*e, "id");
      injected.push_back(id != nullptr ? *id : Json(nullptr));
    }
    if (any) parts.push_back(std::move(text));
  }
};

}  // namespace

Json briefing(Engine& engine, const Json& ws, const std::string& root, const BriefingOptions& opts) {
  const long long budget =
      opts.budget && *opts.budget != 0 ? *opts.budget : 2 * entry_vault::DEFAULT_BUDGET;
  const std::string reader = engine._reader_ref(root, ws, opts.agent);
  const LoadedEntries loaded = engine._load_all(root, reader);
  const base::DateTime now = scoring::_now_dt();
  const std::string cutoff = scoring::_iso_days_ago(now, BRIEFING_RECENT_DAYS);

  std::vector<Fields> fields;
  fields.reserve(loaded.entries.size());
  for (const Entry& entry : loaded.entries) fields.push_back(fields_of(*entry));

  std::vector<const Json*> pinned;
  std::vector<Candidate> warnings;
  ShownIds shown;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Fields& f = fields[i];
    const Json& e = *loaded.entries[i];
    if (f.pinned != nullptr && base::truthy(*f.pinned)) {
      pinned.push_back(&e);
      shown.add(f.id);
    } else if (f.polarity != nullptr && *f.polarity == "avoid") {
      warnings.push_back({&e, scoring::salience_value(e), f.created_at});
    }
  }
  sort_by_salience(warnings);
  if (warnings.size() > BRIEFING_WARNINGS) warnings.resize(BRIEFING_WARNINGS);
  for (const Candidate& c : warnings) shown.add(fields_of(*c.e).id);

  // Not yet shown and created since the cutoff (a missing time never is);
  // the time test first, as it drops most entries.
  std::vector<Candidate> recent;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Fields& f = fields[i];
    if (f.created_at < std::string_view(cutoff) || shown.contains(f.id)) continue;
    recent.push_back({loaded.entries[i].get(), scoring::salience_value(*loaded.entries[i]), f.created_at});
  }
  std::stable_sort(recent.begin(), recent.end(), [](const Candidate& a, const Candidate& b) {
    if (a.salience != b.salience) return a.salience > b.salience;
    return a.created_at > b.created_at;
  });
  if (recent.size() > BRIEFING_RECENT) recent.resize(BRIEFING_RECENT);

  Block block{budget, now, {}, 0, {}};
  if (!loaded.core.empty()) {
    block.parts.push_back(base::strip(loaded.core));
    block.used += static_cast<long long>(base::cp_len(loaded.core));
  }
  auto entries_of = [](const std::vector<Candidate>& list) {
    std::vector<const Json*> out;
    out.reserve(list.size());
    for (const Candidate& c : list) out.push_back(c.e);
    return out;
  };
  block.section(kPinnedTitle, pinned);
  block.section(kWarningsTitle, entries_of(warnings));
  block.section(kRecentTitle, entries_of(recent));

  const std::string text = base::strip(base::join(block.parts, "\n\n"));
  if (!block.injected.empty()) {
    engine._record_uses(loaded, block.injected);
    engine._record_injected(root, ws, block.injected);
  }
  Json reply = Json::object();
  reply["block"] = text;
  reply["n"] = block.injected.size();
  return reply;
}

}  // namespace tamberlow::recall_ops
