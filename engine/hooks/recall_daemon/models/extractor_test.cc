// The extractor server and its completions, against the stand-in model
// server started as a real child process.
#include "engine/hooks/recall_daemon/models/pool_test_support.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_model_runtime/model_runtime.h"

#include <csignal>
#include <future>
#include <stdexcept>
#include <thread>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace mr = model_runtime;

// Offers the two ways to an extractor: a server already running, named by TAMBERLOW_LLM_URL, and
// one the pool starts from a program and a model file. A set URL wins in _extractor_url, so tests
// that want a start leave it unset.
class ExtractorTest : public ModelPoolTest {
 protected:
  // A stand-in server started by the test itself, as somebody else's
  // extractor would be.
  std::string outside_server(const std::vector<std::string>& args = {}) {
    // Started past the pool, so the pool's own handle stays empty; the server still counts in
    // spawned_servers().
    std::optional<mr::LlmServerHandle> h =
        mr::_spawn_llm_server(tamberlow::testing::model_server_bin(), model_file("outside.gguf"), args);
    // EXPECT and not ASSERT, as a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(h.has_value());
    return h ? h->url : "";
  }
  void configure_start() {
    use_standin();
    env_.set("TAMBERLOW_EXTRACTOR_GGUF", model_file("extractor.gguf"));
    env_.set("STANDIN_ARGV_FILE", dir_.file("argv.json"));
  }
  // The extractor's own arguments: what follows the runtime's "-np 1".
  std::vector<std::string> role_args() {
    // The file is deleted once read, so a later call cannot take the arguments of an earlier start
    // for those of the latest.
    std::vector<std::string> argv = read_argv(dir_.file("argv.json"));
    ::unlink(dir_.file("argv.json").c_str());
    auto np = std::find(argv.begin(), argv.end(), "-np");
    return np == argv.end() ? argv : std::vector<std::string>(np + 2, argv.end());
  }
};

TEST_F(ExtractorTest, OutsideUrlIsHandedOutAndHoldsAreCounted) {
  env_.set("STANDIN_LAST_REQUEST_FILE", dir_.file("request.json"));
  const std::string url = outside_server();
  env_.set("TAMBERLOW_LLM_URL", url);
  StderrCapture err;

  EXPECT_EQ(pool()._extractor_url(/*spawn=*/false), url);
  // The test clock moves only when told to, so times can be compared exactly.
  EXPECT_EQ(pool()._extractor_last_use.load(), clock_->now());
  EXPECT_TRUE(pool()._extractor_warm());
  EXPECT_EQ(pool()._extractor_url(false, /*hold=*/true), url);
  EXPECT_EQ(pool()._llm_inflight.load(), 1);
  // A hold taken straight from _extractor_url has no guard to end it. It is cleared by hand so
  // that the zero counts below speak of the completions' own holds.
  pool()._llm_inflight = 0;

  clock_->advance(5.0);
  // A max_tokens of 0 counts as not given, so the request below carries the default of 800.
  EXPECT_EQ(pool()._extractor_complete("hello there", false, {.timeout = std::nullopt, .max_tokens = 0}), "ok: hello there");
  EXPECT_EQ(pool()._llm_inflight.load(), 0);
  EXPECT_EQ(pool()._extractor_last_use.load(), clock_->now());
  std::optional<base::Json> body = base::parse_json(base::read_file(dir_.file("request.json")).value_or(""));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["max_tokens"], 800);

  // A time-out of 0 fails at once, with nothing sent; the hold still ends.
  ::unlink(dir_.file("request.json").c_str());
  // The hold is taken before the time-out is looked at, so this early return also has to go
  // through the release.
  EXPECT_EQ(pool()._extractor_complete("x", false, {.timeout = 0.0, .max_tokens = std::nullopt}), std::nullopt);
  EXPECT_FALSE(base::file_exists(dir_.file("request.json")));
  EXPECT_EQ(pool()._llm_inflight.load(), 0);

  // A completion that throws releases its hold too.
  env_.set("TAMBERLOW_EXTRACT_SEED", "not-a-number");
  // With an outside URL, _extractor_url never reads the seed, so the throw comes after the hold
  // was taken and the release runs while the stack unwinds.
  EXPECT_THROW(pool()._extractor_complete("x", false), std::invalid_argument);
  EXPECT_EQ(pool()._llm_inflight.load(), 0);
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(mr::spawned_servers().size(), 1u);  // only the test's own server
}

