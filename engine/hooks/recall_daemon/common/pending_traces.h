// PendingTraces: what a request records that its own reply does not depend
// on (the uses and the injected-memory ring of a retrieval) may be written
// after the reply is sent, so the client waits less. A connection opens a
// PendingTraces around its request: a trace handed to after_reply() on that
// thread meanwhile is kept, and run() writes it once the reply is out.
// Without one (another thread, an in-process caller) the trace is written at
// once. Every request calls wait_for_traces() first: it waits until the
// traces of every request that kept one before it arrived are written, so a
// later request reads what it would read had each been written before its
// reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tamberlow::recall_daemon {

class PendingTraces {
 public:
  PendingTraces();
  ~PendingTraces();  // writes whatever run() did not
  PendingTraces(const PendingTraces&) = delete;
  PendingTraces& operator=(const PendingTraces&) = delete;
  // Writes the kept traces in the order kept (a failing one is logged and
  // skipped), then lets the requests waiting for them go.
  void run();

 private:
  friend void after_reply(std::function<void()> trace);
  std::vector<std::function<void()>> traces_;
  std::optional<std::uint64_t> ticket_;
  PendingTraces* outer_;
};

// Keeps `trace` for the PendingTraces of this thread, or runs it at once
// when there is none. A kept trace runs beneath the folder pins in force
// when it was kept (base::FolderPin): it writes in the folders its request
// read, and a folder below them found replaced since fails it, as it
// would have failed the request.
void after_reply(std::function<void()> trace);
// Returns once the traces kept by every request before this call are written.
void wait_for_traces();
// The callers inside wait_for_traces() now (tests wait for them).
std::size_t traces_waiters();

}  // namespace tamberlow::recall_daemon
