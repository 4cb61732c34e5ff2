/*
 * Decides whether a model role may be loaded given the free memory, and how long the reader role
 * may sit idle. Measurements go through a MemoryServices record, the machine's own or one set by a
 * test, and each query takes its own copy of it under a mutex. Callers can pass in a known amount
 * of available memory, and it is measured only when they do not. A measurement that cannot be made
 * never blocks a role: the gate then allows it and the longer idle span applies.
 */
#include "engine/hooks/capability/capability.h"

#include "engine/base/files.h"
#include "engine/base/platform.h"
#include "engine/base/text.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif
#if defined(__APPLE__)
#include <mach/mach.h>
#endif

namespace tamberlow::capability {

namespace {

constexpr double kBytesPerGiB = 1073741824.0;
constexpr double kReaderIdleScarceSec = 120.0;
constexpr double kReaderIdleSec = 900.0;
// The embedding server is small and every request needs it: never gated.
constexpr std::string_view kNeverGatedRole = "embed";
constexpr long long kMax = std::numeric_limits<long long>::max();

// Guards g_test_services, which tests may replace at run time.
std::mutex g_services_mu;
std::optional<MemoryServices> g_test_services;

// Returns a copy so that the lock is released before any service is called. The machine's record
// is built once, the first time no test record is set.
MemoryServices current_services() {
  std::lock_guard<std::mutex> lock(g_services_mu);
  if (g_test_services) return *g_test_services;
  static const MemoryServices machine = default_memory_services();
  return machine;
}

// Sizes above the signed 64-bit maximum become that maximum instead of turning negative in the
// cast.
long long clamp_u64(std::uint64_t v) { return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<long long>(v); }

// The Windows record, filled by one call of the memory-status service;
// nullopt when the service is missing or fails.
std::optional<MemStatus> windows_memory_status(const MemoryServices& s) {
  if (!s.global_memory_status_ex) return std::nullopt;
  MemStatus rec{};
  // The size field has to be filled in before the call, as the Windows memory-status interface
  // requires.
  rec.dwLength = sizeof rec;
  if (!s.global_memory_status_ex(&rec)) return std::nullopt;
  return rec;
}

#if defined(_WIN32)
bool kernel32_memory_status(MemStatus* rec) {
  MEMORYSTATUSEX m{};
  // The system call gets its own structure with its own size, and the fields are then copied
  // across one by one, so MemStatus need not share the layout of the Windows type.
  m.dwLength = sizeof m;
  if (!::GlobalMemoryStatusEx(&m)) return false;
  rec->dwMemoryLoad = m.dwMemoryLoad;
  rec->ullTotalPhys = m.ullTotalPhys;
  rec->ullAvailPhys = m.ullAvailPhys;
  rec->ullTotalPageFile = m.ullTotalPageFile;
  rec->ullAvailPageFile = m.ullAvailPageFile;
  rec->ullTotalVirtual = m.ullTotalVirtual;
  rec->ullAvailVirtual = m.ullAvailVirtual;
  rec->ullAvailExtendedVirtual = m.ullAvailExtendedVirtual;
  return true;
}
#else
// Folds every negative result into -1, which system_ram_bytes takes as unknown.
long long posix_sysconf(SysconfName name) {
  errno = 0;
  long v = ::sysconf(name == SysconfName::kPageSize ? _SC_PAGE_SIZE : _SC_PHYS_PAGES);
  return v < 0 ? -1 : static_cast<long long>(v);
}
#endif

#if defined(__linux__)
std::optional<long long> linux_mem_available() {
  std::optional<std::string> text = base::read_file("/proc/meminfo");
  if (!text) return std::nullopt;
  return parse_meminfo_available(*text);
}
#elif defined(__APPLE__)
// Free plus inactive pages: what the kernel hands out without paging
// anything to disk.
std::optional<long long> darwin_mem_available() {
  mach_port_t host = mach_host_self();
  vm_statistics64_data_t vm{};
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
  const kern_return_t kr = host_statistics64(host, HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm), &count);
  vm_size_t page = 0;
  const kern_return_t kp = host_page_size(host, &page);
  // mach_host_self hands out a port right that the caller must give back. Releasing it before the
  // results are checked covers the failure path too.
  mach_port_deallocate(mach_task_self(), host);
  if (kr != KERN_SUCCESS || kp != KERN_SUCCESS) return std::nullopt;
  const std::uint64_t pages = static_cast<std::uint64_t>(vm.free_count) + vm.inactive_count;
  return clamp_u64(pages * static_cast<std::uint64_t>(page));
}
#endif

// int(model * 1.6) + headroom, truncated toward zero; saturated so absurd
// sizes cannot overflow.
long long estimated_need(long long model) {
  const double scaled = std::trunc(static_cast<double>(model) * MEMORY_RUNTIME_OVERHEAD);
  // The largest product that still leaves space for the headroom, so the final addition cannot
  // overflow. The limits are compared as doubles, before the cast, because casting an out-of-range
  // double to an integer is undefined.
  const long long room = kMax - MEMORY_HEADROOM_BYTES;
  long long part = 0;
  if (scaled >= static_cast<double>(room)) {
    part = room;
  } else if (scaled <= -static_cast<double>(room)) {
    part = -room;
  } else {
    part = static_cast<long long>(scaled);
  }
  return part + MEMORY_HEADROOM_BYTES;
}

}  // namespace

