/*
 * Gives a power kind's name, with "memory" for anything but kBackfill.
 */
#include "engine/hooks/recall_daemon/common/engine_state.h"

namespace tamberlow::recall_daemon {

std::string_view power_kind_name(PowerKind kind) { return kind == PowerKind::kBackfill ? "backfill" : "memory"; }

}  // namespace tamberlow::recall_daemon
