// Idle unloading and eviction. The servers here are real child processes
// (sleepers): only their liveness and their killing matter.
#include "engine/hooks/recall_daemon/models/pool_test_support.h"

#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/testing/processes.h"

#include <csignal>
#include <functional>
#include <map>
#include <stdexcept>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace mr = model_runtime;

constexpr double kGiB = 1073741824.0;

// Plants real child processes straight into the pool's records and handles instead of going
// through a start, so each test sets the last use itself and then calls the unload or eviction
// under test directly.
class UnloadTest : public ModelPoolTest {
 protected:
  // Live servers of the roles a test needs, with their last uses (nullopt:
  // none recorded).
  mr::ServerProc live_record(ModelRole role, std::optional<double> last_use) {
    mr::ServerProc proc = sleeper();
    pool().slot(role).with([&](std::optional<ModelRecord>& r) {
      r.emplace();
      r->proc = WatchedProc::watch(proc);
      r->url = "http://127.0.0.1:1";
      r->last_use = last_use;
      // The two times are set so that a later check can see eviction clear them; their values play
      // no part in which server is chosen.
      r->hnext = 5.0;
      r->next = 6.0;
      r->gate_reason = "";
    });
    return proc;
  }
  // A nullopt last use is passed through as it is: unloading and eviction then both take the
  // current time in its place.
  mr::ServerProc live_reader(std::optional<double> last_use) {
    mr::ServerProc proc = sleeper();
    pool()._reader.with([&](auto& h) { h = mr::LlmServerHandle{proc, "http://127.0.0.1:3"}; });
    pool()._reader_last_use.with([&](auto& t) { t = last_use; });
    return proc;
  }
  mr::ServerProc live_extractor(double last_use) {
    mr::ServerProc proc = sleeper();
    pool()._extractor.with([&](auto& h) { h = mr::LlmServerHandle{proc, "http://127.0.0.1:4"}; });
    pool()._extractor_last_use = last_use;
    return proc;
  }
  // A killed process may take a moment to be seen as ended, so this polls for up to 10 s instead
  // of looking once.
  static bool ends(const mr::ServerProc& p) {
    return wait_until([&] { return p->poll().has_value(); }, 10.0);
  }
  static bool alive(const mr::ServerProc& p) { return !p->poll().has_value(); }
};