base::Json MemoryGateVerdict::to_json() const {
  base::Json j = base::Json::object();
  j["allowed"] = allowed;
  j["reason"] = reason;
  j["need"] = need;
  // Unknown memory is written as null, which keeps it apart from a measured 0.
  j["available"] = available ? base::Json(*available) : base::Json(nullptr);
  return j;
}

// Services the platform does not offer stay unset, and the queries below treat an unset service as
// an unknown value.
MemoryServices default_memory_services() {
  MemoryServices s;
#if defined(_WIN32)
  s.global_memory_status_ex = kernel32_memory_status;
#else
  s.sysconf = posix_sysconf;
#endif
#if defined(__linux__)
  s.free_memory = linux_mem_available;
#elif defined(__APPLE__)
  s.free_memory = darwin_mem_available;
#endif
  return s;
}

void set_memory_services_for_test(std::optional<MemoryServices> services) {
  std::lock_guard<std::mutex> lock(g_services_mu);
  g_test_services = std::move(services);
}

// The first line that starts with the key decides, and a malformed one gives nullopt without
// looking further. "MemAvailable: 2048 kB" gives 2048 * 1024 = 2,097,152 bytes. A number with no
// unit is taken as bytes, and any unit other than kB is refused.
std::optional<long long> parse_meminfo_available(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  for (const std::string& line : base::split_lf(meminfo)) {
    if (!base::starts_with(line, kKey)) continue;
    std::vector<std::string> words = base::split_ws(std::string_view(line).substr(kKey.size()));
    if (words.empty()) return std::nullopt;
    long long value = 0;
    const std::string& num = words[0];
    // Parsing must use up the whole word, so "12x" is refused rather than read as 12.
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), value);
    if (ec != std::errc() || end != num.data() + num.size() || value < 0) return std::nullopt;
    if (words.size() < 2) return value;
    if (words[1] != "kB") return std::nullopt;
    // Checked before multiplying, so a huge value is capped instead of overflowing.
    return value > kMax / 1024 ? kMax : value * 1024;
  }
  return std::nullopt;
}

// Returns 0 when the size cannot be found, including when a service throws. Otherwise it is page
// size times page count: 4096 * 4,194,304 gives 17,179,869,184 bytes, or 16 GiB.
long long system_ram_bytes() {
  try {
    const MemoryServices s = current_services();
    if (base::platform() == base::Platform::kWin32) {
      std::optional<MemStatus> rec = windows_memory_status(s);
      return rec ? clamp_u64(rec->ullTotalPhys) : 0;
    }
    if (!s.sysconf) return 0;
    const long long page = s.sysconf(SysconfName::kPageSize);
    const long long pages = s.sysconf(SysconfName::kPhysPages);
    if (page < 0 || pages < 0) return 0;
    long long total = 0;
    return __builtin_mul_overflow(page, pages, &total) ? kMax : total;
  } catch (...) {
    return 0;
  }
}

// Uses nullopt for unknown, unlike system_ram_bytes, because 0 free bytes is a meaningful answer
// that must make the gate refuse.
std::optional<long long> available_ram_bytes() {
  try {
    const MemoryServices s = current_services();
    if (base::platform() == base::Platform::kWin32) {
      std::optional<MemStatus> rec = windows_memory_status(s);
      if (!rec) return std::nullopt;
      return clamp_u64(rec->ullAvailPhys);
    }
    if (!s.free_memory) return std::nullopt;
    return s.free_memory();
  } catch (...) {
    return std::nullopt;
  }
}

std::map<std::string, double> memory_idle_spans(std::optional<long long> available) {
  const std::optional<long long> avail = available ? available : available_ram_bytes();
  // Memory is scarce strictly below twice the headroom. Exactly twice, or an unknown amount, keeps
  // the longer span.
  const bool scarce = avail && *avail < 2 * MEMORY_HEADROOM_BYTES;
  return {{"reader", scarce ? kReaderIdleScarceSec : kReaderIdleSec}};
}

MemoryGateVerdict memory_role_allowed(std::string_view role, std::optional<long long> gguf_bytes,
                                      std::optional<long long> available) {
  // Returns before anything is measured, so the verdict carries whatever the caller passed in,
  // possibly nothing, and a need of 0.
  if (role == kNeverGatedRole) return MemoryGateVerdict{true, "", 0, available};
  const std::optional<long long> avail = available ? available : available_ram_bytes();
  const long long model = gguf_bytes.value_or(0);
  const long long need = estimated_need(model);
  // Unknown memory or an unknown model size, given as nullopt or 0, allows the role, since there
  // is nothing to compare. Having exactly the needed amount is enough.
  if (!avail || model == 0 || *avail >= need) return MemoryGateVerdict{true, "", need, avail};
  // The figure is in units of 1024^3 bytes with one decimal, so a need of 1,610,612,736 bytes
  // prints as 1.5.
  std::string reason = fmt::format("{} skipped: needs ~{:.1f} GB free (model + headroom)", role,
                                   static_cast<double>(need) / kBytesPerGiB);
  return MemoryGateVerdict{false, std::move(reason), need, avail};
}

}  // namespace tamberlow::capability
