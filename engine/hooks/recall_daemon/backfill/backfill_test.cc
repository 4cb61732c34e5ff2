// The backfill of one session against the stand-in extractor, and the queue's
// worker on a clock the tests move.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/recall_daemon/backfill/backfill.h"
#include "engine/hooks/recall_daemon/ingest_test_support.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace hs = history_sweep;
namespace lines = event_journal::test_lines;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Renders one JSON value as a complete transcript line. The trailing line feed counts: the walk
// stops before a last line that has not been ended by one.
std::string jl(const Json& v) { return base::dump_compact(v) + "\n"; }

// A user or assistant message of `chars` characters that names `marker`.
std::string message(const std::string& role, const std::string& marker, std::size_t chars,
                    const std::string& ts = "2025-06-01T10:00:00Z") {
  // Pads to exactly `chars` characters when the marker and its space fit: "alpha" with 3000 gives
  // 5 + 1 + 2994. A smaller `chars` still yields the marker and the space, so the text is then
  // longer than asked.
  std::string text = marker + " " + std::string(chars > marker.size() + 1 ? chars - marker.size() - 1 : 0, 'w');
  return jl({{"type", role}, {"timestamp", ts}, {"message", {{"role", role}, {"content", text}}}});
}

struct Progress {
  std::int64_t done;
  std::int64_t total;
  // Empty on the opening call, which comes before any chunk; the calls after a chunk carry the
  // session's running text count.
  std::optional<std::int64_t> text;
};

// Built by plain concatenation, so `text` must hold no quote or backslash that JSON would need
// escaped.
std::string fact(const std::string& text) { return "[{\"text\": \"" + text + "\", \"type\": \"semantic\"}]"; }

// Calls backfill_session on the test's own thread, without the queue's worker, so the result, the
// ledger records and the entries can be checked as soon as the call returns. Each marker word
// leads to one known fact, so the number of current entries tells which chunks were extracted.
class BackfillSessionTest : public ExtractorIngestTest {
 protected:
  void SetUp() override {
    ExtractorIngestTest::SetUp();
    env_.set("TAMBERLOW_MEMORY_MODELS", root() + "/no-models");
    // The last rule answers with an empty list; it is there for text that names none of the three
    // markers.
    Extractor::script(Json::array({{{"match", "alpha"}, {"reply", fact("The alpha service listens on port 7001.")}},
                                   {{"match", "beta"}, {"reply", fact("The beta job runs nightly at 02:00.")}},
                                   {{"match", "gamma"}, {"reply", fact("The gamma cache lives in /var/gamma.")}},
                                   {{"match", "TRANSCRIPT:"}, {"reply", "[]"}}}));
  }

  // Ten messages of 3000 characters: chunks of four (alpha, beta), then two
  // (gamma) at the end; a tool call in the first chunk.
  std::string three_chunks() const {
    // This line supplies the model name that the entries' provenance must show. Its content is
    // empty, so it adds nothing to the text count of the first chunk.
    std::string t = jl({{"type", "assistant"},
                        {"message", {{"role", "assistant"}, {"model", "claude-test-9"}, {"content", Json::array()}}}});
    // Roles alternate from "user", giving two messages of each role; the expected text_bytes of
    // the first record depends on that split.
    for (int i = 0; i < 4; ++i) t += message(i % 2 ? "assistant" : "user", "alpha", 3000, "2025-06-01T10:00:0" + std::to_string(i) + "Z");
    t += lines::call("toolu_1", "Bash", {{"command", "make test"}}) + lines::result("toolu_1");
    for (int i = 0; i < 4; ++i) t += message("user", "beta", 3000);
    for (int i = 0; i < 2; ++i) t += message("assistant", "gamma", 3000);
    return t;
  }

