// The session-history ops through the router in process: "sessions",
// "backfill" and "backfill_pause".
#include "engine/base/files.h"
#include "engine/base/time.h"
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/hooks/recall_daemon/daemon/router.h"
#include "engine/hooks/recall_daemon/test_support.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace hs = history_sweep;

// Ages are counted from the moment the record is built, so the recent and stale cases keep their
// distance from the current time whenever the test runs.
std::string ago(double seconds) { return base::iso_from_unix(base::now_unix() - seconds, false); }

class SessionsOpTest : public StoreTest {
 protected:
  // The mode file is removed before and after every test, so an "off" written by a case can't
  // switch capture off for another one.
  void SetUp() override {
    StoreTest::SetUp();
    base::remove_file(mode_file());
  }
  void TearDown() override {
    base::remove_file(mode_file());
    StoreTest::TearDown();
  }
  static std::string mode_file() { return data_root() + "/memory-extraction-mode"; }
  // These are the arguments op_sessions passes to scope_dir for a request with ws "w", so records
  // appended here land in the ledger the op reads.
  std::string channel() const { return entry_vault::scope_dir(root(), "w", "channel"); }
  // Only the size matters: coverage is counted in bytes, and the content is filler.
  std::string file_of(const std::string& rel, std::size_t size) const {
    const std::string p = root() + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    EXPECT_TRUE(base::atomic_write(p, std::string(size, 'x')));
    return p;
  }
  Json sessions() { return route(engine, Json{{"op", "sessions"}, {"ws", "w"}, {"root", root()}}); }
};

// The file holds 9000 bytes while the stored total says 7000. With capture on and a recent live
// stamp, the expected coverage runs to the file's end, 9000; with a stale stamp or capture off it
// stops at live_end, 7000; with no live_end either, it stays at the stored 4000. A deleted file
// keeps its recorded total of 8000. A record without live_from keeps its stored total of 1, and
// its covered bytes count only when they came from a backfill.
TEST_F(SessionsOpTest, CoverageIsRecomputedAgainstTheFileAndLiveCapture) {
  // Without a current memory the first request would empty the ledger, and every lookup below
  // would find nothing.
  add("a memory keeps the ledger");
  const std::string p = file_of("t/live.jsonl", 9000);
  struct Case {
    std::string name;
    Json rec;
    bool capture_off;
    std::int64_t covered;
    std::int64_t total;
  };
  const Json base_rec = {{"path", p}, {"covered_bytes", 4000}, {"live_from", 4000}, {"live_end", 7000},
                         {"total_bytes", 7000}, {"src", "live"}};
  // Overlays a case's keys on the base record. A null removes its key, so {"live_end", nullptr}
  // gives a record with no live_end at all; only a null live_from would be stored as null. The
  // loop walks extra while erasing from r, so the iterator stays valid.
  auto with = [&](Json extra) {
    Json r = base_rec;
    r.update(extra);
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (it->is_null() && it.key() != "live_from") r.erase(it.key());
    }
    return r;
  };
  const std::vector<Case> cases = {
      {"recent", with({{"live_at", ago(600)}}), false, 9000, 9000},
      {"stale", with({{"live_at", ago(3000)}}), false, 7000, 9000},
      {"capture off", with({{"live_at", ago(600)}}), true, 7000, 9000},
      {"stale without live_end", with({{"live_at", ago(3000)}, {"live_end", nullptr}}), false, 4000, 9000},
      {"recent by at", with({{"at", ago(300)}}), false, 9000, 9000},
      {"stored path form", with({{"live_at", ago(600)}, {"path", "./t/live.jsonl"}}), false, 9000, 9000},
      {"deleted file", with({{"live_at", ago(600)}, {"path", root() + "/gone.jsonl"}, {"total_bytes", 8000}}), false,
       8000, 8000},
      {"live without live_from", {{"path", p}, {"covered_bytes", 4000}, {"total_bytes", 1}, {"src", "live"}}, false, 0, 1},
      {"backfill without live_from", {{"path", p}, {"covered_bytes", 4000}, {"total_bytes", 1}, {"src", "backfill"}},
       false, 4000, 1},
      {"forced backfill past a live part", with({{"live_at", ago(600)}, {"covered_bytes", 9000}}), false, 9000, 9000},
  };
  // Each record is stored under its case name as the session, so one ledger holds all the cases
  // and a single reply can be searched by name.
  for (const Case& c : cases) {
    Json rec = c.rec;
    rec["session"] = c.name;
    hs::_ledger_append(channel(), rec);
  }
  for (int round = 0; round < 2; ++round) {  // nothing accumulates between requests
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The file is there for this one request only: it is removed right after the reply, before
      // the checks, so the next case sees capture on again.
      if (c.capture_off) {
        ASSERT_TRUE(base::atomic_write(mode_file(), "off"));
      }
      Json got = sessions()["sessions"][c.name];
      base::remove_file(mode_file());
      EXPECT_EQ(got["covered_bytes"], c.covered);
      EXPECT_EQ(got["total_bytes"], c.total);
      EXPECT_EQ(got["path"], c.rec["path"]);  // the stored text stays
    }
  }
  // A transcript rewritten shorter than its live start.
  const std::string shorter = file_of("t/short.jsonl", 3000);
  // The live stamp is recent, so coverage would reach the file's end, but that end is now 3000,
  // below both live_from and covered_bytes at 4000. The reply must never claim more than the file
  // holds.
  hs::_ledger_append(channel(), {{"session", "short"}, {"path", shorter}, {"covered_bytes", 4000},
                                 {"live_from", 4000}, {"live_end", 7000}, {"live_at", ago(60)}, {"src", "live"}});
  EXPECT_EQ(sessions()["sessions"]["short"]["covered_bytes"], 3000);

  Json reply = sessions();
  EXPECT_EQ(reply["job"]["running"], nullptr);
  EXPECT_TRUE(reply["job"].contains("rate_bps"));
}