// Which server each requester evicts, by rank and then least recent use.
TEST_F(UnloadTest, EvictionPicksTheLeastRecentlyUsedLessImportantServer) {
  struct Case {
    const char* name;
    std::string requester;
    // For the reranker a negative number means a live server whose record has no last use, which
    // an absent value cannot say, since that means no server at all.
    std::optional<double> rerank, reader, extractor;  // last uses; absent: no server
    bool embed_live, reader_busy, extractor_held;
    const char* victim;  // nullptr: nothing evicted
  };
  // The smallest last use among the allowed candidates wins: with rerank 100, reader 50 and
  // extractor 70, embed evicts the reader. On a tie the stable sort keeps the order of collection,
  // embed and rerank records, then reader, then extractor, so rerank goes before a reader that is
  // also at 50. The row with -1 needs a test clock past 900, or the extractor would not be the
  // older one.
  const Case cases[] = {
      {"extractor evicts nothing", "extractor", 10.0, 20.0, 30.0, true, false, false, nullptr},
      {"reader evicts nothing", "reader", 10.0, std::nullopt, 30.0, true, false, false, nullptr},
      {"unknown requester evicts nothing", "speech", 10.0, 20.0, 30.0, true, false, false, nullptr},
      {"rerank never evicts embed", "rerank", std::nullopt, std::nullopt, std::nullopt, true, false, false, nullptr},
      {"embed: oldest of three", "embed", 100.0, 50.0, 70.0, true, false, false, "reader"},
      {"equal times keep candidate order", "embed", 50.0, 50.0, std::nullopt, false, false, false, "rerank"},
      {"record without last use counts as now", "embed", -1.0, std::nullopt, 900.0, false, false, false,
       "extractor"},
      {"busy reader is no candidate", "embed", 100.0, 50.0, std::nullopt, false, true, false, "rerank"},
      {"held extractor is no candidate", "embed", 100.0, std::nullopt, 10.0, false, false, true, "rerank"},
      {"rerank evicts extractor or reader", "rerank", std::nullopt, 80.0, 60.0, true, false, false, "extractor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pool_ = std::make_unique<ModelPool>();
    std::map<std::string, mr::ServerProc> procs;
    // Its last use of 1.0 is older than any other time in the table, so a choice that ignored
    // rank, or that the requester is embed itself, would take this server and fail the row.
    if (c.embed_live) procs["embed"] = live_record(ModelRole::kEmbed, 1.0);
    if (c.rerank) procs["rerank"] = live_record(ModelRole::kRerank, *c.rerank < 0 ? std::nullopt : c.rerank);
    if (c.reader) procs["reader"] = live_reader(c.reader);
    if (c.extractor) procs["extractor"] = live_extractor(*c.extractor);
    pool()._reader_busy = c.reader_busy ? 1 : 0;
    pool()._llm_inflight = c.extractor_held ? 1 : 0;

    StderrCapture err;
    const bool evicted = pool()._evict_idle_lru(c.requester);
    const std::string out = err.take();
    EXPECT_EQ(evicted, c.victim != nullptr);
    if (!c.victim) {
      EXPECT_EQ(out, "");
    } else {
      std::string expected = std::string("tamberlow-memory: evicting idle ") + c.victim + " to make room for " +
                             c.requester + "\n";
      // The extractor is stopped through _unload_extractor_if_idle, which logs a line of its own;
      // the other victims are killed inside the eviction, which logs nothing more.
      if (std::string(c.victim) == "extractor") expected += "tamberlow-memory: extractor unloaded (idle)\n";
      EXPECT_EQ(out, expected);
    }
    // Survivors are checked as well as the victim: one eviction stops at most one server, even
    // when several are candidates.
    for (const auto& [role, proc] : procs) {
      if (c.victim && role == c.victim) {
        EXPECT_TRUE(ends(proc)) << role;
      } else {
        EXPECT_TRUE(alive(proc)) << role;
      }
    }
  }
}

// The record outlives its server: eviction clears the process, the URL and both times, and leaves
// the last use and the gate reason as they were.
TEST_F(UnloadTest, EvictedRerankRecordLosesItsServerAndTimesOnly) {
  const mr::ServerProc proc = live_record(ModelRole::kRerank, 10.0);
  ASSERT_TRUE(pool()._evict_idle_lru("embed"));
  EXPECT_TRUE(ends(proc));
  const ModelRecord st = record(ModelRole::kRerank);
  // Eviction stores an empty RecordProc rather than resetting the field, so a field without a
  // value would not compare equal here.
  EXPECT_EQ(st.proc, RecordProc());
  EXPECT_EQ(st.url, "");
  EXPECT_FALSE(st.hnext.has_value());
  EXPECT_FALSE(st.next.has_value());
  EXPECT_EQ(st.last_use, 10.0);
  EXPECT_EQ(st.gate_reason, "");
}

// Eviction's true means that a victim was chosen, not that memory was freed. The extractor passes
// the first in-flight check, the hook then runs without the lock, and the second check under the
// lock finds the call and keeps the server.
TEST_F(UnloadTest, ExtractorEvictionCountsEvenWhenACallCameInMeanwhile) {
  const mr::ServerProc proc = live_extractor(10.0);
  // The reflection before the stop is where a call can slip in.
  pool().before_unforced_extractor_stop = [this] { pool()._llm_inflight = 1; };
  StderrCapture err;
  EXPECT_TRUE(pool()._evict_idle_lru("embed"));
  EXPECT_EQ(err.take(), "tamberlow-memory: evicting idle extractor to make room for embed\n");
  EXPECT_TRUE(pool()._extractor.snapshot().has_value());
  EXPECT_TRUE(alive(proc));
}

TEST_F(UnloadTest, ExtractorUnloadsAtExactlyItsIdleSpanAfterTheReflection) {
  const double t0 = clock_->now();
  const mr::ServerProc proc = live_extractor(t0);
  int reflections = 0;
  pool().before_unforced_extractor_stop = [&] { ++reflections; };
  StderrCapture err;
  // 119.9 is below the span of 120, so the unload returns at its first check, before the
  // reflection; at 120.0 the "less than" test no longer holds.
  clock_->set(t0 + 119.9);
  pool()._unload_extractor_if_idle(120);
  EXPECT_TRUE(pool()._extractor.snapshot().has_value());
  EXPECT_EQ(reflections, 0);
  clock_->set(t0 + 120.0);
  pool()._llm_inflight = 1;  // held: stays
  pool()._unload_extractor_if_idle(120);
  EXPECT_TRUE(pool()._extractor.snapshot().has_value());
  pool()._llm_inflight = 0;
  pool()._unload_extractor_if_idle(120);
  EXPECT_FALSE(pool()._extractor.snapshot().has_value());
  // The held call above returned before the hook too, so the single reflection belongs to the last
  // call.
  EXPECT_EQ(reflections, 1);
  EXPECT_TRUE(ends(proc));
  EXPECT_EQ(err.take(), "tamberlow-memory: extractor unloaded (idle)\n");
}

TEST_F(UnloadTest, FailingReflectionDoesNotStopTheUnload) {
  const mr::ServerProc proc = live_extractor(0.0);
  pool().before_unforced_extractor_stop = [] { throw std::runtime_error("reflection failed"); };
  StderrCapture err;
  pool()._unload_extractor_if_idle(120);
  EXPECT_TRUE(ends(proc));
  EXPECT_EQ(err.take(), "tamberlow-memory: extractor unloaded (idle)\n");
}

// A forced stop ignores both the call in flight and the last use, which is now. It takes the
// handle out under the lock, kills after releasing it, and returns before the hook and the log
// line.
TEST_F(UnloadTest, ForcedExtractorStopIsSilentAndSkipsTheReflection) {
  const mr::ServerProc proc = live_extractor(clock_->now());
  pool()._llm_inflight = 1;
  bool reflected = false;
  pool().before_unforced_extractor_stop = [&] { reflected = true; };
  StderrCapture err;
  pool()._unload_extractor_if_idle(0, /*force=*/true);
  EXPECT_FALSE(pool()._extractor.snapshot().has_value());
  EXPECT_TRUE(ends(proc));
  EXPECT_FALSE(reflected);
  EXPECT_EQ(err.take(), "");
}

TEST_F(UnloadTest, ReaderIdleSpanFollowsFreeMemory) {
  struct Case {
    const char* name;
    std::optional<long long> free_bytes;
    bool spans_fail;
    double span;
  };
  // The failing query has plenty of memory on purpose: its 300 s can then come from nothing but
  // the fixed span, since a query that worked would give 900.
  const Case cases[] = {
      {"scarce memory", static_cast<long long>(2.9 * kGiB), false, 120.0},
      {"unknown memory", std::nullopt, false, 900.0},
      {"plenty of memory", 64LL << 30, false, 900.0},
      {"span query failing", 64LL << 30, true, 300.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pool_ = std::make_unique<ModelPool>();
    set_free_memory(c.free_bytes);
    if (c.spans_fail) {
      pool().idle_spans_source = []() -> std::map<std::string, double> { throw std::runtime_error("unavailable"); };
    }
    const double t0 = clock_->now();
    const mr::ServerProc proc = live_reader(t0);
    StderrCapture err;
    // With a span of 120 the reader is 119.5 s idle here and stays; at 120 it goes.
    clock_->set(t0 + c.span - 0.5);
    pool()._unload_models_if_idle();
    EXPECT_TRUE(pool()._reader.snapshot().has_value());
    clock_->set(t0 + c.span);  // equal counts as idle
    pool()._unload_models_if_idle();
    EXPECT_FALSE(pool()._reader.snapshot().has_value());
    EXPECT_TRUE(ends(proc));
    EXPECT_EQ(err.take(), "tamberlow-memory: reader idle-unloaded (respawns on demand)\n");
  }
}

// _reader_busy counts completions rather than flagging one, so the end of the first must not free
// the server under the second. Both the idle unload and the eviction respect it.
TEST_F(UnloadTest, ReaderStaysWhileAnyCompletionRuns) {
  const double t0 = clock_->now();
  const mr::ServerProc proc = live_reader(t0);
  auto first = std::make_unique<ReaderCompletion>(pool());
  auto second = std::make_unique<ReaderCompletion>(pool());
  clock_->set(t0 + 5000.0);
  first.reset();  // the first ask ends; the second still answers
  pool()._unload_models_if_idle();
  EXPECT_FALSE(pool()._evict_idle_lru("embed"));
  EXPECT_TRUE(pool()._reader.snapshot().has_value());
  second.reset();
  // The end of a completion renews the last use. Were it still t0, the next look would find 5000 s
  // of idleness and stop a reader that had just answered.
  EXPECT_EQ(pool()._reader_last_use.snapshot(), t0 + 5000.0);
  pool()._unload_models_if_idle();  // just used: not idle yet
  EXPECT_TRUE(pool()._reader.snapshot().has_value());
  // 900 s is the longest span the free-memory cases above expect, so the reader is due whichever
  // of them applies.
  clock_->advance(900.0);
  pool()._unload_models_if_idle();
  EXPECT_FALSE(pool()._reader.snapshot().has_value());
  EXPECT_TRUE(ends(proc));
}

TEST_F(UnloadTest, ReaderWithoutLastUseOrThatExitedIsLeftAlone) {
  const mr::ServerProc proc = live_reader(std::nullopt);
  clock_->advance(1e6);
  pool()._unload_models_if_idle();  // no last use: counts as used now
  EXPECT_TRUE(pool()._reader.snapshot().has_value());
  ::kill(proc->pid(), SIGKILL);
  ASSERT_TRUE(ends(proc));
  // A last use this old would make the reader due, so what holds the unload back now is the check
  // that its process still runs.
  pool()._reader_last_use.with([](auto& t) { t = 0.0; });
  StderrCapture err;
  pool()._unload_models_if_idle();
  EXPECT_TRUE(pool()._reader.snapshot().has_value());  // exited by itself: kept
  EXPECT_EQ(err.take(), "");
}

// A server program that is a wrapper starting the server without exec:
// each way the pool frees a server (the extractor's idle unload, the
// reader's, an eviction) ends the server the wrapper started too.
TEST_F(UnloadTest, EveryUnloadEndsTheServerAWrapperStarted) {
  // The lines after the server call keep the shell alive as its parent, and "$@" hands on the
  // arguments, so the model path stands on both command lines and can be used to find the two
  // processes.
  const std::string wrapper = dir_.write(
      "wrapper", "#!/bin/sh\n\"" + tamberlow::testing::model_server_bin() + "\" \"$@\"\nstatus=$?\nexit $status\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  env_.set("TAMBERLOW_LLM_BIN", wrapper);
  const std::string extractor = dir_.write("extractor/model.gguf", "dim=8\n");
  const std::string reader = dir_.write("reader/model.gguf", "dim=8\n");
  const std::string rerank = dir_.write("rerank/model.gguf", "dim=8\n");
  env_.set("TAMBERLOW_EXTRACTOR_GGUF", extractor);
  env_.set("TAMBERLOW_READER_GGUF", reader);
  env_.set("TAMBERLOW_RERANK_GGUF", rerank);
  // With a span of 0 the reader is due as soon as it is not busy, without moving the clock.
  pool().idle_spans_source = [] { return std::map<std::string, double>{{"reader", 0.0}}; };
  struct Case {
    const char* name;
    const std::string& model;
    std::function<bool()> start;
    std::function<void()> free;
  } cases[] = {
      {"the extractor's idle unload", extractor, [&] { return pool()._extractor_url(true).has_value(); },
       [&] { pool()._unload_extractor_if_idle(0.0); }},
      {"the reader's idle unload", reader, [&] { return pool()._reader_url().has_value(); },
       [&] { pool()._unload_models_if_idle(); }},
      {"an eviction", rerank,
       [&] {
         // The returned URL is ignored: whether the server came up is read from the record after
         // wait_started().
         pool()._model_url(ModelRole::kRerank, "TAMBERLOW_RERANK_URL", "TAMBERLOW_RERANK_GGUF", {"--reranking"});
         wait_started();
         return record(ModelRole::kRerank).proc_running();
       },
       [&] { EXPECT_TRUE(pool()._evict_idle_lru("embed")); }},
  };
  StderrCapture err;
  // The order matters: the extractor and the reader are freed before the last case, which leaves
  // the reranker as the one server embed can evict.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.start());
    EXPECT_EQ(tamberlow::testing::pids_with_arg(c.model).size(), 2u);  // the wrapper and its server
    c.free();
    EXPECT_TRUE(tamberlow::testing::wait_no_process_with(c.model, 60.0));
  }
  (void)err.take();
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
