// Constants that need code to build, and the two small entry operations
// consolidation relies on.
#include "engine/hooks/_scoring/scoring.h"

#include <stdexcept>

#include "engine/base/text.h"

namespace tamberlow::scoring {

namespace {

std::string file_ref_pattern() {
  // The group around %s keeps the bars of `kCodeExt` inside the extension; without it each would
  // start a new alternative of the larger pattern.
  return base::replace_all(R"((?:(?:[\w.@~-]+/)+[\w.@-]+\.[\w-]{1,12}|\b[\w-]+\.(?:%s)\b))", "%s", kCodeExt);
}

}  // namespace

// Built during dynamic initialisation, so static initialisers in other source files must not rely
// on it being ready.
const base::Regex kFileRefRe(file_ref_pattern());

// Linear scan with exact, case-sensitive names.
std::optional<double> lookup(std::span<const NamedReal> table, std::string_view name) {
  for (const auto& item : table) {
    if (item.name == name) return item.value;
  }
  return std::nullopt;
}

double salience_value(const base::Json& e) {
  const base::Json* sal = base::find(e, "salience");
  if (sal == nullptr) return 0.5;
  std::optional<double> v = base::to_real(*sal);
  if (!v) throw std::invalid_argument("salience is not a number: " + base::value_text(*sal));
  return *v;
}

RankKey _rank_key(const base::Json& e) {
  if (!e.is_object()) throw std::invalid_argument("entry is not a map");
  RankKey key;
  // Any truthy value gives 1, so pinned entries tie here and salience decides next.
  if (const base::Json* pinned = base::find(e, "pinned"); pinned != nullptr && base::truthy(*pinned)) {
    key.pinned = 1;
  }
  key.salience = salience_value(e);
  // The first truthy field wins: an empty `valid_from` with `created_at` "2025-01-02" gives
  // "2025-01-02".
  for (std::string_view field : {"valid_from", "created_at"}) {
    const base::Json* t = base::find(e, field);
    if (t != nullptr && base::truthy(*t)) {
      key.time = base::value_text(*t);
      break;
    }
  }
  return key;
}

base::Json _clean_entry(const base::Json& e) {
  if (!e.is_object()) throw std::invalid_argument("entry is not a map");
  base::Json out = base::Json::object();
  // Walking the list, not the entry, fixes the key order, since the map keeps insertion order.
  for (std::string_view field : kPersistFields) {
    if (const base::Json* v = base::find(e, field)) out[std::string(field)] = *v;
  }
  return out;
}

}  // namespace tamberlow::scoring
