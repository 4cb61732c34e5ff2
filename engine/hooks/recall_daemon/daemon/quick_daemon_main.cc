// Test build of the daemon program with short background periods, so the
// tests of the disabled watch, the parent-death watch, consolidation and the
// ledger's catch-up with live transcripts run through a real daemon process
// in well under a second per period.
#include "engine/hooks/recall_daemon/daemon/server.h"

int main(int argc, char** argv) {
  tamberlow::recall_daemon::ServerTimings quick;
  quick.disabled_watch_sec = 0.5;
  quick.warm_retry_sec = 0.2;
  quick.warm_recheck_sec = 0.5;
  quick.consolidate_sec = 0.3;
  quick.ledger_follow_sec = 0.3;
  quick.idle_unload_sec = 0.2;
  quick.parent_watch_sec = 0.2;
  tamberlow::recall_daemon::daemon_main(argc, argv, quick);
}
