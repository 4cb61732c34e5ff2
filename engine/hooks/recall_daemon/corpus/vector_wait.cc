/*
 * Links each thread's live waits through outer_, so ranking code reads the innermost deadline and
 * reports to it without a parameter.
 */
#include "engine/hooks/recall_daemon/corpus/vector_wait.h"

namespace tamberlow::recall_daemon {

namespace {

thread_local ToolVectorWait* t_tool_wait = nullptr;

}  // namespace

ToolVectorWait::ToolVectorWait(std::chrono::steady_clock::time_point until) : until_(until), outer_(t_tool_wait) {
  t_tool_wait = this;
}

// Needs destruction on the constructing thread, innermost first.
ToolVectorWait::~ToolVectorWait() { t_tool_wait = outer_; }

void ToolVectorWait::note(RankedWithout r) {
  // Copied whole, so the fields describe one ranking; on a tie (3 of 10, then 3 of 50) the earlier
  // stays.
  if (r.without > without_.without) without_ = r;
}

std::optional<std::chrono::steady_clock::time_point> tool_vector_deadline() {
  if (t_tool_wait == nullptr) return std::nullopt;
  return t_tool_wait->until();
}

void note_ranked_without(const RankedWithout& r) {
  if (t_tool_wait != nullptr) t_tool_wait->note(r);
}

}  // namespace tamberlow::recall_daemon
