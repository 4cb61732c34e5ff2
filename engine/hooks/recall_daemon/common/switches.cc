/*
 * Turns environment variables and switch-file text into parallelism, a retrieval size and an
 * on/off answer. A power level goes from read_switch through _power_level, which lets only known
 * names out, to _power_parallel and then _spawn_slots. Unusable file text ends in a default rather
 * than an error.
 */
#include "engine/hooks/recall_daemon/common/switches.h"

#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/_statedir/statedir.h"
#include "engine/hooks/_statedir/switch_file.h"
#include "engine/hooks/recall_daemon/common/config.h"

#include <algorithm>
#include <cstdlib>

namespace tamberlow::recall_daemon {

namespace {

constexpr std::string_view kDefaultPowerLevel = "balanced";

std::optional<int> power_par(std::string_view level) {
  for (const NamedInt& p : kPowerPar) {
    if (p.name == level) return p.value;
  }
  return std::nullopt;
}

}  // namespace

std::string switch_path(const std::string& root, std::string_view name) {
  if (root.empty()) return std::string(name);
  if (root.back() == '/') return root + std::string(name);
  return root + "/" + std::string(name);
}

std::optional<std::string> read_switch(const std::string& path) {
  std::optional<std::string> raw = statedir::read_switch_file(path);
  // Checked before trimming and lower-casing, which work on text. An empty file gives an empty
  // string here, not nullopt.
  if (!raw || !base::is_valid_utf8(*raw)) return std::nullopt;
  return base::lower(base::strip(*raw));
}

std::string _power_level(std::string_view kind) {
  const std::string_view file = kind == "backfill" ? "memory-backfill-power" : "memory-power";
  std::optional<std::string> level = read_switch(switch_path(statedir::tamberlow_data_root(), file));
  if (level && power_par(*level)) return *level;
  return std::string(kDefaultPowerLevel);
}

int _power_parallel(std::string_view kind) {
  // Only emptiness is tested here; the number comes from EXTRACT_PARALLEL(), and both kinds then
  // get the same one.
  if (!env_or_empty("TAMBERLOW_EXTRACT_PARALLEL").empty()) return EXTRACT_PARALLEL();
  // The argument of value_or is evaluated even when the level is found, so kPowerPar must keep an
  // entry named "balanced": dereferencing an empty optional is undefined.
  return power_par(_power_level(kind)).value_or(*power_par(kDefaultPowerLevel));
}

int _spawn_slots() {
  const int backfill = _power_parallel("backfill");
  const int memory = _power_parallel("memory");
  return std::max(backfill, memory);
}

int _context_k(const base::Json& context) {
  std::string level;
  if (base::truthy(context)) {
    level = base::value_text(context);
  } else {
    level = env_or_empty("TAMBERLOW_MEMORY_CONTEXT");
    if (level.empty()) level = "standard";
  }
  level = base::lower(base::strip(level));
  // With TOPK at 12, "compact" gives 6 and "rich" 24 if RERANK_POOL allows it; the floor of 4
  // matters only for a TOPK below 8.
  if (level == "compact") return std::max(scoring::TOPK / 2, 4);
  if (level == "rich") return std::min(scoring::TOPK * 2, scoring::RERANK_POOL);
  return scoring::TOPK;
}

std::string _statedir_root() { return statedir::TAMBERLOW_ROOT(); }

bool _memory_disabled() {
  if (!env_or_empty("TAMBERLOW_MEMORY_DISABLED").empty()) return true;
  return base::file_exists(switch_path(statedir::TAMBERLOW_ROOT(), "memory-disabled"));
}

}  // namespace tamberlow::recall_daemon