  // `seen` is captured as a pointer and filled during the call. Without it no callback is set,
  // which backfill_session allows.
  Json run(const std::string& path, const std::string& sid, bool ignore_live = false,
           std::vector<Progress>* seen = nullptr) {
    BackfillSessionOptions o;
    o.ignore_live = ignore_live;
    if (seen != nullptr) {
      o.progress_cb = [seen](std::int64_t d, std::int64_t t, std::optional<std::int64_t> x) {
        seen->push_back({d, t, x});
      };
    }
    return eng_->for_tests().backfill.backfill_session("ws1", root(), path, sid, o);
  }
  // Reads each appended line rather than the latest record per session, so its size tells how many
  // times the ledger was written.
  std::vector<Json> records() const { return tamberlow::testing::read_json_lines(hs::_sessions_ledger_path(mem_dir())); }
  // Writes below root(), which is why the ledger stores such a path as "./t/<name>". A second call
  // with the same name replaces the file.
  std::string transcript(const std::string& name, const std::string& text) const {
    const std::string p = root() + "/t/" + name;
    EXPECT_TRUE(base::make_dirs(root() + "/t"));
    EXPECT_TRUE(base::atomic_write(p, text));
    return p;
  }
};

// Follows one full run through its result, entries, events, ledger records and progress calls,
// then repeats it on the unchanged file to show that the covered offset ends the second run before
// the walk.
TEST_F(BackfillSessionTest, WalksTheTranscriptInChunksAndASecondRunDoesNothing) {
  const std::string text = three_chunks();
  const std::string p = transcript("0123456789abcdef.jsonl", text);
  const std::int64_t size = static_cast<std::int64_t>(text.size());
  std::vector<Progress> seen;
  Json r = run(p, "0123456789abcdef", false, &seen);

  const auto entries = current();
  EXPECT_EQ(r, Json({{"ok", true}, {"covered_bytes", size}, {"total_bytes", size},
                     {"added", entries.size()}, {"superseded", 0}}));
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& [id, e] : entries) {
    EXPECT_EQ(e["provenance"]["source"], "backfill");
    EXPECT_EQ(e["provenance"]["session"], "0123456789abcdef");
    EXPECT_EQ(e["provenance"]["curator"], "qwen3-4b-local");
    EXPECT_EQ(e["provenance"]["model"], "claude-test-9");
    // The channel is "s_" and the first eight characters of the session id, so "0123456789abcdef"
    // gives "s_01234567".
    EXPECT_EQ(e["provenance"]["channel"], "s_01234567");
  }
  std::vector<Json> events = tamberlow::testing::read_json_lines(event_journal::ledger_path(mem_dir()));
  // The tool call and its result are two transcript lines but make one event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["tid"], "toolu_1");

  // One record per chunk, then the final one; text_bytes counts the joined
  // lines ("role: text" and the line feeds between them).
  std::vector<Json> recs = records();
  // Three chunks give three records. The third already reaches the end of the file, and the
  // closing record repeats that offset.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0]["text_bytes"], 2 * (6 + 3000) + 2 * (11 + 3000) + 3);  // "user: ", "assistant: ", 3 "\n"
  EXPECT_EQ(recs[3]["covered_bytes"], size);
  EXPECT_EQ(recs[3]["src"], "backfill");
  EXPECT_EQ(recs[3]["path"], "./t/0123456789abcdef.jsonl");
  EXPECT_FALSE(recs[3].contains("live_from"));
  // Collects the keys in iteration order, so the check covers the order of the record's fields as
  // well as their presence.
  std::vector<std::string> keys;
  for (auto it = recs[3].begin(); it != recs[3].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "path", "covered_bytes", "total_bytes", "text_bytes", "at", "src"}));

  // One opening call and one per chunk; the closing ledger record makes no progress call.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].done, 0);
  EXPECT_FALSE(seen[0].text);
  EXPECT_EQ(seen[1].done, recs[0]["covered_bytes"]);
  EXPECT_EQ(seen[1].text, recs[0]["text_bytes"].get<std::int64_t>());
  EXPECT_EQ(seen[3].done, size);
  EXPECT_EQ(eng_->for_tests().state._extract_power_kind.load(), PowerKind::kMemory);

  // Nothing left: no record, no entry, no extraction; the events are
  // offered to the ledger again and none is new.
  Extractor::forget_last();
  // The covered offset now equals the end bound, so backfill_session returns after offering the
  // tool calls and before it builds a chunk.
  EXPECT_EQ(run(p, "0123456789abcdef"),
            Json({{"ok", true}, {"covered_bytes", size}, {"total_bytes", size}, {"added", 0}, {"superseded", 0}}));
  EXPECT_EQ(records().size(), 4u);
  EXPECT_EQ(Extractor::last_prompt(), "");
  EXPECT_EQ(tamberlow::testing::read_json_lines(event_journal::ledger_path(mem_dir())).size(), 1u);
}

