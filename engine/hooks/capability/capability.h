// How much memory the machine has and has free now, whether a model role
// may be loaded into a local model server given that free memory, and how
// long an idle reader server may stay loaded. No state: every call asks the
// platform afresh, and unknown memory always gives the permissive answer.
// Also device-placement advice for a speech front end (below).
#pragma once

#include "engine/base/value.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberlow::capability {

// A loaded server needs about this many times its model file's size...
inline constexpr double MEMORY_RUNTIME_OVERHEAD = 1.6;
// ...plus this much (1.5 GiB); twice this is the line below which memory is scarce.
inline constexpr long long MEMORY_HEADROOM_BYTES = 1610612736;

// The Windows memory-status record (MEMORYSTATUSEX), field for field.
struct MemStatus {
  std::uint32_t dwLength;
  std::uint32_t dwMemoryLoad;
  std::uint64_t ullTotalPhys;
  std::uint64_t ullAvailPhys;
  std::uint64_t ullTotalPageFile;
  std::uint64_t ullAvailPageFile;
  std::uint64_t ullTotalVirtual;
  std::uint64_t ullAvailVirtual;
  std::uint64_t ullAvailExtendedVirtual;
};
static_assert(sizeof(MemStatus) == 64, "the record must keep the published layout");

struct MemoryGateVerdict {
  bool allowed = true;
  std::string reason;                  // "" when allowed
  long long need = 0;                  // estimated bytes; 0 for the never-gated role
  std::optional<long long> available;  // bytes the decision was taken on; nullopt = unknown
  // {"allowed", "reason", "need", "available"} in this order; unknown is null.
  base::Json to_json() const;
};

// Installed physical memory in bytes; 0 when it cannot be told.
long long system_ram_bytes();
// Physical memory that can be handed out now without swapping; nullopt when
// it cannot be told.
std::optional<long long> available_ram_bytes();
// {"reader": idle seconds}: 120.0 when memory is scarce (known and below
// 3 GiB), else 900.0. `available` nullopt probes now.
std::map<std::string, double> memory_idle_spans(std::optional<long long> available = std::nullopt);
// Whether `role` may be loaded with a model file of `gguf_bytes`. "embed" is
// never gated (and never probes); every other role needs
// int(gguf_bytes * 1.6) + 1.5 GiB free. `available` nullopt probes now.
MemoryGateVerdict memory_role_allowed(std::string_view role, std::optional<long long> gguf_bytes,
                                      std::optional<long long> available = std::nullopt);

// The platform services behind the figures. Tests install their own to give
// fixed values and failures; an empty function is a missing service.
enum class SysconfName { kPageSize, kPhysPages };
struct MemoryServices {
  // Windows kernel32 GlobalMemoryStatusEx: fills the record, false on failure.
  std::function<bool(MemStatus*)> global_memory_status_ex;
  // POSIX sysconf; -1 when the value is unsupported or unknown.
  std::function<long long(SysconfName)> sysconf;
  // The system's free-memory query: bytes that can be handed to new
  // processes without swapping (Linux: MemAvailable), nullopt on failure.
  std::function<std::optional<long long>()> free_memory;
};
// The services of the machine this runs on.
MemoryServices default_memory_services();
// nullopt restores the machine's own services.
void set_memory_services_for_test(std::optional<MemoryServices> services);

// MemAvailable of a /proc/meminfo text, in bytes; nullopt when absent.
std::optional<long long> parse_meminfo_available(std::string_view meminfo);

// ---------------------------------------------------------------------------
// Device placement and speech-model advice, for a speech front end
// (dictation and text-to-speech): which GPU a model goes on, which dictation
// model to fall back to, and whether text-to-speech and a live preview may
// share the GPU. The GPU probe is accel_scan; every call that takes
// `devices` probes when it is nullopt.

// Dictation models: a key and its size in bytes.
using ModelCatalog = std::vector<std::pair<std::string, long long>>;

// The sizes of the dictation models, in this order.
extern const ModelCatalog MODEL_BYTES;
// Smallest to largest ("large-v3-turbo" before "large-v3").
extern const std::vector<std::string> MODEL_ORDER;
// Too heavy to decode on the CPU.
extern const std::vector<std::string> GPU_ONLY_MODELS;
inline constexpr std::string_view CPU_FALLBACK = "small.en";
inline constexpr long long HOST_RESERVE_BYTES = 3221225472;     // RAM kept for the host (3 GiB)
inline constexpr long long TTS_GPU_RESERVE_BYTES = 1073741824;  // device memory text-to-speech needs
inline constexpr long long PREVIEW_MIN_SPARE_BYTES = 1073741824;
// Preference of device types, lower is better; any other type ranks 3.
extern const std::vector<std::pair<std::string, int>> kTypeRank;

// Whether the device checks of the speech advice apply here: everywhere but
// macOS, and there only when TAMBERLOW_FORCE_VULKAN_PROBE is set.
bool _gate_applies();

// The best usable device for a model of `model_bytes` (0: no fit check):
// discrete GPUs, and integrated and virtual ones when allowed
// (`allow_integrated` nullopt: TAMBERLOW_ALLOW_INTEGRATED_GPU set to anything
// but "" or "0"); better type first, then more local memory, then input
// order. nullopt when none, or when the probe is unavailable. Throws when the
// probe fails or a usable record has no numeric "device_local_bytes".
std::optional<base::Json> pick_device(long long model_bytes = 0,
                                      const std::optional<base::Json>& devices = std::nullopt,
                                      std::optional<bool> allow_integrated = std::nullopt);

// Whether pick_device finds a device for the model; false on any failure.
bool fits_on_gpu(long long model_bytes, const std::optional<base::Json>& devices = std::nullopt,
                 std::optional<bool> allow_integrated = std::nullopt);

// The dictation model to use in place of `preferred`, and why.
std::pair<std::string, std::string> pick_dictation_model(const std::string& preferred,
                                                         const std::optional<base::Json>& devices = std::nullopt,
                                                         std::optional<long long> ram_bytes = std::nullopt,
                                                         const std::optional<ModelCatalog>& catalog = std::nullopt,
                                                         std::optional<bool> allow_integrated = std::nullopt);

// Whether text-to-speech may use the GPU next to the dictation model.
bool tts_should_use_gpu(const std::optional<std::string>& dictation_key = std::nullopt,
                        const std::optional<base::Json>& devices = std::nullopt,
                        std::optional<bool> allow_integrated = std::nullopt);

// Whether a live dictation preview is viable on the GPU.
bool live_preview_viable(const std::optional<std::string>& dictation_key = std::nullopt,
                         const std::optional<base::Json>& devices = std::nullopt,
                         std::optional<bool> allow_integrated = std::nullopt);

// "<RAM> GB RAM; <GPUs>", e.g. "16.0 GB RAM; accel_scan unavailable".
std::string describe();

// The diagnostic report: the machine, whether the gate applies, and the
// advice for every dictation model, one line each.
std::string capability_report();

// The GPU probe as this library uses it. Bound to accel_scan on first use;
// tests put their own in place, or nullopt for an unavailable probe.
struct GpuProbe {
  std::function<base::Json()> probe_devices;
  std::function<bool(long long, const base::Json&)> model_fits;
  double FIT_HEADROOM = 1.0;
  std::function<std::string()> describe;
};
void set_gpu_probe_for_test(std::optional<GpuProbe> probe);
// Back to accel_scan.
void restore_gpu_probe_for_test();

}  // namespace tamberlow::capability
