#include "engine/base/platform.h"

#include <atomic>

namespace tamberlow::base {

namespace {

constexpr Platform kBuiltFor =
#if defined(_WIN32)
    Platform::kWin32;
#elif defined(__APPLE__)
    Platform::kDarwin;
#else
    Platform::kLinux;
#endif

// -1: no override. Read on many threads, so it is atomic.
std::atomic<int> g_override{-1};

}  // namespace

Platform platform() {
  const int o = g_override.load(std::memory_order_relaxed);
  return o < 0 ? kBuiltFor : static_cast<Platform>(o);
}

void set_platform_for_test(std::optional<Platform> p) {
  g_override.store(p ? static_cast<int>(*p) : -1, std::memory_order_relaxed);
}

}  // namespace tamberlow::base
