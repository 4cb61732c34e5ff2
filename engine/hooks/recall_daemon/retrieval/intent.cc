// Query intent: the time window, current-or-historical state, causal
// question and named files of a query. Nothing in the daemon calls it; it
// tells a client what retrieval will make of a query.
#include "engine/hooks/recall_daemon/common/patterns.h"
#include "engine/hooks/recall_daemon/common/predicates.h"
#include "engine/hooks/recall_daemon/retrieval/retrieval.h"

namespace tamberlow::recall_daemon {

QueryIntent classify_query_intent(const std::string& query, const OptNow& now) {
  QueryIntent out;
  out.temporal = scoring::_parse_time_window(query, now);
  out.state = is_current_state_query(query) ? "current" : "historical";
  out.causal = kCausalQRe().contains(query);
  out.files = scoring::extract_file_refs(query);
  return out;
}

}  // namespace tamberlow::recall_daemon
