// Which calls to one model server go first, and how much bulk work one call
// carries. A server serves one request per slot and queues the others, so a
// prompt's call sent while a long bulk call holds the only slot waits for
// it to end. Here a call made for a prompt (a query's embedding, a rerank)
// is sent at once, while a call of bulk embedding (the vectors of many
// memories) first waits for the prompts' calls under way at that server
// when it asked (not for those sent after: prompts that keep coming never
// hold bulk work for good), keeps a slot free for prompts where the server
// has more than one, and is sized to take about kBulkCallSec there, by the
// speed the server has shown: a prompt's call waits behind at most one such
// call.
//
// Kept per base URL, shared by every thread of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>
#include <optional>
#include <string>

namespace tamberlow::model_runtime {

// The time one bulk call is sized to take at its server.
inline constexpr double kBulkCallSec = 1.0;

// A prompt's call at `url`, from construction to destruction: bulk calls
// wait to start meanwhile.
class PromptCall {
 public:
  explicit PromptCall(std::string url);
  ~PromptCall();
  PromptCall(const PromptCall&) = delete;
  PromptCall& operator=(const PromptCall&) = delete;

 private:
  std::string url_;
  std::uint64_t id_;
};

// One bulk call at `url`: the constructor waits until the prompts' calls
// under way there when it was called have ended and fewer bulk calls than
// the server's slots less one (at least one) are under way, or until this
// thread's request deadline (call_bounds.h) has passed; the destructor lets
// the next one go.
class BulkCall {
 public:
  explicit BulkCall(std::string url);
  ~BulkCall();
  BulkCall(const BulkCall&) = delete;
  BulkCall& operator=(const BulkCall&) = delete;

 private:
  std::string url_;
  std::uint64_t id_ = 0;
};

// The embedding calls this thread makes while one lives are bulk work, as
// a call of more than one text is: a making of memories' vectors whose
// texts are long enough that each call carries only one is still sized by
// the server's pace and waits behind prompts, instead of going as a
// prompt's call that never shows the pace (so its calls never grew).
class BulkWork {
 public:
  BulkWork();
  ~BulkWork();
  BulkWork(const BulkWork&) = delete;
  BulkWork& operator=(const BulkWork&) = delete;

 private:
  bool outer_;
};
// Whether a BulkWork of this thread lives.
bool in_bulk_work();

// A call at a server that has not answered yet: what a daemon that does
// not answer a prompt in time is waiting for, when it is a model server.
struct CallUnderWay {
  std::string url;
  bool bulk = false;
  double seconds = 0.0;  // since it was sent
};

// Every call of this process under way at a server now, the oldest first.
std::vector<CallUnderWay> calls_under_way();

// The bytes of text one bulk call to `url` should carry now: what the
// server has taken in about kBulkCallSec, a small first call while it has
// shown nothing.
std::size_t bulk_call_bytes(const std::string& url);

// How many bulk calls to `url` may be under way at once: the server's
// slots less one kept for prompts, at least one (one while its slots are
// not known).
std::size_t bulk_lanes(const std::string& url);

// A bulk call of `bytes` bytes of text took `seconds` at `url` (answered),
// or ran into its time-out after `seconds`, counted from when its turn
// came: the next ones are sized by it.
void note_bulk_call(const std::string& url, std::size_t bytes, double seconds, bool timed_out);

// The server's slots, when known (server_sizes), so that bulk work leaves
// one free.
void note_slots(const std::string& url, long long slots);

}  // namespace tamberlow::model_runtime
