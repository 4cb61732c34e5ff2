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
//
// TAMBERLOW_QUICK_EXTRACT_SEC, when set, is the time one window of an
// "extract" waits on the extractor (two minutes otherwise): a test of a
// trickling extractor gets its answer in seconds.
//
// TAMBERLOW_QUICK_HOLD holds one step of the requests until the test lets
// it go, one byte written to the named pipe TAMBERLOW_QUICK_HOLD_FIFO for
// each time it was held, so a test orders what a race would leave to
// chance. "traces <folder>" holds the writing of each request's traces in
// the memory folder <folder>, "after <folder>" the work after them; "blocks"
// holds each reply that carries a block; "load <folder>" holds each whole
// read of the entries of the memory folder <folder>. The log says "quick:
// holding ..." each time, and "quick: a request waits for traces" when one
// does.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/log.h"
#include "engine/base/path_identity.h"
#include "engine/base/text.h"
#include "engine/hooks/recall_daemon/common/pending_traces.h"
#include "engine/hooks/recall_daemon/corpus/entries_read_seam.h"
#include "engine/hooks/recall_daemon/daemon/connection.h"
#include "engine/hooks/recall_daemon/daemon/follow_file.h"
#include "engine/hooks/recall_daemon/daemon/server.h"
#include "engine/hooks/recall_daemon/extract/extract.h"
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <unistd.h>

namespace {

namespace rd = tamberlow::recall_daemon;

// Logs that `what` is held, then waits for the test's byte on `fifo`.
void hold(const std::string& fifo, const std::string& what) {
  // Opened for writing too, so that it never blocks and never reads an end.
  static const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  tamberlow::base::log_line("quick: holding " + what);
  char byte = 0;
  while (fd >= 0 && ::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

void install_hold(const std::string& fifo, const std::string& spec) {
  if (spec == "blocks") {
    rd::set_reply_seam_for_test([fifo](const std::string& line) {
      // A retrieval's reply, its answer while the models are offline too.
      if (line.find("\"block\": ") != std::string::npos) hold(fifo, "a block");
    });
    return;
  }
  const std::size_t space = spec.find(' ');
  const std::string step = spec.substr(0, space);
  const std::string folder = space == std::string::npos ? std::string() : spec.substr(space + 1);
  if (step == "load") {
    rd::set_entries_read_seam_for_testing([fifo, folder](const std::string& dir) {
      if (tamberlow::base::folder_key(dir) == tamberlow::base::folder_key(folder)) hold(fifo, "the load of " + dir);
    });
    return;
  }
  rd::set_trace_seam_for_testing([fifo, step, folder](rd::TraceStep at, const rd::FolderKeys& folders) {
    if (at == rd::TraceStep::kWait) return tamberlow::base::log_line("quick: a request waits for traces");
    if ((at == rd::TraceStep::kWrite ? "traces" : "after") != step) return;
    if (std::find(folders.begin(), folders.end(), tamberlow::base::folder_key(folder)) == folders.end()) return;
    hold(fifo, step == "traces" ? "the traces" : "the work after the traces");
  });
}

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
  if (const char* extract_sec = std::getenv("TAMBERLOW_QUICK_EXTRACT_SEC")) {
    tamberlow::recall_daemon::set_extract_window_sec_for_test(std::strtod(extract_sec, nullptr));
  }
  if (const char* spec = std::getenv("TAMBERLOW_QUICK_HOLD")) {
    const char* fifo = std::getenv("TAMBERLOW_QUICK_HOLD_FIFO");
    install_hold(fifo != nullptr ? fifo : "", spec);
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
