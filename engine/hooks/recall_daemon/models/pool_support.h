// Small helpers the model pool's look-ups share: the free-memory gate as the
// pool asks it, file tests and the environment.
#pragma once

#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"
#include "engine/hooks/recall_daemon/models/pool_constants.h"

#include <algorithm>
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

// Seconds to the next health check of a server named by URL after a check
// that found `health` (not kUnknown); `failures`: the checks in a row, this
// one included, that got no answer.
inline double env_recheck_sec(model_runtime::Health health, int failures) {
  switch (health) {
    case model_runtime::Health::kHealthy:
      return kEnvHealthyRecheckSec;
    case model_runtime::Health::kLoading:
      return kEnvLoadingRecheckSec;
    default:
      break;
  }
  double wait = kEnvFirstFailedRecheckSec;
  for (int i = 1; i < failures && wait < kEnvFailedRecheckSec; ++i) wait *= 2.0;
  return std::min(wait, kEnvFailedRecheckSec);
}

// The files a start of `program` with `model` runs, as they stand now.
StartFiles start_files(const std::string& program, const std::string& model);

}  // namespace tamberlow::recall_daemon::pool
