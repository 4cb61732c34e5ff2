// PendingTraces: what a request records that its own reply does not depend
// on (the uses, the co-use row and the injected-memory ring of a block it
// shows) is written once that reply has reached its client, and only then:
// a block the client never took (it had gone, the write failed) counts no
// use.
//
// A connection opens a PendingTraces around its request. A trace handed to
// after_reply() on that thread meanwhile is kept, with the folders it
// writes in, and run() writes it once the reply is out, or drop() lets it
// go unwritten when the reply did not get there. Without a PendingTraces
// (another thread, an in-process caller) a trace is written at once.
//
// A request calls wait_for_traces() with the folders it reads before it
// reads them: it returns once every trace that a request kept in one of
// those folders before this one arrived is written or dropped, so the
// request reads what it would read had each been written before its
// reply. Traces kept in other folders (another project's) never hold it,
// and neither do its own. Folders are named by what they are, their device
// and inode (base::folder_key), never by a path text.
//
// What follows a trace and no reply needs (caches taking in what it wrote)
// is handed to after_traces(): no request waits for it, and finish() runs
// it once the traces are written and the connection is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamberlow::recall_daemon {

// Folders by base::folder_key.
using FolderKeys = std::vector<std::string>;

class PendingTraces {
 public:
  PendingTraces();
  ~PendingTraces();  // drops what neither run() nor drop() took
  PendingTraces(const PendingTraces&) = delete;
  PendingTraces& operator=(const PendingTraces&) = delete;
  // For a reply that reached its client: writes the kept traces in the
  // order kept (a failing one is logged and skipped), then lets the
  // requests waiting for them go.
  void run();
  // For a reply that did not: lets the kept traces and the work after them
  // go unwritten, and the requests waiting for them go on.
  void drop();
  // Runs the work after_traces() kept, when run() wrote the traces. Called
  // once nothing waits for this request any more: its reply is out, its
  // connection closed, and the daemon's stop no longer counts it.
  void finish();

 private:
  void let_waiters_go();

  friend void after_reply(FolderKeys folders, std::function<void()> trace);
  friend void after_traces(std::string key, std::function<void()> work);
  friend void after_request(std::string key, std::function<void()> work);
  friend void wait_for_traces(const FolderKeys* folders);
  struct After {
    std::string key;
    std::function<void()> work;
    bool whatever_reply = false;  // kept by after_request()
  };
  std::vector<std::function<void()>> traces_;
  std::vector<After> after_;
  FolderKeys folders_;  // what traces_ write in
  std::optional<std::uint64_t> ticket_;
  bool written_ = false;
  PendingTraces* outer_;
};

// Keeps `trace`, which writes in `folders`, for the PendingTraces of this
// thread, or runs it at once when there is none. A kept trace runs beneath
// the folder pins in force when it was kept (base::FolderPin): it writes
// in the folders its request read, and a folder below them found replaced
// since fails it, as it would have failed the request.
void after_reply(FolderKeys folders, std::function<void()> trace);

// Keeps `work` to run after this request's traces are written (beneath the
// same pins), or runs it at once when the thread has no PendingTraces. No
// request waits for it. The work of one `key` runs on one thread at a
// time: given while that key's work runs elsewhere, it is not run beside
// it; the running one runs its own once more when it is done, so what was
// written in between is taken in all the same.
void after_traces(std::string key, std::function<void()> work);

// Keeps `work` as after_traces() does, but to run whether or not the reply
// reached its client: work that the request's reading found due and that
// none of its traces caused (files to make compact, say), which a client
// that gave up waiting must not put off.
void after_request(std::string key, std::function<void()> work);

// Returns once the traces that requests kept before this call in any of
// `folders` (in any folder at all for null) are written or dropped; the
// calling thread's own are not waited for.
void wait_for_traces(const FolderKeys* folders);

// The callers inside wait_for_traces() now (tests wait for them).
std::size_t traces_waiters();

// Test seam: called on the request's thread before its kept traces are
// written (kWrite) and before the work after them runs (kAfter), with the
// folders the traces write in, and when a request begins to wait for
// traces (kWait), with the folders it reads (empty for any). Null removes
// it.
enum class TraceStep { kWrite, kAfter, kWait };
using TraceSeam = std::function<void(TraceStep step, const FolderKeys& folders)>;
void set_trace_seam_for_testing(TraceSeam seam);

}  // namespace tamberlow::recall_daemon
