// Test build of the daemon program with short background periods, so the
// tests of the disabled watch, the parent-death watch, consolidation and the
// ledger's catch-up with live transcripts run through a real daemon process
// in well under a second per period.
//
// With TAMBERLOW_QUICK_DIE_AFTER_FOLLOW_READ set, it also ends itself by
// SIGKILL right after it first writes down that it has read part of a
// transcript: a test then has a daemon killed halfway through a catch-up,
// however fast or slow the machine reads the rest.
//
// TAMBERLOW_QUICK_CONN_TIMEOUT_SEC, when set, is the time a connection has
// to send its whole request (two seconds otherwise): a test that must first
// open many connections on a slow machine gives them the time it needs.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/recall_daemon/daemon/connection.h"
#include "engine/hooks/recall_daemon/daemon/follow_file.h"
#include "engine/hooks/recall_daemon/daemon/server.h"
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void die_after_follow_read(const std::string& path, bool renamed) {
  if (!renamed || !tamberlow::base::ends_with(path, "/" + std::string(tamberlow::recall_daemon::LEDGER_FOLLOW_FILE))) {
    return;
  }
  const std::optional<tamberlow::base::Json> doc =
      tamberlow::base::parse_json(tamberlow::base::read_file(path).value_or(""));
  if (!doc || !doc->is_object()) return;
  for (const auto& [transcript, entry] : doc->items()) {
    if (entry.is_object() && entry.value("read", 0LL) > 0) ::kill(::getpid(), SIGKILL);  // as a crash would end it
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("TAMBERLOW_QUICK_DIE_AFTER_FOLLOW_READ") != nullptr) {
    tamberlow::base::set_commit_seam_for_testing(die_after_follow_read);
  }
  if (const char* conn_timeout = std::getenv("TAMBERLOW_QUICK_CONN_TIMEOUT_SEC")) {
    tamberlow::recall_daemon::set_conn_timeout_for_test(std::strtod(conn_timeout, nullptr));
  }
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
