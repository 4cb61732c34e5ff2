// Small helpers the model pool's look-ups share: the free-memory gate as the
// pool asks it, file tests and the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::recall_daemon::pool {

// What the pool reads of the free-memory gate's verdict.
struct GateVerdict {
  bool allowed = true;
  std::string reason;
};

// capability's memory_role_allowed for `role` with the size of `gguf`. Any
// error, of the gate or of reading the size, allows with reason "".
GateVerdict ask_gate(std::string_view role, const std::string& gguf);


}  // namespace tamberlow::recall_daemon::pool
