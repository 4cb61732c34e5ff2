// Making the missing vectors of a list of entries (VectorMaking).
//
// Their passage texts go to the embedder in calls of at most EMB_CHUNK
// texts, each sized by the pace the server has shown so far (EmbedPace), so
// calls grow within one making as the server shows its speed; as many
// calls are under way at once as the pace allows (the server's slots less
// one kept for prompts). The vectors are kept in their folders' embedding
// caches in list order, in groups at most KEEP_EVERY_SEC apart (on
// base::monotonic()) rather than one append, and its syncs, a call: an
// append is one unit, so a kill at any instant loses only vectors no append
// has committed yet, and leaves no torn record. After the missing ones, the
// cached vectors of another width than the new ones (of another model) are
// made again, in the folders the making may make (its HeldClaims), and so
// are those of `longer` among the others (made from a text cut shorter
// than the server now takes). A vector made from a text the embedder sent
// cut is kept with the tokens it was made from.
//
// A call whose answer has the wrong count is logged and its texts left
// out; one without an answer is logged and ends the making (the server
// stopped answering); a text the server answered on its own without a
// vector (refused, broken, no reply) is left out, and the making goes on,
// unless its server has shown that it gives no usable vector at all
// (model_runtime's embed_faults.h); such a text is asked again on its own
// at a later making.
//
// A making runs on the thread of the caller that needs its vectors, or
// beside a request on a thread of its own (VectorMakers): the request waits
// for it a while, then goes on with the vectors made by then. The daemon's
// stop lets it start no further call and joins its thread once the calls
// under way have ended and their vectors are kept.
#pragma once

#include "engine/hooks/_model_runtime/call_bounds.h"
#include "engine/hooks/recall_daemon/corpus/corpus_slots.h"
#include "engine/hooks/recall_daemon/corpus/vector_claims.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tamberlow::recall_daemon {

// Texts sent to the embedder in one call at most.
inline constexpr std::size_t EMB_CHUNK = 128;

// The longest the vectors made stay unkept while more are being made.
inline constexpr double KEEP_EVERY_SEC = 1.0;

// How long a request waits for the vectors a making beside it makes before
// it goes on with those made by then: within the 2 s the prompt hook waits,
// beside the query's call and the rerank. VECTOR_WAIT_VAR may lengthen it,
// to at most VECTOR_WAIT_CAP_SEC, for tests whose subject is not this wait
// on a machine so loaded that even a few vectors may take longer; anything
// but a finite number leaves it as it is.
inline constexpr double VECTOR_WAIT_SEC = 1.0;
inline constexpr double VECTOR_WAIT_CAP_SEC = 60.0;
inline constexpr const char* VECTOR_WAIT_VAR = "TAMBERLOW_TEST_VECTOR_WAIT_SEC";
double vector_wait_sec();

class VectorMaking {
 public:
  struct Plan {
    Embedder embedder;
    EmbedPace pace;
    std::string model;  // the caches' model (ModelPool::embed_identity)
    std::span<const Entry> entries;
    const EntryKeys* keys = nullptr;  // of `entries`
    // Owners of `entries` and `keys` when the making may outlive its caller.
    std::vector<std::shared_ptr<const void>> keep;
    std::vector<std::size_t> missing;  // list positions, in list order
    // List positions of cached vectors to make again (ascending), in the
    // folders the making may make.
    std::vector<std::size_t> longer;
    // Per list position, the width of its cached vector (0: none).
    std::vector<std::size_t> cached_width;
    std::unique_ptr<HeldClaims> claims;  // null: it makes every folder
  };

  // The vectors made: list positions (the missing ones in order, then the
  // cached ones of another width once the first new vector showed it, and
  // the longer ones) and the vector each got, when it got one.
  struct Made {
    std::vector<std::size_t> at;
    std::vector<std::optional<Embedding>> vecs;
    std::size_t width = 0;  // of the new vectors; 0 while none is made
  };

  struct Progress {
    std::string url;
    std::size_t made = 0;   // vectors made so far
    std::size_t total = 0;  // vectors it is to make (the known ones)
    double seconds = 0.0;   // since it began
  };

