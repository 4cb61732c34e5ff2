// The backfill's two stored throughput figures, in one small JSON file in the
// data root: {"rate_bps": transcript bytes per second, "text_ratio": text
// bytes per transcript byte}. They only feed estimates shown to a client, so
// reading never fails and writing never reports.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/path_locks.h"
#include "engine/base/small_file.h"
#include "engine/hooks/_statedir/statedir.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"

#include <cmath>

namespace tamberlow::history_sweep {
namespace {

constexpr std::string_view kRateKey = "rate_bps";
constexpr std::string_view kRatioKey = "text_ratio";
// The most the file may hold: two numbers and their keys.
constexpr std::size_t kStatsMax = 4096;

std::string stats_path(const std::string& data_root) {
  const std::string root = data_root.empty() ? statedir::TAMBERLOW_ROOT() : data_root;
  return root + "/" + std::string(BACKFILL_STATS_FILE);
}

Json read_stats(const std::string& path) {
  std::optional<std::string> text = base::read_small_file(path, kStatsMax, "pair of backfill figures",
                                                          "its figures are measured again");
  if (!text) return Json::object();
  std::optional<Json> v = base::parse_json(*text);
  return v && v->is_object() ? *v : Json::object();
}

double load(std::string_view key, const std::string& data_root) {
  try {
    const Json stats = read_stats(stats_path(data_root));
    const Json* v = base::find(stats, key);
    if (v == nullptr || !v->is_number()) return 0.0;
    const double d = v->get<double>();
    return std::isfinite(d) && d > 0.0 ? d : 0.0;
  } catch (...) {
    return 0.0;
  }
}

void save(std::string_view key, double value, const std::string& data_root) {
  try {
    if (!std::isfinite(value)) return;
    const std::string path = stats_path(data_root);
    base::PathLock lock(path);
    Json stats = read_stats(path);
    stats[std::string(key)] = value;
    base::atomic_write(path, base::dump_spaced(stats), base::TmpName::kUnique);
  } catch (...) {
    // A figure that could not be kept is measured again by the next job.
  }
}

}  // namespace

double _load_backfill_rate(const std::string& data_root) { return load(kRateKey, data_root); }
void _save_backfill_rate(double rate, const std::string& data_root) { save(kRateKey, rate, data_root); }
double _load_text_ratio(const std::string& data_root) { return load(kRatioKey, data_root); }
void _save_text_ratio(double ratio, const std::string& data_root) { save(kRatioKey, ratio, data_root); }

}  // namespace tamberlow::history_sweep
