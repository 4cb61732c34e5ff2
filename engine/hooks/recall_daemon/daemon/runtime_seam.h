// SEAM, until the model runtime (_model_runtime, capability) lands: the four
// names the daemon shell uses from it, under their own namespaces, so that
// wiring the real ones is an include swap. Nothing is spawned before then, so
// there is nothing to kill, and free memory is "cannot tell".
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::model_runtime {

class CancelEvent {
 public:
  void set() { flag_.store(true); }
  bool is_set() const { return flag_.load(); }

 private:
  std::atomic<bool> flag_{false};
};

inline void kill_spawned_llms() {}

}  // namespace tamberlow::model_runtime

namespace tamberlow::capability {

struct MemoryGateVerdict {
  bool allowed = true;
  std::string reason;
};

inline std::optional<long long> available_ram_bytes() { return std::nullopt; }
inline MemoryGateVerdict memory_role_allowed(std::string_view, std::optional<long long>) { return {}; }

}  // namespace tamberlow::capability
