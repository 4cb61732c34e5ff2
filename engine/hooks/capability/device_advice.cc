// Device placement and speech-model advice.
#include "engine/hooks/capability/capability.h"

#include "engine/base/platform.h"
#include "engine/inhouse/accel_scan/accel_scan.h"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>

namespace tamberlow::capability {

using base::Json;

// Must contain CPU_FALLBACK: dictation_size and pick_dictation_model use the result of that lookup
// without checking it.
const ModelCatalog MODEL_BYTES = {
    {"tiny.en", 32000000},    {"base.en", 60000000},         {"small.en", 190000000},
    {"medium.en", 539000000}, {"large-v3-turbo", 574000000}, {"large-v3", 1081000000},
};
// The fallback search keeps the last entry that fits, so the order decides the answer. The first
// entry is also the last resort when nothing fits.
const std::vector<std::string> MODEL_ORDER = {"tiny.en",   "base.en",        "small.en",
                                              "medium.en", "large-v3-turbo", "large-v3"};
// Membership here, not size, sends a model to the GPU check. A heavy model left out of this list
// would be reported as small enough to run anywhere.
const std::vector<std::string> GPU_ONLY_MODELS = {"medium.en", "large-v3-turbo", "large-v3"};
const std::vector<std::pair<std::string, int>> kTypeRank = {
    {"discrete", 0}, {"integrated", 1}, {"virtual", 2}, {"other", 3}, {"cpu", 4}};

namespace {

constexpr int kUnknownTypeRank = 3;
constexpr const char* kAllowIntegratedVar = "TAMBERLOW_ALLOW_INTEGRATED_GPU";
constexpr const char* kForceProbeVar = "TAMBERLOW_FORCE_VULKAN_PROBE";
constexpr const char* kLocalBytes = "device_local_bytes";
constexpr double kAdviceBytesPerGiB = 1073741824.0;
constexpr double kBytesPerMiB = 1048576.0;

// The probe, bound to accel_scan once; tests may swap it.
std::mutex g_probe_mu;
// Kept apart from g_test_probe because an override may itself be nullopt, meaning an unavailable
// probe, which must differ from no override at all.
bool g_probe_overridden = false;
std::optional<GpuProbe> g_test_probe;

GpuProbe accel_scan_probe() {
  GpuProbe p;
  p.probe_devices = [] { return accel_scan::probe_devices(); };
  p.model_fits = [](long long bytes, const Json& dev) { return accel_scan::model_fits(bytes, dev); };
  p.FIT_HEADROOM = accel_scan::FIT_HEADROOM;
  p.describe = [] { return accel_scan::describe(); };
  return p;
}

// Returns a copy, so callers run the probe's functions after the lock is released and a swap in
// between does not disturb them. Without an override the result always holds a probe.
std::optional<GpuProbe> probe() {
  std::lock_guard lock(g_probe_mu);
  if (g_probe_overridden) return g_test_probe;
  static const GpuProbe bound = accel_scan_probe();
  return bound;
}

// The pointer leads into the catalog and is good only while that lives unchanged. The first of
// duplicate keys wins; nullptr means absent, which keeps a size of 0 distinct.
const long long* find_size(const ModelCatalog& catalog, std::string_view key) {
  for (const auto& [name, bytes] : catalog) {
    if (name == key) return &bytes;
  }
  return nullptr;
}

bool contains(const std::vector<std::string>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// A missing or non-string type ranks with "other", ahead of "cpu". pick_device filters by type
// first, so it ranks only discrete, integrated and virtual records.
int type_rank(const Json& record) {
  const Json* type = base::find(record, "type");
  if (type == nullptr || !type->is_string()) return kUnknownTypeRank;
  for (const auto& [name, rank] : kTypeRank) {
    if (name == type->get_ref<const std::string&>()) return rank;
  }
  return kUnknownTypeRank;
}

bool has_type(const Json& record, std::initializer_list<const char*> types) {
  const Json* type = base::find(record, "type");
  if (type == nullptr || !type->is_string()) return false;
  const std::string& name = type->get_ref<const std::string&>();
  for (const char* t : types) {
    if (name == t) return true;
  }
  return false;
}

// The record's local memory for ranking; a usable device must state it.
double local_bytes_for_sort(const Json& record) {
  const Json* v = base::find(record, kLocalBytes);
  if (v == nullptr || !v->is_number())
    throw std::invalid_argument("device record without a numeric device_local_bytes");
  return v->get<double>();
}

// The record's local memory as a whole number; 0 when absent or null.
long long local_bytes(const Json& record) { return base::get_int(record, kLocalBytes, 0); }

// The dictation model's size, the library's own CPU fallback standing in for
// an unknown or empty key.
long long dictation_size(const std::optional<std::string>& key) {
  // No key and an empty key both become "small.en", and an unknown key ends there too:
  // "whisper-xl" gives 190,000,000.
  const std::string k = key && !key->empty() ? *key : std::string(CPU_FALLBACK);
  if (const long long* size = find_size(MODEL_BYTES, k)) return *size;
  return *find_size(MODEL_BYTES, CPU_FALLBACK);
}

// The platform's identifier as the report names it.
const char* platform_id() {
  switch (base::platform()) {
    case base::Platform::kDarwin:
      return "darwin";
    case base::Platform::kWin32:
      return "win32";
    case base::Platform::kLinux:
      break;
  }
  return "linux";
}

// Any text counts as set, "0" included, unlike the integrated-GPU switch in pick_device.
bool env_set_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

void set_gpu_probe_for_test(std::optional<GpuProbe> p) {
  std::lock_guard lock(g_probe_mu);
  g_probe_overridden = true;
  g_test_probe = std::move(p);
}

void restore_gpu_probe_for_test() {
  std::lock_guard lock(g_probe_mu);
  g_probe_overridden = false;
  // Dropping the probe also drops whatever its functions captured, such as a pointer to a test
  // fixture.
  g_test_probe.reset();
}

bool _gate_applies() {
  if (base::platform() == base::Platform::kDarwin) return env_set_nonempty(kForceProbeVar);
  return true;
}

// Filters by type, then by fit, then ranks what is left and returns a copy of the first. The probe
// is needed even when a list is given, because the fit check belongs to it.
std::optional<Json> pick_device(long long model_bytes, const std::optional<Json>& devices,
                                std::optional<bool> allow_integrated) {
  const std::optional<GpuProbe> p = probe();
  if (!p) return std::nullopt;
  if (!allow_integrated) {
    const char* v = std::getenv(kAllowIntegratedVar);
    allow_integrated = v != nullptr && *v != '\0' && std::string_view(v) != "0";
  }
  // This local copy must stay alive and unchanged until the return, since `usable` and `keyed`
  // hold pointers into it. A value that is not an array yields no device.
  const Json list = devices ? *devices : p->probe_devices();

  std::vector<const Json*> usable;
  if (list.is_array()) {
    for (const Json& d : list) {
      if (has_type(d, {"discrete"})) usable.push_back(&d);
    }
    if (*allow_integrated) {
      for (const Json& d : list) {
        if (has_type(d, {"integrated", "virtual"})) usable.push_back(&d);
      }
    }
  }
  if (model_bytes != 0) {
    std::erase_if(usable, [&](const Json* d) { return !p->model_fits(model_bytes, *d); });
  }
  if (usable.empty()) return std::nullopt;

  std::vector<std::pair<std::pair<int, double>, const Json*>> keyed;
  // The memory is negated so that one ascending sort puts the lower rank first and then the larger
  // memory: a discrete 8 GiB card, (0, -8589934592), comes before a 4 GiB one, (0, -4294967296).
  // Reading it throws on a bad record even when that is the only one, but not on one the fit check
  // has already removed.
  for (const Json* d : usable) keyed.push_back({{type_rank(*d), -local_bytes_for_sort(*d)}, d});
  // The sort must be stable, as equal keys have to keep their input order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return *keyed.front().second;
}

bool fits_on_gpu(long long model_bytes, const std::optional<Json>& devices, std::optional<bool> allow_integrated) {
  if (!probe()) return false;
  // A failed probe counts as no fit here, while the two sharing checks below answer true on the
  // same failure.
  try {
    return pick_device(model_bytes, devices, allow_integrated).has_value();
  } catch (...) {
    return false;
  }
}

std::pair<std::string, std::string> pick_dictation_model(const std::string& preferred,
                                                         const std::optional<Json>& devices,
                                                         std::optional<long long> ram_bytes,
                                                         const std::optional<ModelCatalog>& catalog_arg,
                                                         std::optional<bool> allow_integrated) {
  // An empty catalog counts as none given.
  const ModelCatalog& catalog = catalog_arg && !catalog_arg->empty() ? *catalog_arg : MODEL_BYTES;
  const long long* preferred_size = find_size(catalog, preferred);
  if (preferred_size == nullptr) return {preferred, "unknown model; left as-is"};
  if (!_gate_applies()) return {preferred, "macOS (Metal/unified memory) \xE2\x80\x94 no capability gate"};
  const long long size = *preferred_size;
  if (!contains(GPU_ONLY_MODELS, preferred)) return {preferred, preferred + " is small enough to run anywhere"};
  if (fits_on_gpu(size, devices, allow_integrated)) return {preferred, preferred + " fits on the GPU"};

  // This stands as the answer when the installed memory is unknown; otherwise the search below
  // replaces it.
  std::string fallback = find_size(catalog, CPU_FALLBACK) ? std::string(CPU_FALLBACK) : MODEL_ORDER.front();
  const long long ram = ram_bytes ? *ram_bytes : system_ram_bytes();
  if (ram != 0) {
    // The budget may be negative, and then nothing fits and "tiny.en" is chosen. With
    // 3,321,225,472 bytes of RAM it is 100,000,000, which admits "base.en" at 60,000,000 but not
    // "small.en" at 190,000,000.
    const long long budget = ram - HOST_RESERVE_BYTES;
    // A catalog that holds neither "small.en" nor "tiny.en" gives the
    // fallback no size of its own; the library's "small.en" caps it then.
    const long long* own = find_size(catalog, fallback);
    // The cap stops ample RAM from bringing a heavy model back: with the library's catalog nothing
    // above 190,000,000 bytes is chosen, however large the budget.
    const long long cap = own ? *own : *find_size(MODEL_BYTES, CPU_FALLBACK);
    std::string chosen = MODEL_ORDER.front();
    for (const std::string& key : MODEL_ORDER) {
      const long long* s = find_size(catalog, key);
      // Keys the catalog lacks are skipped, and each later hit replaces the earlier one, leaving
      // the largest that fits.
      if (s != nullptr && *s <= cap && *s <= budget) chosen = key;
    }
    fallback = chosen;
  }
  return {fallback, fmt::format("{} ({:.0f} MB) does not fit any usable GPU, and CPU decode of a model this heavy "
                                "is far slower than realtime (measured RTF 32) - using {}",
                                preferred, static_cast<double>(size) / kBytesPerMiB, fallback)};
}

// Answers true when the gate does not apply, the probe is unavailable or it fails. False needs a
// working probe that found either no usable device or too little memory.
bool tts_should_use_gpu(const std::optional<std::string>& dictation_key, const std::optional<Json>& devices,
                        std::optional<bool> allow_integrated) {
  if (!_gate_applies()) return true;
  const std::optional<GpuProbe> p = probe();
  if (!p) return true;
  std::optional<Json> dev;
  try {
    dev = pick_device(0, devices, allow_integrated);  // the best device, fit or not
  } catch (...) {
    return true;
  }
  if (!dev) return false;
  // The dictation model's share is its size times the probe's headroom. With a headroom of 1.5,
  // "small.en" takes 285,000,000 bytes, so the device needs at least 1,358,741,824 in all.
  const double whisper_need = static_cast<double>(dictation_size(dictation_key)) * p->FIT_HEADROOM;
  return static_cast<double>(local_bytes(*dev)) - whisper_need >= static_cast<double>(TTS_GPU_RESERVE_BYTES);
}

// Unlike text-to-speech, this asks for a device the dictation model fits on, so a discrete card
// that is too small can be passed over for a larger integrated one. The chosen device must then
// have the spare memory on top.
bool live_preview_viable(const std::optional<std::string>& dictation_key, const std::optional<Json>& devices,
                         std::optional<bool> allow_integrated) {
  if (!_gate_applies()) return true;
  const std::optional<GpuProbe> p = probe();
  if (!p) return true;
  const long long size = dictation_size(dictation_key);
  std::optional<Json> dev;
  try {
    dev = pick_device(size, devices, allow_integrated);  // must hold the dictation model
  } catch (...) {
    return true;
  }
  if (!dev) return false;
  return static_cast<double>(local_bytes(*dev)) - static_cast<double>(size) * p->FIT_HEADROOM >=
         static_cast<double>(PREVIEW_MIN_SPARE_BYTES);
}

std::string describe() {
  const long long ram = system_ram_bytes();
  const std::string ram_part =
      ram != 0 ? fmt::format("{:.1f} GB RAM", static_cast<double>(ram) / kAdviceBytesPerGiB) : "RAM unknown";
  const std::optional<GpuProbe> p = probe();
  return ram_part + "; " + (p ? p->describe() : std::string("accel_scan unavailable"));
}

// Each model is judged with default arguments, so where the gate applies, every GPU-only model
// probes the devices anew.
std::string capability_report() {
  std::string out = "machine: " + describe() + "\n";
  out += fmt::format("gate applies on {}: {}\n", platform_id(), _gate_applies() ? "True" : "False");
  out += "\n";
  for (const std::string& key : MODEL_ORDER) {
    const auto [chosen, reason] = pick_dictation_model(key);
    // An arrow marks a model that was replaced; two spaces keep the columns aligned otherwise.
    out += fmt::format("  {:<16} {} {:<16} {}\n", key, chosen == key ? "  " : "->", chosen, reason);
  }
  return out;
}

}  // namespace tamberlow::capability