// Seeds a live record whose span starts one byte into the second message, then checks how far the
// walk gets. The bound holds when live capture is on, the record is recent and ignore_live is
// false; lifting one of these lets the walk reach the end of the file.
TEST_F(BackfillSessionTest, TheLiveBoundStopsTheWalkOnlyWhileLiveCaptureIsOnAndRecent) {
  const std::string text = message("user", "alpha", 100) + message("user", "beta", 100) + message("user", "gamma", 100);
  const std::int64_t first = static_cast<std::int64_t>(message("user", "alpha", 100).size());
  const std::int64_t size = static_cast<std::int64_t>(text.size());
  struct Case {
    std::string name;
    bool ignore_live;
    bool capture_off;
    double live_age;          // seconds
    bool use_at;              // no live_at: the record's `at` counts
    std::int64_t want_covered;
    bool want_live_from;
  };
  // The bounded cases expect first + 1 and not first: the second message ends past the bound and
  // is left out, but the run still records the bound itself as covered.
  const std::vector<Case> cases = {
      {"recent", false, false, 100, false, first + 1, true},
      {"recent at", false, false, 100, true, first + 1, true},
      {"forced", true, false, 100, false, size, false},
      {"stale", false, false, 2701, false, size, false},
      {"capture off", false, true, 100, false, size, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The element's index gives each case its own session id, so the records of earlier cases
    // cannot be picked up as `prev`. This needs `c` to be a reference into the vector; a copy
    // would have an unrelated address.
    const std::string sid = "live-" + std::to_string(&c - cases.data());
    const std::string p = transcript(sid + ".jsonl", text);
    const std::string when = base::iso_from_unix(base::now_unix() - c.live_age, false);
    Json prev = {{"session", sid}, {"path", p}, {"covered_bytes", 0}, {"live_from", first + 1}, {"live_end", size}};
    // Without live_at the run has to judge the span's age by `at`, which holds the same time.
    if (!c.use_at) prev["live_at"] = when;
    prev["at"] = when;
    prev["src"] = "live";
    hs::_ledger_append(mem_dir(), prev);
    const std::string mode = data_root() + "/memory-extraction-mode";
    if (c.capture_off) {
      ASSERT_TRUE(base::atomic_write(mode, "off"));
    }
    Json r = run(p, sid, c.ignore_live);
    // Removed after each case, so that "off" does not carry over into a later run.
    base::remove_file(mode);
    EXPECT_EQ(r["covered_bytes"], c.want_covered);
    // The run's own record is the latest now. It carries live_from only if that offset bounded the
    // walk.
    Json last = hs::_latest_session_record(mem_dir(), sid);
    EXPECT_EQ(last["covered_bytes"], c.want_covered);
    EXPECT_EQ(last.contains("live_from"), c.want_live_from);
    if (c.want_live_from) {
      EXPECT_EQ(last["live_from"], first + 1);
    }
  }
}

// Pauses from inside the first chunk's progress call. The stop is noticed at the next message,
// before it is buffered, so the run ends exactly at the first chunk's offset and the second run
// starts there.
TEST_F(BackfillSessionTest, APauseExtractsWhatIsBufferedAndTheNextRunResumesThere) {
  const std::string text = three_chunks();
  const std::string p = transcript("paused.jsonl", text);
  {
    std::lock_guard<EngineLock> hold(eng_->for_tests().backfill._backfill_mutex);
    // "paused" is the session id here, not a state. No worker runs in this test, so the session is
    // marked as running by hand; a pause sets stop_sid for the running session and not for an
    // unknown one.
    eng_->for_tests().backfill._backfill_state["running"] = "paused";
  }
  BackfillSessionOptions o;
  o.progress_cb = [&](std::int64_t, std::int64_t, std::optional<std::int64_t> text_done) {
    if (text_done) eng_->backfill_pause("paused");  // after the first chunk
  };
  Json r = eng_->for_tests().backfill.backfill_session("ws1", root(), p, "paused", o);
  EXPECT_EQ(r["paused"], true);
  std::vector<Json> recs = records();
  ASSERT_EQ(recs.size(), 1u);  // the first chunk's record only
  EXPECT_EQ(r["covered_bytes"], recs[0]["covered_bytes"]);
  EXPECT_EQ(current().size(), 1u);
  // The early return out of the walk must restore the power kind too.
  EXPECT_EQ(eng_->for_tests().state._extract_power_kind.load(), PowerKind::kMemory);

  {
    std::lock_guard<EngineLock> hold(eng_->for_tests().backfill._backfill_mutex);
    // Left in place, the stop request would end the next run at its first message.
    eng_->for_tests().backfill._backfill_state["stop_sid"] = nullptr;
  }
  Json again = run(p, "paused");
  EXPECT_EQ(again["covered_bytes"], static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(current().size(), 3u);  // beta and gamma, alpha not again
}

// Takes the extractor away after the first chunk. The second chunk's extraction then fails before
// its ledger record is written, so the covered offset stays at the end of the first chunk.
TEST_F(BackfillSessionTest, AFailedChunkIsNotRecordedAndTheRunFails) {
  const std::string p = transcript("fails.jsonl", three_chunks());
  BackfillSessionOptions o;
  o.progress_cb = [&](std::int64_t, std::int64_t, std::optional<std::int64_t> text_done) {
    // The callback runs after the chunk's record is appended, so the first chunk is already stored
    // when the URL changes.
    if (text_done) env_.set("TAMBERLOW_LLM_URL", "http://127.0.0.1:9");  // nothing answers there
  };
  try {
    eng_->for_tests().backfill.backfill_session("ws1", root(), p, "fails", o);
    FAIL() << "the run must fail";
  } catch (const std::runtime_error& e) {
    // It says why: the extractor's URL and what its call met.
    EXPECT_THAT(e.what(), MatchesRegex("extraction failed for [0-9]+ window\\(s\\) \u2014 will resume; the extractor "
                                       "server at http://127\\.0\\.0\\.1:9 \\(TAMBERLOW_LLM_URL\\) gave no answer: .+"));
  }
  std::vector<Json> recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(eng_->for_tests().state._extract_power_kind.load(), PowerKind::kMemory);

  // The run after the outage picks the failed chunk up.
  env_.set("TAMBERLOW_LLM_URL", Extractor::url());
  // Two entries, beta and gamma: the run resumes at the failed chunk and does not extract alpha
  // again.
  EXPECT_EQ(run(p, "fails")["added"], 2);
}

// Cuts the second message after 40 bytes, well inside its JSON, so the file ends without a line
// feed. The covered offset must stop at the first line's end while total_bytes still counts the 40
// bytes.
TEST_F(BackfillSessionTest, AHalfWrittenLastLineIsLeftForTheNextRun) {
  const std::string whole = message("user", "alpha", 200);
  const std::string last = message("user", "beta", 200);
  const std::string p = transcript("half.jsonl", whole + last.substr(0, 40));
  Json r = run(p, "half");
  EXPECT_EQ(r["covered_bytes"], static_cast<std::int64_t>(whole.size()));
  EXPECT_EQ(r["total_bytes"], static_cast<std::int64_t>(whole.size() + 40));
  EXPECT_EQ(current().size(), 1u);

  // The first line is unchanged, so the stored offset now points at the start of the completed
  // second line.
  ASSERT_TRUE(base::atomic_write(p, whole + last));
  r = run(p, "half");
  EXPECT_EQ(r["covered_bytes"], static_cast<std::int64_t>(whole.size() + last.size()));
  EXPECT_EQ(current().size(), 2u);  // the beta message was read whole
}

TEST_F(BackfillSessionTest, WorkspaceOfTheSessionCodexLogsAndTheTextRatio) {
  // A short session id is used whole.
  run(transcript("abcde.jsonl", message("user", "alpha", 50)), "abcde");
  ASSERT_EQ(current().size(), 1u);
  EXPECT_EQ(current().begin()->second["provenance"]["channel"], "s_abcde");

  // A Codex log's tool calls never reach the event ledger.
  const std::string codex =
      jl({{"type", "session_meta"}, {"payload", {{"cwd", root()}}}}) +
      lines::call("toolu_9", "Bash", {{"command", "make"}}) + lines::result("toolu_9");
  run(transcript("rollout-1.jsonl", codex), "rollout-1");
  EXPECT_TRUE(tamberlow::testing::read_json_lines(event_journal::ledger_path(mem_dir())).empty());

  // The ratio is stored only when more than 200000 bytes were walked.
  const std::string head = message("user", "skip", 10);
  // Makes a transcript of exactly `total` bytes: one short message and one filler line that is no
  // message. `total` must be at least the size of the fixed parts, because the unsigned
  // subtraction would wrap below that.
  auto padded = [&](std::size_t total) {
    const std::string open = "{\"type\": \"progress\", \"pad\": \"";
    const std::string close = "\"}\n";
    return head + open + std::string(total - head.size() - open.size() - close.size(), 'p') + close;
  };
  const std::string stats = data_root() + "/" + std::string(hs::BACKFILL_STATS_FILE);
  // With the file gone, a loaded ratio of 0.0 means that the run stored none.
  base::remove_file(stats);
  run(transcript("r200000.jsonl", padded(200000)), "r200000");
  EXPECT_EQ(hs::_load_text_ratio(), 0.0);
  run(transcript("r200001.jsonl", padded(200001)), "r200001");
  // The walked text is "user: " and ten characters, so 16 bytes out of the 200001 walked.
  EXPECT_DOUBLE_EQ(hs::_load_text_ratio(), (std::string("user: ").size() + 10) / 200001.0);
  base::remove_file(stats);
}

// --- The queue's worker --------------------------------------------------------

// A monotonic clock the worker reads and the scripted attempts move.
class ScriptedClock {
 public:
  ScriptedClock() {
    // The installed function holds `this`, so it must be taken out again before the object goes;
    // the destructor does that.
    base::set_monotonic_for_test([this] { return now_.load(); });
  }
  ~ScriptedClock() { base::set_monotonic_for_test(nullptr); }
  // The load and the store are two steps, so one thread at a time may advance the clock.
  void advance(double s) { now_.store(now_.load() + s); }

 private:
  // Atomic because the worker reads the clock on its own thread. The tests check differences, so
  // the starting value has no effect on them.
  std::atomic<double> now_{5000.0};
};

// Drives the real queue and its worker thread, but replaces the attempt and the retry wait. A test
// scripts what each attempt does, enqueues jobs, calls wait_idle and then reads what was recorded.
class BackfillWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::remove_file(data_root() + "/" + std::string(hs::BACKFILL_STATS_FILE));
    engine_ = std::make_unique<MemoryEngine>();
    // Notes the wait and moves the clock instead of sleeping, so a job with several retries ends
    // at once while elapsed times still include the waits. It is set before anything is queued.
    q()._retry_wait = [this](double s) {
      std::lock_guard<std::mutex> hold(mu_);
      waits_.push_back(s);
      clock_.advance(s);
    };
  }
  void TearDown() override {
    // The engine has to go first. Its callbacks use mu_, ran_ and waits_, which are declared after
    // engine_ and would otherwise be destroyed before it.
    engine_.reset();
    base::remove_file(data_root() + "/" + std::string(hs::BACKFILL_STATS_FILE));
  }
  BackfillQueue& q() { return engine_->for_tests().backfill; }

  // Runs `fn` as every attempt (set before the first enqueue).
  void attempts(std::function<void(const Json& job, const BackfillProgress& progress)> fn) {
    // The job is noted before `fn` runs, so attempts that throw are counted as well. An exception
    // from `fn` is the attempt's failure.
    q()._run_attempt = [this, fn](const Json& job, const BackfillProgress& progress) {
      {
        // Released before `fn` is called; an attempt may block for long, and ran_sids needs the
        // same mutex.
        std::lock_guard<std::mutex> hold(mu_);
        ran_.push_back(job);
      }
      fn(job, progress);
      return Json({{"ok", true}});
    };
  }
  // Polls for up to 2000 * 5 ms, about ten seconds, until the worker's thread slot is empty. After
  // that, values written by the attempts can be read. FAIL returns from this helper alone, so the
  // test body goes on after it.
  void wait_idle() {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard<EngineLock> hold(q()._backfill_mutex);
        if (!q()._backfill_thread) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the worker did not end";
  }
  // Copies the ids out under the lock, one for each attempt and not one for each job.
  std::vector<std::string> ran_sids() {
    std::lock_guard<std::mutex> hold(mu_);
    std::vector<std::string> out;
    for (const Json& j : ran_) out.push_back(j["session_id"]);
    return out;
  }

  ScriptedClock clock_;
  std::unique_ptr<MemoryEngine> engine_;
  std::mutex mu_;
  std::vector<Json> ran_;
  std::vector<double> waits_;
};

