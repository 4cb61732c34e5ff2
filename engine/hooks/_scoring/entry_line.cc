// The text injected into an agent's context: one line per entry, and the
// block of lines under a character budget.
#include <stdexcept>

#include "engine/base/text.h"
#include "engine/hooks/_scoring/calendar.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/inhouse/_entry_vault/shown_text.h"

namespace tamberlow::scoring {

namespace {

using base::Json;

constexpr std::string_view kAvoidPrefix = "\u26A0\uFE0F AVOID: ";
constexpr std::string_view kCodeChangedNote = " (code changed since \u2014 verify)";
constexpr std::string_view kDetailPrefix = "\n  \u21B3 ";
constexpr std::string_view kCommandPrefix = "\n  $ ";

constexpr std::array<std::string_view, 12> kMonthNames{
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December",
};

std::string_view glyph_of(const Json* type) {
  if (type != nullptr && type->is_string()) {
    const auto& t = type->get_ref<const std::string&>();
    if (t == "procedural") return "\u25B8";
    if (t == "episodic") return "\u25E6";
    if (t == "entity") return "\u25C6";
  }
  return "\u2022";
}

// A field that is set (present and true), or nullptr.
const Json* set_field(const Json& obj, std::string_view key) {
  const Json* v = base::find(obj, key);
  return (v != nullptr && base::truthy(*v)) ? v : nullptr;
}

// "[March 5, 2025] " for a stamp that reads as a date, else "".
std::string date_part(const std::string& stamp) {
  if (stamp.empty()) return "";
  std::optional<base::DateTime> t = base::parse_iso(stamp);
  if (!t) return "";
  const detail::CivilDate d = detail::local_date(*t);
  std::string out = "[";
  out += kMonthNames[d.month - 1];
  out += ' ';
  out += std::to_string(d.day);
  out += ", ";
  out += std::to_string(d.year);
  out += "] ";
  return out;
}

}  // namespace

std::string fmt_retrieval_entry(const base::Json& e, const base::DateTime& /*now*/) {
  if (!e.is_object()) throw std::invalid_argument("entry is not a map");

  std::string stamp;
  if (const Json* v = set_field(e, "valid_from")) {
    stamp = base::value_text(*v);
  } else if (const Json* c = set_field(e, "created_at")) {
    stamp = base::value_text(*c);
  }
  stamp = base::cp_head(stamp, 10);

  std::string text = entry_vault::shown_text(e);
  if (const Json* pol = base::find(e, "polarity"); pol != nullptr && pol->is_string() && *pol == "avoid") {
    text = std::string(kAvoidPrefix) + text;
  }

  std::string suffix;
  if (const Json* prov = set_field(e, "provenance")) {
    if (!prov->is_object()) throw std::invalid_argument("provenance is not a map");
    if (const Json* who = set_field(*prov, "agent_id")) suffix = "  _(" + base::value_text(*who) + ")_";
  }

  std::string idtag;
  if (const Json* id = set_field(e, "id")) idtag = " [m:" + base::value_text(*id) + "]";
  const std::string_view stale = set_field(e, "code_changed") != nullptr ? kCodeChangedNote : "";

  std::string line(glyph_of(base::find(e, "type")));
  line += ' ';
  line += date_part(stamp);
  line += text;
  line += stale;
  line += suffix;
  line += idtag;
  return line;
}

AssembledBlock assemble_block(std::string_view core_text, const RankedEntries& ranked_entries, long long budget,
                              const std::optional<base::DateTime>& now, std::size_t byte_cap) {
  AssembledBlock out;
  std::vector<std::string> parts;
  base::ReplyRoom room(byte_cap);
  long long used = 0;
  if (!core_text.empty()) {
    // The core text always goes in, cut to fit the budget when it is longer;
    // its untrimmed length counts against the entries that follow.
    std::string core = entry_vault::core_for_block(core_text, budget);
    const bool whole = core.size() == base::strip(core_text).size();
    used += static_cast<long long>(base::cp_len(whole ? core_text : std::string_view(core)));
    room.add(core);
    parts.push_back(std::move(core));
  }
  // One pass in ranked order: an unpinned line goes in while it fits what
  // the unpinned lines before it left of the budget, else it is passed over
  // and a later, shorter one may still fit; a pinned line always goes in and
  // takes nothing of the budget, so that however many pinned memories rank
  // high, they never push out a memory ranked behind them. The reply's room
  // bounds both.
  for (std::size_t i = 0; i < ranked_entries.size(); ++i) {
    if (ranked_entries[i].entry == nullptr || !ranked_entries[i].entry->is_object()) {
      throw std::invalid_argument("entry is not a map");
    }
    const Json& e = *ranked_entries[i].entry;
    std::string line = now ? fmt_retrieval_entry(e, *now) : entry_vault::_fmt_entry(e);
    if (i < 3) {
      if (const Json* detail = set_field(e, "detail")) {
        line += kDetailPrefix;
        line += base::one_line(base::value_text(*detail));
      }
    }
    if (const Json* command = set_field(e, "command")) {
      line += kCommandPrefix;
      line += base::one_line(base::value_text(*command));
    }
    const bool pinned = set_field(e, "pinned") != nullptr;
    const auto len = static_cast<long long>(base::cp_len(line));
    if (!pinned && used + len + 1 > budget) continue;
    if (!room.take(line)) {
      if (pinned) ++out.pinned_left_out;
      continue;
    }
    if (!pinned) used += len + 1;
    parts.push_back(std::move(line));
    const Json* id = base::find(e, "id");
    out.injected.push_back(id != nullptr ? *id : Json());
  }
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += p;
  }
  out.text = base::strip(joined);
  return out;
}

}  // namespace tamberlow::scoring
