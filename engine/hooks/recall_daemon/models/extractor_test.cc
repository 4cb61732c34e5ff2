// The extractor server and its completions, against the stand-in model
// server started as a real child process.
#include "engine/hooks/recall_daemon/models/pool_test_support.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_model_runtime/model_runtime.h"

#include <csignal>
#include <stdexcept>
#include <thread>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace mr = model_runtime;

class ExtractorTest : public ModelPoolTest {
 protected:
  // A stand-in server started by the test itself, as somebody else's
  // extractor would be.
  std::string outside_server() {
    std::optional<mr::LlmServerHandle> h =
        mr::_spawn_llm_server(tamberlow::testing::model_server_bin(), model_file("outside.gguf"), {});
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
  EXPECT_EQ(pool()._extractor_last_use.load(), clock_->now());
  EXPECT_TRUE(pool()._extractor_warm());
  EXPECT_EQ(pool()._extractor_url(false, /*hold=*/true), url);
  EXPECT_EQ(pool()._llm_inflight.load(), 1);
  pool()._llm_inflight = 0;

  clock_->advance(5.0);
  EXPECT_EQ(pool()._extractor_complete("hello there", false, {.timeout = std::nullopt, .max_tokens = 0}), "ok: hello there");
  EXPECT_EQ(pool()._llm_inflight.load(), 0);
  EXPECT_EQ(pool()._extractor_last_use.load(), clock_->now());
  std::optional<base::Json> body = base::parse_json(base::read_file(dir_.file("request.json")).value_or(""));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["max_tokens"], 800);

  // A time-out of 0 fails at once, with nothing sent; the hold still ends.
  ::unlink(dir_.file("request.json").c_str());
  EXPECT_EQ(pool()._extractor_complete("x", false, {.timeout = 0.0, .max_tokens = std::nullopt}), std::nullopt);
  EXPECT_FALSE(base::file_exists(dir_.file("request.json")));
  EXPECT_EQ(pool()._llm_inflight.load(), 0);

  // A completion that throws releases its hold too.
  env_.set("TAMBERLOW_EXTRACT_SEED", "not-a-number");
  EXPECT_THROW(pool()._extractor_complete("x", false), std::invalid_argument);
  EXPECT_EQ(pool()._llm_inflight.load(), 0);
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(mr::spawned_servers().size(), 1u);  // only the test's own server
}

TEST_F(ExtractorTest, WithoutServerNothingStartsUnlessAsked) {
  configure_start();
  StderrCapture err;
  EXPECT_EQ(pool()._extractor_url(/*spawn=*/false), std::nullopt);
  EXPECT_FALSE(pool()._extractor_warm());
  EXPECT_EQ(pool()._extractor_complete("x", /*spawn=*/false), std::nullopt);
  EXPECT_EQ(pool()._llm_inflight.load(), 0);
  EXPECT_EQ(err.take(), "");
  EXPECT_TRUE(mr::spawned_servers().empty());
}

TEST_F(ExtractorTest, StartsOnDemandAndDropsAServerThatExited) {
  configure_start();
  StderrCapture err;
  const std::optional<std::string> url = pool()._extractor_url(/*spawn=*/true);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(err.take(), "tamberlow-memory: extractor loaded on demand\n");
  EXPECT_EQ(role_args(), (std::vector<std::string>{"-c", "10240", "--parallel", "2", "--spec-type", "ngram-simple"}));
  EXPECT_TRUE(pool()._extractor_warm());
  EXPECT_EQ(pool()._extractor_complete("hi", false), "ok: hi");
  EXPECT_EQ(record(ModelRole::kExtractor).gate_reason, "");

  const mr::ServerProc proc = pool()._extractor.snapshot()->proc;
  ::kill(proc->pid(), SIGKILL);
  ASSERT_TRUE(wait_until([&] { return proc->poll().has_value(); }));
  EXPECT_EQ(pool()._extractor_url(false), std::nullopt);
  EXPECT_FALSE(pool()._extractor.snapshot().has_value());
  StderrCapture err2;
  EXPECT_TRUE(pool()._extractor_url(true).has_value());
  EXPECT_EQ(err2.take(), "tamberlow-memory: extractor loaded on demand\n");
}

// A server that never becomes healthy costs one start wait, not one per
// request: the failed start is logged and backs further starts off 120 s.
TEST_F(ExtractorTest, AFailedStartBacksOffFor120Seconds) {
  configure_start();
  env_.set("STANDIN_NEVER_HEALTHY", "1");
  mr::set_start_deadline_for_test(0.6);
  StderrCapture err;
  const double t0 = clock_->now();
  EXPECT_EQ(pool()._extractor_url(true), std::nullopt);
  EXPECT_EQ(err.take(), "tamberlow-memory: extractor start failed: the server did not become healthy within 0.6 s and "
                        "wrote nothing\n");
  const std::size_t spawned = mr::spawned_servers().size();
  clock_->set(t0 + 119.9);
  EXPECT_EQ(pool()._extractor_complete("hi", true), std::nullopt);
  EXPECT_EQ(mr::spawned_servers().size(), spawned);  // nothing started
  clock_->set(t0 + 120.0);
  EXPECT_EQ(pool()._extractor_url(true), std::nullopt);
  EXPECT_EQ(mr::spawned_servers().size(), spawned + 1);
  mr::set_start_deadline_for_test(std::nullopt);
}

TEST_F(ExtractorTest, ArgumentsFollowTheSpeculationAndSeedSwitches) {
  configure_start();
  struct Case {
    std::optional<std::string> spec, spec_type, seed;
    std::vector<std::string> args;
  };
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
        env_.unset(name);
      }
    };
    put("TAMBERLOW_EXTRACT_SPEC", c.spec);
    put("TAMBERLOW_EXTRACT_SPEC_TYPE", c.spec_type);
    put("TAMBERLOW_EXTRACT_SEED", c.seed);
    ASSERT_TRUE(pool()._extractor_url(true).has_value());
    EXPECT_EQ(role_args(), c.args);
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
    EXPECT_EQ(pool()._extractor_url(true), std::nullopt);
    EXPECT_EQ(err.take(), line);
  }
  set_free_memory(64LL << 30);
  ASSERT_TRUE(pool()._extractor_url(true).has_value());
  EXPECT_EQ(record(ModelRole::kExtractor).gate_reason, "");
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