TEST_F(ExtractorTest, WithoutServerNothingStartsUnlessAsked) {
  configure_start();
  StderrCapture err;
  // The look-up returns before the set-up check and the gate when no start is asked for, which is
  // why nothing is logged.
  EXPECT_EQ(pool()._extractor_url(/*spawn=*/false), std::nullopt);
  EXPECT_FALSE(pool()._extractor_warm());
  EXPECT_EQ(pool()._extractor_complete("x", /*spawn=*/false), std::nullopt);
  EXPECT_EQ(pool()._llm_inflight.load(), 0);
  EXPECT_EQ(err.take(), "");
  EXPECT_TRUE(mr::spawned_servers().empty());
}

// Whether the extractor is up is answered at once while a start holds the
// extractor's lock through its health wait: a remembered fact asks it, and
// must not wait for the start.
TEST_F(ExtractorTest, TheWarmTestNeverWaitsForAStart) {
  configure_start();
  std::promise<void> holding, release;
  // Plays a start in progress by keeping _extractor_lock until told to let go.
  std::thread start([&] {
    std::lock_guard<EngineLock> lock(pool()._extractor_lock);
    holding.set_value();
    release.get_future().wait();
  });
  // The question must come after the lock is surely held, or a quick answer would prove nothing.
  holding.get_future().wait();
  std::future<bool> warm = std::async(std::launch::async, [&] { return pool()._extractor_warm(); });
  // The outcome is kept and asserted after the lock is released and the thread joined. Failing
  // here at once would destroy a joinable thread, which ends the process.
  const bool answered = warm.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  start.join();
  ASSERT_TRUE(answered);
  EXPECT_FALSE(warm.get());
}

TEST_F(ExtractorTest, StartsOnDemandAndDropsAServerThatExited) {
  configure_start();
  StderrCapture err;
  const std::optional<std::string> url = pool()._extractor_url(/*spawn=*/true);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(err.take(), "tamberlow-memory: extractor loaded on demand\n");
  // Two slots of 5120 tokens give the context of 10240. Speculative decoding is on when its switch
  // is unset.
  EXPECT_EQ(role_args(), (std::vector<std::string>{"-c", "10240", "--parallel", "2", "--spec-type", "ngram-simple"}));
  EXPECT_TRUE(pool()._extractor_warm());
  EXPECT_EQ(pool()._extractor_complete("hi", false), "ok: hi");
  EXPECT_EQ(record(ModelRole::kExtractor).gate_reason, "");

  const mr::ServerProc proc = pool()._extractor.snapshot()->proc;
  ::kill(proc->pid(), SIGKILL);
  // A kill takes effect a moment later; until the exit is seen the pool could still take the
  // server for a running one.
  ASSERT_TRUE(wait_until([&] { return proc->poll().has_value(); }));
  // The dead server's handle is dropped even when no start is asked for.
  EXPECT_EQ(pool()._extractor_url(false), std::nullopt);
  EXPECT_FALSE(pool()._extractor.snapshot().has_value());
  StderrCapture err2;
  // An exit after a good start is not a failed start, so no back-off stands in the way.
  EXPECT_TRUE(pool()._extractor_url(true).has_value());
  EXPECT_EQ(err2.take(), "tamberlow-memory: extractor loaded on demand\n");
}

// A server that never becomes healthy costs one start wait, not one per
// request: the failed start is logged and backs further starts off 120 s.
TEST_F(ExtractorTest, AFailedStartBacksOffFor120Seconds) {
  configure_start();
  env_.set("STANDIN_NEVER_HEALTHY", "1");
  // This wait runs in real time and is kept short, while the back-off follows the test clock. The
  // normal deadline is put back at the end for later tests.
  mr::set_start_deadline_for_test(0.6);
  StderrCapture err;
  const double t0 = clock_->now();
  EXPECT_EQ(pool()._extractor_url(true), std::nullopt);
  EXPECT_EQ(err.take(), "tamberlow-memory: extractor start failed: the server did not become healthy within 0.6 s and "
                        "wrote nothing\n");
  const std::size_t spawned = mr::spawned_servers().size();
  // The test clock stood still during the start, so the back-off ends at exactly t0 + 120: 119.9
  // is still refused, and 120.0 is let through because the comparison is strict.
  clock_->set(t0 + 119.9);
  EXPECT_EQ(pool()._extractor_complete("hi", true), std::nullopt);
  EXPECT_EQ(mr::spawned_servers().size(), spawned);  // nothing started
  clock_->set(t0 + 120.0);
  EXPECT_EQ(pool()._extractor_url(true), std::nullopt);
  EXPECT_EQ(mr::spawned_servers().size(), spawned + 1);
  mr::set_start_deadline_for_test(std::nullopt);
}