  explicit VectorMaking(Plan plan);
  VectorMaking(const VectorMaking&) = delete;
  VectorMaking& operator=(const VectorMaking&) = delete;

  // Makes the vectors on this thread (with up to pace.lanes() - 1 more).
  void run();
  // No call starts after this; run() returns once the calls under way end.
  void stop();
  // Waits until run() ended or `seconds` passed; true when it ended.
  bool wait(double seconds);
  // The vectors made so far: moved out once run() ended, else copied.
  Made made();
  Progress progress() const;

 private:
  struct Call {
    std::size_t from;
    std::size_t to;
  };
  void make(std::size_t from, std::size_t to);
  void end();
  void work(std::size_t to, bool lead);
  void add_helpers(std::size_t to);
  std::optional<Call> next_call(std::size_t to);
  void finish_call(const Call& call, std::optional<std::vector<Embedding>> got,
                   const std::vector<std::optional<long long>>& cut, const model_runtime::EmbedAnswer& answer);
  void keep_made(bool all);
  std::vector<std::size_t> again_after_missing();

  Plan plan_;
  const double begun_;  // base::monotonic()

  mutable std::mutex mu_;
  std::condition_variable ended_cv_;
  Made made_;
  // Per item of `made_`, the tokens of its text its vector was made from
  // when the embedder sent that text cut.
  std::vector<std::optional<long long>> cuts_;
  // The width of the first vector the missing ones got (0: none), once
  // they are made: the cached vectors of another width are made again.
  std::size_t again_width_ = 0;
  std::size_t next_ = 0;                 // the first item of `made_` no call took yet
  std::map<std::size_t, std::size_t> answered_;  // calls answered past `done_`: from -> to
  std::size_t done_ = 0;                 // every item before it answered
  std::size_t got_ = 0;                  // items that got a vector
  bool stopped_ = false;                 // stop(), or the server stopped answering
  bool ended_ = false;
  std::size_t workers_ = 0;              // threads taking calls now
  std::vector<std::thread> helpers_;

  std::mutex keep_mu_;  // appends go in list order
  std::size_t kept_ = 0;  // items handed to the caches (under keep_mu_ and mu_)
  double last_keep_;
};

// How long the daemon's stop waits for the makings beside requests to end
// the calls they have under way: an embedding call's own deadline.
inline constexpr double VECTOR_STOP_SEC = model_runtime::kEmbedCallSec;

// The makings under way beside requests, each on a thread of its own. Once
// a making ended, its thread lets go of it (what it made and holds goes
// with the request's hold, if that is still there) and calls the ended
// hook; until the hook returned it is still under way. The destructor
// stops them and waits for their threads.
class VectorMakers {
 public:
  VectorMakers() = default;
  ~VectorMakers();
  VectorMakers(const VectorMakers&) = delete;
  VectorMakers& operator=(const VectorMakers&) = delete;

  // Called on a making's own thread once it ended; set before the first
  // start().
  void on_ended(std::function<void()> hook) { ended_hook_ = std::move(hook); }
  // Runs `making` on a thread of its own; on this one when no thread can be
  // started, or at once ended when the makings are stopped (stop_all).
  void start(const std::shared_ptr<VectorMaking>& making);
  // The makings not ended yet (one letting go, its last progress). Both
  // calls join the threads of those that ended.
  std::vector<VectorMaking::Progress> under_way();
  // The makings under way take no further call and end with the calls
  // they have under way, keeping what those made; those started later take
  // none at all.
  void stop_all();
  // Waits up to `seconds` for each making to end and joins its thread;
  // true when every one ended. A thread still in a call then is let go:
  // for a process about to end.
  bool join_all(double seconds);

 private:
  struct Running {
    std::shared_ptr<VectorMaking> making;  // null once its thread let go of it
    VectorMaking::Progress last;           // its progress then
    std::shared_ptr<std::atomic<bool>> over;
    std::thread thread;
  };
  void reap_over();
  // The thread of `making`, which ended, lets go of it.
  void let_go(const VectorMaking* making);

  std::function<void()> ended_hook_;
  std::mutex mu_;
  std::vector<Running> running_;
  bool stopped_ = false;  // stop_all()
};

}  // namespace tamberlow::recall_daemon
