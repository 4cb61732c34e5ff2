// How much memory the machine has and has free now, whether a model role
// may be loaded into a local model server given that free memory, and how
// long an idle reader server may stay loaded. No state: every call asks the
// platform afresh, and unknown memory always gives the permissive answer.
#pragma once

#include "engine/base/value.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::capability {

// A loaded server needs about this many times its model file's size...
inline constexpr double MEMORY_RUNTIME_OVERHEAD = 1.6;
// ...plus this much (1.5 GiB); twice this is the line below which memory is scarce.
inline constexpr long long MEMORY_HEADROOM_BYTES = 1610612736;

// The Windows memory-status record (MEMORYSTATUSEX), field for field.
struct _MemStatus {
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
static_assert(sizeof(_MemStatus) == 64, "the record must keep the published layout");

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
  std::function<bool(_MemStatus*)> global_memory_status_ex;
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

}  // namespace tamberlow::capability