// The program that failed to start, made runnable as the failure's step
// says, is started at the next request, not 120 s later.
TEST_F(ExtractorTest, AProgramMadeRunnableAfterAFailedStartIsStartedAtOnce) {
  configure_start();
  // The script hands its arguments on to the real test server, so the execute bit taken away next
  // is all that keeps it from starting.
  const std::string bin = dir_.write("llm", "#!/bin/sh\nexec " + tamberlow::testing::model_server_bin() + " \"$@\"\n");
  ASSERT_EQ(::chmod(bin.c_str(), 0644), 0);
  env_.set("TAMBERLOW_LLM_BIN", bin);
  StderrCapture err;
  EXPECT_EQ(pool()._extractor_url(true), std::nullopt);
  EXPECT_EQ(err.take(), "tamberlow-memory: extractor start failed: cannot start " + bin + ": Permission denied\n");
  EXPECT_NE(pool().why_not_serving(ModelRole::kExtractor).find("chmod +x " + bin), std::string::npos);
  // One second is far inside the 120 s back-off and the clock is not moved again, so the start
  // that succeeds below is owed to the changed file and not to time passed.
  clock_->advance(1.0);
  EXPECT_EQ(pool()._extractor_url(true), std::nullopt);  // unchanged: backing off

  ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  // The problem is gone as soon as the file is mended, before any new start.
  EXPECT_EQ(pool().why_not_serving(ModelRole::kExtractor), "");
  StderrCapture started;
  EXPECT_TRUE(pool()._extractor_url(true).has_value());
  EXPECT_EQ(started.take(), "tamberlow-memory: extractor loaded on demand\n");
  EXPECT_EQ(record(ModelRole::kExtractor).start_error, "");
}

// An extractor whose context cannot hold a required prompt's instructions
// with its answer cannot do that task at all: it is said (with the context a
// slot needs) until a required prompt fits again. A completion the task
// does without (a longer last try) teaches nothing of it.
TEST_F(ExtractorTest, AnExtractorTooSmallForItsRequiredPromptSaysSoUntilOneFits) {
  std::string words;
  for (int i = 0; i < 3000; ++i) words += "word" + std::to_string(i % 10) + " ";
  // The bulk sits in the fixed part, so shortening the transcript cannot make the prompt fit the
  // small context.
  const mr::PromptParts prompt{mr::fixed_part(words), mr::cut_part("the transcript")};
  const std::string tiny = outside_server({"-c", "1024"});
  const std::string large = outside_server({"-c", "32768"});
  // The steps share one pool and their order matters. The first is not required and records
  // nothing; the second records the finding. The fourth succeeds on the large server but is not
  // required, so the finding stays until the fifth clears it.
  struct Step {
    const char* name;
    const std::string& url;
    long long max_tokens;
    bool required;
    bool answered;
    bool unfit;  // said after the step
  } steps[] = {
      {"a longer try the tiny one cannot hold", tiny, 3072, false, false, false},
      {"the required prompt the tiny one cannot hold", tiny, 800, true, false, true},
      {"again: still said", tiny, 800, true, false, true},
      {"a prompt the task does without fits the large one", large, 800, false, true, true},
      {"the required prompt fits the large one", large, 800, true, true, false},
  };
  StderrCapture err;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The URL is read anew at each call, so setting it is enough to move to the other server.
    env_.set("TAMBERLOW_LLM_URL", s.url);
    ExtractorCompleteOptions opts;
    opts.max_tokens = s.max_tokens;
    opts.task = "extraction";
    opts.required = s.required;
    EXPECT_EQ(pool()._extractor_complete(prompt, false, opts).has_value(), s.answered);
    const std::optional<std::string> unfit = pool().extractor_unfit();
    EXPECT_EQ(unfit.has_value(), s.unfit);
    if (s.unfit) {
      // Holds in the fourth step too, although the URL is then the large server's: the words were
      // stored with the finding and still name the tiny one.
      EXPECT_TRUE(unfit->starts_with("the extractor server at " + tiny + " cannot take the prompt of extraction: its "
                                     "context of 1024 tokens a slot cannot hold the prompt's "))
          << *unfit;
      EXPECT_NE(unfit->find(" and an answer of 800 \u2014 start it with a context of at least "), std::string::npos)
          << *unfit;
    }
    EXPECT_EQ(pool().why_not_serving(ModelRole::kExtractor), unfit.value_or(""));
  }
  (void)err.take();
}