std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(BackfillWorkerTest, StatusBeforeAnyJobAndAfterTheWorkerEnded) {
  // Both values are saved beforehand so that the status of an idle queue has stored figures to
  // show.
  hs::_save_backfill_rate(321.5);
  hs::_save_text_ratio(0.125);
  EXPECT_EQ(engine_->backfill_status(), Json({{"running", nullptr}, {"queue", Json::array()}, {"pct", 0},
                                              {"error", nullptr}, {"stop_sid", nullptr}, {"rate_bps", 321.5},
                                              {"text_ratio", 0.125}}));
  EXPECT_EQ(keys_of(engine_->backfill_status()),
            (std::vector<std::string>{"running", "queue", "pct", "error", "stop_sid", "rate_bps", "text_ratio"}));

  attempts([](const Json&, const BackfillProgress&) { throw std::runtime_error("boom"); });
  // The error text starts with the first eight characters of the session id, so "0123456789"
  // appears as "01234567: ".
  engine_->backfill_enqueue("w", "/r", "/t/a.jsonl", "0123456789", false);
  wait_idle();
  EXPECT_EQ(ran_sids().size(), 5u);
  // Five attempts leave four gaps, each ten seconds longer than the one before; no wait follows
  // the last failure.
  EXPECT_EQ(waits_, (std::vector<double>{10, 20, 30, 40}));
  // The last attempt's text stays, without " — retrying"; running and pct
  // are reset.
  EXPECT_EQ(engine_->backfill_status(), Json({{"running", nullptr}, {"queue", Json::array()}, {"pct", 0},
                                              {"error", "01234567: boom"}, {"stop_sid", nullptr},
                                              {"rate_bps", 321.5}, {"text_ratio", 0.125}}));
}

