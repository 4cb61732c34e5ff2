// Usage statistics: how full a project's memory is and how much of it gets
// used, with a day-by-day window of creations and uses.
#include "engine/base/files.h"
#include "engine/base/json_scan.h"
#include "engine/base/line_reader.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/recall_daemon/curation/curation.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

namespace tamberlow::recall_daemon {
namespace {

constexpr std::string_view kDefaultType = "semantic";
constexpr std::size_t kDayChars = 10;  // "YYYY-MM-DD"

// The day records of the window, with a look-up from day text to record.
struct Window {
  std::vector<std::string> days;  // oldest first
  std::vector<long long> created, recalled;
  std::unordered_map<std::string_view, std::size_t> at;

  explicit Window(long long n) {
    const double now = base::now_unix();
    for (long long i = n - 1; i >= 0; --i) {
      days.push_back(base::iso_from_unix(now - static_cast<double>(i) * base::kSecondsPerDay, false).substr(0, kDayChars));
    }
    created.assign(days.size(), 0);
    recalled.assign(days.size(), 0);
    for (std::size_t i = 0; i < days.size(); ++i) at.emplace(days[i], i);
  }
  // The record of a stored time's day, or nullptr outside the window.
  long long* slot(std::vector<long long>& counts, std::string_view time) {
    auto it = at.find(base::cp_head(time, kDayChars));
    return it == at.end() ? nullptr : &counts[it->second];
  }
};

// A stored time as text; other values date nothing.
std::string_view time_text(const Json& e, std::string_view key) {
  const Json* v = base::find(e, key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

// An entry's type as "byType" counts it.
std::string type_key(const Json& e) {
  const Json* t = base::find(e, "type");
  if (t == nullptr || !base::truthy(*t)) return std::string(kDefaultType);
  return t->is_string() ? t->get<std::string>() : base::value_text(*t);
}

// Whether an entry has been used: its "use_count" as a whole number (a
// real one truncated) above zero. A value that is no number counts as
// unused rather than failing the whole report.
bool used(const Json& e) {
  const Json* n = base::find(e, "use_count");
  if (n == nullptr || !base::truthy(*n)) return false;
  std::optional<long long> v = base::to_int(*n);
  return v && *v > 0;
}

// Counts the use records of the uses file beside the log `jp` that name an
// entry (entry_vault::each_use_line). Lines that do not parse (a line still
// being appended among them) are skipped; a file that cannot be read
// counts nothing.
void count_uses(const std::string& jp, Window& w, long long& recalls) {
  entry_vault::each_use_line(jp, [&](std::string_view at) {
    ++recalls;
    if (long long* day = w.slot(w.recalled, at)) ++*day;
  });
}

}  // namespace

Json Curation::stats(const std::string& root, long long days) {
  Window w(std::clamp(days, 0LL, STATS_MAX_DAYS));
  long long memories = 0, pinned = 0, recalls = 0, used_count = 0;
  Json by_type = Json::object();
  Json malformed = Json::array();
  for (std::string_view scope : {"project", "user"}) {
    const std::string d = entry_vault::dir_for_ref(root, scope);
    const std::string jp = entry_vault::jsonl_path(d);
    // The engine's cache of current entries reloads whenever the log or
    // its uses file changed, so it answers as a fresh read would.
    std::shared_ptr<const EntriesSlot> slot = corpus_._current_cached(std::string(scope), d);
    memories += static_cast<long long>(slot->entries.size());
    for (const Entry& e : slot->entries) {
      if (base::truthy(base::get_or(*e, "pinned", false))) ++pinned;
      if (used(*e)) ++used_count;
      const std::string type = type_key(*e);
      by_type[type] = by_type.value(type, 0LL) + 1;
      if (long long* day = w.slot(w.created, time_text(*e, "created_at"))) ++*day;
      if (const Json* aside = base::find(*e, entry_vault::MALFORMED_KEY)) {
        malformed.push_back({{"id", base::get_or(*e, "id", nullptr)}, {"fields", *aside}});
      }
    }
    for (const auto& [date, n] : entry_vault::load_uses_rollup(jp)) {
      recalls += n;
      if (long long* day = w.slot(w.recalled, date)) *day += n;
    }
    count_uses(jp, w, recalls);
  }

  Json day_list = Json::array();
  for (std::size_t i = 0; i < w.days.size(); ++i) {
    day_list.push_back({{"d", w.days[i]}, {"created", w.created[i]}, {"recalled", w.recalled[i]}});
  }
  const long long utilization =
      memories == 0 ? 0
                    : static_cast<long long>(base::round_half_even(100.0 * static_cast<double>(used_count) /
                                                                   static_cast<double>(memories)));
  Json out = {{"memories", memories}, {"byType", std::move(by_type)}, {"pinned", pinned},
              {"recalls", recalls},   {"utilization", utilization},  {"days", std::move(day_list)}};
  if (!malformed.empty()) out["malformed"] = std::move(malformed);
  return out;
}

}  // namespace tamberlow::recall_daemon