TEST_F(SessionsOpTest, ALedgerWithoutMemoriesIsEmptiedOnce) {
  EXPECT_EQ(sessions()["sessions"], Json::object());  // no ledger: nothing read, nothing made
  // Asking for coverage must not create the ledger as a side effect.
  EXPECT_FALSE(base::file_exists(hs::_sessions_ledger_path(channel())));

  hs::_ledger_append(channel(), {{"session", "s1"}, {"covered_bytes", 10}, {"src", "backfill"}});
  EXPECT_EQ(sessions()["sessions"], Json::object());
  // The ledger is cut to zero bytes, not deleted, and the request after this one must read the
  // empty file as no sessions.
  EXPECT_EQ(base::file_size(hs::_sessions_ledger_path(channel())), 0);
  EXPECT_EQ(sessions()["sessions"], Json::object());

  // With a current memory the records stay.
  add("kept");
  hs::_ledger_append(channel(), {{"session", "s2"}, {"covered_bytes", 10}, {"src", "backfill"}});
  EXPECT_EQ(sessions()["sessions"]["s2"]["covered_bytes"], 10);
}

// "backfill" and "backfill_pause" in a temporary home with the two host
// transcript folders; the queue's attempts are recorded instead of run.
class BackfillOpTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Transcript paths are judged against the host folders below HOME, so HOME has to point here
    // before a request is routed.
    home_ = root() + "/home";
    env_.set("HOME", home_);
    env_.unset("TAMBERLOW_MEMORY_DISABLED");
    env_.unset("TAMBERLOW_EXTRACTOR_GGUF");
    env_.unset("TAMBERLOW_LLM_BIN");
    env_.set("TAMBERLOW_LLM_URL", "http://127.0.0.1:9");
    // The attempt runs for the queue's worker while the test thread reads jobs_, hence the lock.
    // Answering ok lets each job finish at once.
    engine.for_tests().backfill._run_attempt = [this](const Json& job, const BackfillProgress&) {
      std::lock_guard<std::mutex> hold(mu_);
      jobs_.push_back(job);
      return Json({{"ok", true}});
    };
  }
  std::string put(const std::string& rel) const {
    const std::string p = home_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    EXPECT_TRUE(base::atomic_write(p, "{}\n"));
    return p;
  }
  // Keys in extra replace or join the default ones; an empty object sends a request with no path
  // key.
  Json backfill(Json extra) {
    Json req = {{"op", "backfill"}, {"ws", "w"}, {"root", root()}};
    req.update(extra);
    return route(engine, req);
  }
  // The jobs run so far, once the worker is idle.
  std::vector<Json> ran() {
    // Waits at most 2000 rounds of 2 ms, about four seconds, then returns whatever was recorded.
    // The queue's mutex is released before each sleep, so the worker can take it to finish.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard<EngineLock> hold(engine.for_tests().backfill._backfill_mutex);
        if (!engine.for_tests().backfill._backfill_thread) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard<std::mutex> hold(mu_);
    return jobs_;
  }

  std::string home_;
  tamberlow::testing::EnvGuard env_;
  std::mutex mu_;
  std::vector<Json> jobs_;
};