TEST_F(ExtractorTest, ArgumentsFollowTheSpeculationAndSeedSwitches) {
  configure_start();
  struct Case {
    std::optional<std::string> spec, spec_type, seed;
    std::vector<std::string> args;
  };
  // Empty values differ by switch: an empty spec turns speculation off where an unset one leaves
  // it on, an empty type is passed on as it is, and an empty seed is dropped.
  const Case cases[] = {
      {"0", std::nullopt, "42", {"-c", "10240", "--parallel", "2", "--seed", "42"}},
      {"", std::nullopt, std::nullopt, {"-c", "10240", "--parallel", "2"}},
      {std::nullopt, "", "", {"-c", "10240", "--parallel", "2", "--spec-type", ""}},
      {"1", "draft", std::nullopt, {"-c", "10240", "--parallel", "2", "--spec-type", "draft"}},
  };
  StderrCapture err;
  for (const Case& c : cases) {
    auto put = [&](const char* name, const std::optional<std::string>& v) {
      if (v) {
        env_.set(name, *v);
      } else {
        // Without this a value set by an earlier row would leak into the next.
        env_.unset(name);
      }
    };
    put("TAMBERLOW_EXTRACT_SPEC", c.spec);
    put("TAMBERLOW_EXTRACT_SPEC_TYPE", c.spec_type);
    put("TAMBERLOW_EXTRACT_SEED", c.seed);
    ASSERT_TRUE(pool()._extractor_url(true).has_value());
    EXPECT_EQ(role_args(), c.args);
    // A server left running would be handed back to the next row with its old arguments.
    pool()._unload_extractor_if_idle(0, /*force=*/true);
  }
}

TEST_F(ExtractorTest, GateRefusalIsReportedOnceUntilAnAllowedCheck) {
  configure_start();
  set_free_memory(1LL << 30);
  const std::string line = "tamberlow-memory: extractor skipped: needs ~1.5 GB free (model + headroom)\n";
  {
    StderrCapture err;
    EXPECT_EQ(pool()._extractor_url(true), std::nullopt);
    // The gate refuses again for the same reason, and the line is not repeated.
    EXPECT_EQ(pool()._extractor_url(true), std::nullopt);
    EXPECT_EQ(err.take(), line);
  }
  set_free_memory(64LL << 30);
  // A refusal by the gate sets no back-off, so the start goes ahead as soon as memory allows. It
  // also clears the stored reason, which lets the next refusal be logged again.
  ASSERT_TRUE(pool()._extractor_url(true).has_value());
  EXPECT_EQ(record(ModelRole::kExtractor).gate_reason, "");
  // A running server is found before the gate is asked, so it has to go for the next refusal to
  // happen.
  pool()._unload_extractor_if_idle(0, /*force=*/true);
  set_free_memory(1LL << 30);
  StderrCapture err;
  EXPECT_EQ(pool()._extractor_url(true), std::nullopt);
  EXPECT_EQ(err.take(), line);
}

TEST_F(ExtractorTest, TwoThreadsAskingAtOnceStartOneServer) {
  configure_start();
  StderrCapture err;
  std::optional<std::string> a, b;
  // Whichever thread gets _extractor_lock first keeps it through the whole start; the other then
  // finds the running server and returns the same URL.
  std::thread first([&] { a = pool()._extractor_url(true); });
  std::thread second([&] { b = pool()._extractor_url(true); });
  first.join();
  second.join();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a, b);
  EXPECT_EQ(mr::spawned_servers().size(), 1u);
  EXPECT_EQ(err.take(), "tamberlow-memory: extractor loaded on demand\n");
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
