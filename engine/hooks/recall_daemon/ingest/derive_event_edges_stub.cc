/*
 * Ignores its argument, derives nothing and returns 0 for any input.
 */
#include "engine/hooks/recall_daemon/ingest/ingest.h"
namespace tamberlow::recall_daemon {
int Ingest::_derive_event_edges(const std::string&) { return 0; }
}