TEST_F(BackfillOpTest, OnlyTranscriptsBelowTheHostFoldersAreAccepted) {
  const std::string claude = put(".claude/projects/p/abc.jsonl");
  const std::string codex = put(".codex/sessions/2025/09/30/rollout-x.jsonl");
  const std::string outside = put("elsewhere/out.jsonl");
  put("top.jsonl");
  put(".claude/projects/p/upper.JSONL");
  put(".claude/projects/p/abc.jsonl.bak");
  put(".claude/projects/p/a.b.jsonl");
  // The two links point opposite ways: one lies in a host folder and leads out, the other lies
  // outside and leads in. The first is refused and the second accepted, because the resolved
  // target decides, not where the link lies.
  ASSERT_EQ(::symlink(outside.c_str(), (home_ + "/.codex/sessions/link-out.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink(claude.c_str(), (home_ + "/link-in.jsonl").c_str()), 0);

  struct Case {
    Json path;  // null: no key
    std::string session;  // "" refused
  };
  // The session expected is the resolved file's name without its last extension: a.b.jsonl gives
  // "a.b", and link-in.jsonl gives "abc" from its target. The extension must match in case, and
  // the file must exist.
  const std::vector<Case> cases = {
      {nullptr, ""},
      {"", ""},
      {home_ + "/.claude/projects", ""},
      {home_ + "/top.jsonl", ""},
      {claude, "abc"},
      {home_ + "/.codex/sessions/link-out.jsonl", ""},
      {home_ + "/link-in.jsonl", "abc"},
      {home_ + "/.claude/projects/p/upper.JSONL", ""},
      {home_ + "/.claude/projects/p/abc.jsonl.bak", ""},
      {home_ + "/.claude/projects/p/../p/./a.b.jsonl", "a.b"},
      {home_ + "/.claude/projects/p/missing.jsonl", ""},
      {codex, "rollout-x"},
  };
  std::vector<std::string> want_sessions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.dump());
    Json reply = c.path.is_null() ? backfill(Json::object()) : backfill({{"path", c.path}});
    if (c.session.empty()) {
      EXPECT_EQ(reply, Json({{"error", "invalid transcript path"}}));
      continue;
    }
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_TRUE(reply["job"].contains("queue"));
    // A session already done is queued again: each request is its own job.
    ran();
    want_sessions.push_back(c.session);
  }
  std::vector<std::string> got;
  for (const Json& j : ran()) got.push_back(j["session_id"]);
  // Jobs must come out in request order, "abc", "abc", "a.b", "rollout-x", which is why jobs[1]
  // below is the one sent through the link.
  EXPECT_EQ(got, want_sessions);
  std::vector<Json> jobs = ran();
  EXPECT_EQ(jobs[1]["path"], std::filesystem::canonical(claude).string());  // the link's resolved path
  EXPECT_EQ(jobs[0]["ws"], "w");
  EXPECT_EQ(jobs[0]["root"], root());
}

TEST_F(BackfillOpTest, TheCaptureModelAndFreeMemoryAreCheckedAndForceIsTruthy) {
  const std::string t = put(".claude/projects/p/s.jsonl");
  // With the server's URL gone, capture depends on the model file, so its absence and its size can
  // be tested.
  env_.unset("TAMBERLOW_LLM_URL");
  env_.set("TAMBERLOW_EXTRACTOR_GGUF", root() + "/missing.gguf");
  const Json no_model = {{"error", "capture-unavailable"}, {"reason", "the capture model isn't installed"}};
  EXPECT_EQ(backfill({{"path", t}}), no_model);
  env_.set("TAMBERLOW_LLM_BIN", "/bin/true");
  EXPECT_EQ(backfill({{"path", t}}), no_model);

  // A model file far larger than any free memory (sparse: no disk used).
  const std::string huge = root() + "/huge.gguf";
  { std::ofstream create(huge); }
  // 1 << 40 bytes is 1 TiB, all of it a hole in the file.
  std::filesystem::resize_file(huge, 1ull << 40);
  env_.set("TAMBERLOW_EXTRACTOR_GGUF", huge);
  Json gated = backfill({{"path", t}});
  EXPECT_EQ(gated["error"], "capture-unavailable");
  EXPECT_THAT(gated["reason"].get<std::string>(),
              ::testing::MatchesRegex("extractor skipped: needs ~[0-9]+\\.[0-9] GB free \\(model \\+ headroom\\)"));
  // op_backfill asks for the refusal before it queues, so none of the refused requests may leave a
  // job behind.
  EXPECT_TRUE(ran().empty());

  // A running extractor server is enough; without a model file the gate is
  // skipped.
  env_.set("TAMBERLOW_LLM_URL", "http://127.0.0.1:9");
  env_.unset("TAMBERLOW_EXTRACTOR_GGUF");
  const std::vector<std::pair<Json, bool>> forces = {
      {true, true}, {1, true}, {" True", true}, {"false", false}, {false, false}, {0, false}, {nullptr, false}};
  // A force that can't be read as a flag throws instead of counting as false. op_backfill reads it
  // first, so nothing is queued, and the job count below would show it if something were.
  for (const Json& bad : {Json("no"), Json(""), Json::array({0}), Json(2)}) {
    EXPECT_THROW(backfill({{"path", t}, {"force", bad}, {"session", "f"}}), std::invalid_argument) << bad;
  }
  for (const auto& [value, want] : forces) {
    ASSERT_EQ(backfill({{"path", t}, {"force", value}, {"session", "f"}})["ok"], true);
    ran();  // one job at a time: a second job of a waiting session would not be queued
  }
  ASSERT_EQ(backfill({{"path", t}, {"session", 42}})["ok"], true);  // no force key; a session in text form
  std::vector<Json> jobs = ran();
  // Seven readable force values and the request without one make eight jobs.
  ASSERT_EQ(jobs.size(), forces.size() + 1);
  for (std::size_t i = 0; i < forces.size(); ++i) EXPECT_EQ(jobs[i]["force"], forces[i].second) << forces[i].first;
  EXPECT_EQ(jobs.back()["force"], false);
  EXPECT_EQ(jobs.back()["session_id"], "42");
}

TEST_F(BackfillOpTest, PauseAnswersWithTheStatusAndWorksWhileTheMemoryIsOff) {
  // Pausing needs neither ws nor root, since the op reads only the session, and an idle queue
  // still answers ok.
  Json reply = route(engine, Json{{"op", "backfill_pause"}});
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["job"]["queue"], Json::array());
  // Naming a session that isn't running must not leave a stop mark that could catch a later job.
  EXPECT_EQ(route(engine, Json{{"op", "backfill_pause"}, {"session", "nobody"}})["job"]["stop_sid"], nullptr);

  env_.set("TAMBERLOW_MEMORY_DISABLED", "1");
  const std::string t = put(".claude/projects/p/s.jsonl");
  // The path is valid, and this error is none of op_backfill's own, so the request is turned away
  // before the op runs. Pause and sessions must still answer in the same state.
  EXPECT_EQ(backfill({{"path", t}})["error"], "memory-disabled");
  EXPECT_EQ(route(engine, Json{{"op", "backfill_pause"}, {"session", "s"}})["ok"], true);
  EXPECT_EQ(route(engine, Json{{"op", "sessions"}, {"root", root()}})["sessions"], Json::object());
  EXPECT_TRUE(ran().empty());
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