TEST_F(BackfillWorkerTest, EveryFailedAttemptButTheLastSaysItRetries) {
  std::vector<std::string> errors;
  attempts([&](const Json&, const BackfillProgress&) {
    // Reads the status from inside the attempt, so each value is the error that the previous
    // attempt left. The first attempt finds null and notes an empty string.
    errors.push_back(engine_->backfill_status()["error"].is_null() ? "" : engine_->backfill_status()["error"].get<std::string>());
    throw std::runtime_error("extraction failed for 1 window(s) — will resume");
  });
  engine_->backfill_enqueue("w", "/r", "/t/a.jsonl", "abc");
  wait_idle();
  const std::string retry = "abc: extraction failed for 1 window(s) — will resume — retrying";
  EXPECT_EQ(errors, (std::vector<std::string>{"", retry, retry, retry, retry}));
  EXPECT_EQ(engine_->backfill_status()["error"], "abc: extraction failed for 1 window(s) — will resume");
}

// Feeds one attempt a fixed series of progress calls and copies the state after each. The byte
// baseline is the first call's 100, the text baseline the first count given, 10, and the time
// baseline the clock at the start.
TEST_F(BackfillWorkerTest, ProgressTruncatesAndMeasuresOnlyPastTwentySeconds) {
  std::vector<Json> snaps;
  attempts([&](const Json&, const BackfillProgress& progress) {
    progress(100, 0, std::nullopt);
    snaps.push_back(q()._backfill_state);  // the worker holds no lock while it calls out
    progress(0, 0, std::nullopt);
    snaps.push_back(q()._backfill_state);
    // 159 of 1000 is 15.9 percent and shows as 15; the bytes walked are 159 - 100 = 59.
    progress(159, 1000, 10);
    snaps.push_back(q()._backfill_state);
    clock_.advance(20);
    progress(400, 1000, 60);  // exactly 20 s: no rate yet
    snaps.push_back(q()._backfill_state);
    EXPECT_EQ(q()._backfill_rate, 0.0);
    clock_.advance(5);
    // At 25 seconds both rates appear: (600 - 100) / 25 = 20 bytes and (110 - 10) / 25 = 4 text
    // bytes per second.
    progress(600, 1000, 110);
    snaps.push_back(q()._backfill_state);
  });
  engine_->backfill_enqueue("w", "/r", "/t/a.jsonl", "s1");
  wait_idle();
  ASSERT_EQ(snaps.size(), 5u);
  EXPECT_EQ(snaps[0]["pct"], 10000);  // done over max(total, 1)
  EXPECT_EQ(snaps[1]["pct"], 0);
  EXPECT_EQ(snaps[2]["pct"], 15);
  EXPECT_EQ(snaps[2]["walked_bytes"], 59);
  EXPECT_EQ(snaps[2]["text_walked"], 0);  // the first text count is the baseline
  EXPECT_EQ(snaps[3]["text_walked"], 50);
  EXPECT_FALSE(snaps[3].contains("text_rate_bps"));
  EXPECT_EQ(snaps[4]["elapsed_s"], 25);
  EXPECT_DOUBLE_EQ(snaps[4]["text_rate_bps"].get<double>(), 100 / 25.0);
  EXPECT_DOUBLE_EQ(q()._backfill_rate, 500 / 25.0);
  EXPECT_EQ(keys_of(snaps[4]), (std::vector<std::string>{"running", "queue", "pct", "error", "stop_sid",
                                                         "covered_bytes", "total_bytes", "elapsed_s", "walked_bytes",
                                                         "text_walked", "text_rate_bps"}));
  // The job took 25 s: the rate is shown but not stored.
  EXPECT_DOUBLE_EQ(engine_->backfill_status()["rate_bps"].get<double>(), 20.0);
  EXPECT_EQ(hs::_load_backfill_rate(), 0.0);
}

// The job's clock and byte baseline run on across a retry. The first attempt sets the baseline at
// 0 and fails, and the second walks all 1000 bytes.
TEST_F(BackfillWorkerTest, ARateIsStoredAfterAJobOfMoreThanSixtySecondsWaitsIncluded) {
  std::atomic<int> n{0};
  attempts([&](const Json&, const BackfillProgress& progress) {
    if (n++ == 0) {
      progress(0, 1000, std::nullopt);
      throw std::runtime_error("first try fails");  // then a 10 s wait
    }
    // 10 seconds of waiting and 51 here make 61, just past the limit; the 51 alone would store no
    // rate.
    clock_.advance(51);
    progress(1000, 1000, 10);
  });
  engine_->backfill_enqueue("w", "/r", "/t/a.jsonl", "s1");
  wait_idle();
  EXPECT_EQ(engine_->backfill_status()["error"], nullptr);
  EXPECT_DOUBLE_EQ(hs::_load_backfill_rate(), 1000 / 61.0);
}

// Job "a" blocks inside its attempt, which holds the worker in place while the queue behind it is
// filled, given duplicates and paused. Opening the gate lets "a" fail after its pause and the
// remaining jobs run.
TEST_F(BackfillWorkerTest, JobsRunInOrderOnceEachAndPausesDropOrStopThem) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  attempts([&](const Json& job, const BackfillProgress&) {
    if (job["session_id"] == "a") {
      std::unique_lock<std::mutex> hold(gate_mu);
      // The wait tests `open` itself, so it also returns if the gate was opened before the worker
      // got here.
      gate_cv.wait(hold, [&] { return open; });
      throw std::runtime_error("stopped mid-way");  // fails after its pause
    }
  });
  engine_->backfill_enqueue("w", "/r", "/t/a.jsonl", "a");
  // Waits up to two seconds for "a" to leave the queue and run; otherwise it could still be listed
  // in the queue checks below.
  for (int i = 0; i < 400 && engine_->backfill_status()["running"] != "a"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  engine_->backfill_enqueue("w", "/r", "/t/b.jsonl", "b", false);
  engine_->backfill_enqueue("w", "/r", "/t/c.jsonl", "c");
  engine_->backfill_enqueue("w", "/r", "/t/d.jsonl", "d");
  Json st = engine_->backfill_enqueue("w", "/r", "/t/b2.jsonl", "b", true);  // queued already
  EXPECT_EQ(st["queue"], Json({"b", "c", "d"}));
  EXPECT_EQ(engine_->backfill_enqueue("w", "/r", "/t/a.jsonl", "a")["queue"], Json({"b", "c", "d"}));  // running
  {
    std::lock_guard<EngineLock> hold(q()._backfill_mutex);
    // The second enqueue of "b" changed nothing: the force flag and the path of the first one
    // stay.
    EXPECT_EQ(q()._backfill_state["queue"][0]["force"], false);
    EXPECT_EQ(q()._backfill_state["queue"][0]["path"], "/t/b.jsonl");
  }
  // Pausing a queued job takes it out of the queue, and stop_sid stays null because nothing
  // running has to stop.
  st = engine_->backfill_pause("c");
  EXPECT_EQ(st["queue"], Json({"b", "d"}));
  EXPECT_EQ(st["stop_sid"], nullptr);
  EXPECT_EQ(engine_->backfill_pause("nobody")["queue"], Json({"b", "d"}));
  EXPECT_EQ(engine_->backfill_pause("a")["stop_sid"], "a");
  {
    std::lock_guard<std::mutex> hold(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  wait_idle();
  EXPECT_EQ(ran_sids(), (std::vector<std::string>{"a", "b", "d"}));  // a failed once after its pause: no retry
  Json end = engine_->backfill_status();
  EXPECT_EQ(end["error"], nullptr);  // cleared by the next job, b
  EXPECT_EQ(end["stop_sid"], nullptr);
  EXPECT_TRUE(waits_.empty());
}

// Aims at the moment when the worker finds the queue empty and ends while a new job arrives. A job
// lost there would leave the count below 300.
TEST_F(BackfillWorkerTest, AnEnqueueRightAfterTheWorkerEndsAlwaysGetsAWorker) {
  std::atomic<int> done{0};
  attempts([&](const Json&, const BackfillProgress&) { done++; });
  constexpr int kJobs = 300;
  for (int i = 0; i < kJobs; ++i) {
    // The session ids differ, so no enqueue is dropped as a duplicate and the expected count is
    // exact.
    engine_->backfill_enqueue("w", "/r", "/t/x.jsonl", fmt::format("s{}", i));
    // Gives the worker a chance to drain the queue and end between two enqueues.
    if (i % 3 == 0) std::this_thread::yield();
  }
  wait_idle();
  EXPECT_EQ(done.load(), kJobs);
  Json st = engine_->backfill_status();
  EXPECT_EQ(st["running"], nullptr);
  EXPECT_EQ(st["queue"], Json::array());
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
