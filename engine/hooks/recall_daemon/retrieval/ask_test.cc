// The ask operation in process: the deep context from the hashing embedder,
// and either a completion function of the test's own or the stand-in model
// server started as the reader (TAMBERLOW_LLM_BIN, TAMBERLOW_READER_GGUF).
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_reader_setup/reader_setup.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace mr = model_runtime;
using Clock = std::chrono::steady_clock;

class AskTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (const char* v : {"TAMBERLOW_LLM_URL", "TAMBERLOW_LLM_BIN", "TAMBERLOW_EXTRACTOR_GGUF", "TAMBERLOW_READER_GGUF",
                          "TAMBERLOW_MODELS_ROOT", "TAMBERLOW_EMBED_URL", "TAMBERLOW_RERANK_URL",
                          "TAMBERLOW_EXTRACT_DOMAIN", "TAMBERLOW_EXTRACT_SEED", "STANDIN_DELAY_MS"}) {
      env_.unset(v);
    }
    env_.set("TAMBERLOW_MEMORY_MODELS", models_.path());  // an empty models folder
  }
  void TearDown() override {
    if (std::optional<mr::LlmServerHandle> h = engine.for_tests().models._reader.snapshot()) h->proc->kill();
    StoreTest::TearDown();
  }
  // The stand-in model server as the reader, answering after `delay_ms`.
  void use_reader(int delay_ms = 0) {
    env_.set("TAMBERLOW_LLM_BIN", tamberlow::testing::model_server_bin());
    env_.set("TAMBERLOW_READER_GGUF", models_.write("reader.gguf", "weights\n"));
    if (delay_ms > 0) env_.set("STANDIN_DELAY_MS", std::to_string(delay_ms));
  }
  void add_notes() {
    for (int i = 0; i < 6; ++i) add("the release checklist step " + std::to_string(i) + " lives in docs/release.md");
    bind_hashing(engine);
  }
  std::optional<double> last_use() { return engine.for_tests().models._reader_last_use.snapshot(); }

  tamberlow::testing::EnvGuard env_;
  tamberlow::testing::TempDir models_;
};

TEST_F(AskTest, CancelledDuringTheRetrievalOrNothingStoredMeansNoReaderLookUp) {
  use_reader();
  EXPECT_EQ(engine.ask("w", root(), "what is stored?"),
            Json({{"error", "no-context"}, {"hint", "memory is empty for this project"}}));
  EXPECT_FALSE(last_use().has_value());

  for (int i = 0; i < 6; ++i) add("the release checklist step " + std::to_string(i));
  auto cancel = std::make_shared<mr::CancelEvent>();
  Embedder inner = standin_models::hashing_embedder();
  engine.for_tests().models._embedder.with([&](Embedder& slot) {
    slot = [inner, cancel](const std::vector<std::string>& texts) {
      cancel->set();  // the asker hangs up while the context is gathered
      return inner(texts);
    };
  });
  AskOptions o;
  o.cancel = cancel;
  EXPECT_EQ(engine.ask("w", root(), "where is the release checklist?", o), Json({{"error", "cancelled"}}));
  EXPECT_FALSE(last_use().has_value());
  EXPECT_FALSE(engine.for_tests().models._reader.snapshot().has_value());
}

TEST_F(AskTest, ACompletionFunctionAnswersWithoutTheReader) {
  add("Le d\u00e9ploiement passe par scripts/d\u00e9ployer.sh \u2014 \u00e9tape finale");
  add_notes();
  std::string prompt;
  int busy_seen = -1;
  AskOptions o;
  o.complete = [&](const std::string& p) -> std::optional<std::string> {
    prompt = p;
    busy_seen = engine.for_tests().models._reader_busy.load();
    return "\n  scripts/d\u00e9ployer.sh  \n";
  };
  o.include_context = true;
  const std::string q = "o\u00f9 est le d\u00e9ploiement?";
  const Json reply = engine.ask("w", root(), q, o);
  ASSERT_TRUE(reply.contains("context")) << reply.dump();
  const std::string ctx = reply["context"].get<std::string>();
  EXPECT_NE(ctx.find("d\u00e9ployer.sh"), std::string::npos) << ctx;
  EXPECT_EQ(reply, Json({{"answer", "scripts/d\u00e9ployer.sh"},
                         {"ctx_chars", static_cast<long long>(base::cp_len(ctx))},
                         {"context", ctx}}));
  EXPECT_LT(base::cp_len(ctx), ctx.size()) << "characters, not bytes";
  EXPECT_EQ(prompt, reader_setup::build_prompt(ctx, q, reader_setup::default_framing()));
  EXPECT_EQ(busy_seen, 0);
  EXPECT_FALSE(last_use().has_value()) << "no reader look-up";

  // An empty framing is the default one; another is used as it is; no
  // context unless asked for.
  o.include_context = false;
  o.framing = "";
  EXPECT_FALSE(engine.ask("w", root(), q, o).contains("context"));
  EXPECT_EQ(prompt, reader_setup::build_prompt(ctx, q, reader_setup::default_framing()));
  o.framing = "You answer in one word.";
  engine.ask("w", root(), q, o);
  EXPECT_EQ(prompt, reader_setup::build_prompt(ctx, q, "You answer in one word."));
  // No answer, or an empty one, is no success.
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>(" \n")}) {
    o.complete = [&](const std::string&) { return none; };
    const Json failed = engine.ask("w", root(), q, o);
    EXPECT_EQ(failed["error"], "no-answer") << failed.dump();
    EXPECT_FALSE(failed.contains("answer"));
    EXPECT_NE(failed.value("hint", "").find(none ? "an empty text" : "no answer"), std::string::npos) << failed.dump();
  }
}

// With no reader model anywhere, the hint names the place in the models
// folder where one is looked for first: the real folder, the one the user
// is told to put a model in.
TEST_F(AskTest, WithoutAReaderModelTheHintNamesWhereOneIsLookedForFirst) {
  add_notes();
  tamberlow::testing::TempDir other_root;
  struct Case {
    std::string models_root;  // TAMBERLOW_MODELS_ROOT, "" for unset
    std::string named;
  } cases[] = {
      {"", models_.path() + "/reader/model.gguf"},
      {other_root.path(), other_root.path() + "/reader/model.gguf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.models_root);
    tamberlow::testing::EnvGuard scoped;
    if (!c.models_root.empty()) scoped.set("TAMBERLOW_MODELS_ROOT", c.models_root);
    EXPECT_EQ(engine.ask("w", root(), "where is the release checklist?"),
              Json({{"error", "reader-model-missing"},
                    {"hint", "no reader model at " + c.named +
                                 " \u2014 set TAMBERLOW_READER_GGUF to a GGUF model file (or put one there) and "
                                 "TAMBERLOW_LLM_BIN to a model server program; see \"Real models\" in README.md"}}));
  }
  EXPECT_TRUE(last_use().has_value()) << "looked up";
}

TEST_F(AskTest, ACancelEndsASlowCompletionAndTheBusyMark) {
  add_notes();
  use_reader(/*delay_ms=*/30000);
  auto cancel = std::make_shared<mr::CancelEvent>();
  AskOptions o;
  o.cancel = cancel;
  std::future<Json> reply = std::async(std::launch::async, [&] { return engine.ask("w", root(), "release?", o); });
  for (int i = 0; i < 3000 && engine.for_tests().models._reader_busy.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(engine.for_tests().models._reader_busy.load(), 1) << "the completion began";
  const Clock::time_point set_at = Clock::now();
  cancel->set();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Well under the server's 30 s delay (the cancel ends the call within
  // 0.25 s; the margin is for a loaded machine).
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - set_at).count(), 20.0);
  EXPECT_EQ(reply.get(), Json({{"error", "cancelled"}}));
  EXPECT_EQ(engine.for_tests().models._reader_busy.load(), 0);
}

// While one of two overlapping asks is still answering, the reader counts
// as busy and the idle unloader leaves it alone, whatever the clock says.
TEST_F(AskTest, OverlappingAsksKeepTheReaderFromTheIdleUnloader) {
  add_notes();
  use_reader(/*delay_ms=*/30000);
  std::atomic<double> mono{1000.0};
  base::set_monotonic_for_test([&] { return mono.load(); });
  struct Reset {
    ~Reset() { base::set_monotonic_for_test(nullptr); }
  } reset;

  auto cancel_a = std::make_shared<mr::CancelEvent>();
  auto cancel_b = std::make_shared<mr::CancelEvent>();
  auto ask_with = [&](std::shared_ptr<mr::CancelEvent> c) {
    return std::async(std::launch::async, [&, c] {
      AskOptions o;
      o.cancel = c;
      return engine.ask("w", root(), "release?", o);
    });
  };
  std::future<Json> a = ask_with(cancel_a);
  std::future<Json> b = ask_with(cancel_b);
  for (int i = 0; i < 6000 && engine.for_tests().models._reader_busy.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(engine.for_tests().models._reader_busy.load(), 2);
  cancel_a->set();
  ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(a.get(), Json({{"error", "cancelled"}}));
  mono.store(mono.load() + 100000.0);
  engine._unload_models_if_idle();
  EXPECT_TRUE(engine.for_tests().models._reader.snapshot().has_value()) << "the second ask still answers";

  cancel_b->set();
  ASSERT_EQ(b.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(engine.for_tests().models._reader_busy.load(), 0);
  EXPECT_EQ(last_use(), mono.load()) << "stamped when the completion ended";
  engine._unload_models_if_idle();
  EXPECT_TRUE(engine.for_tests().models._reader.snapshot().has_value()) << "just used";
  mono.store(mono.load() + 100000.0);
  engine._unload_models_if_idle();
  EXPECT_FALSE(engine.for_tests().models._reader.snapshot().has_value());
}

// A reader that answers nothing usable gives an error with its cause and
// what to do, said once in the log: an empty answer, an error status, and
// a prompt whose framing, rules and answer the reader's context cannot
// hold (nothing is sent then).
TEST_F(AskTest, AReaderThatGivesNoAnswerIsAnErrorWithItsCauseAndStep) {
  add_notes();
  use_reader();
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    long long max_tokens;
    std::vector<std::string> said;
  } cases[] = {
      {"empty", {{"STANDIN_SILENT_CHAT", "1"}}, ASK_MAX_TOKENS,
       {"answered the question with an empty text \u2014 try again; if it answers nothing again, set "
        "TAMBERLOW_READER_GGUF to another reader model"}},
      {"error status", {{"STANDIN_FAIL_STATUS", "500"}}, ASK_MAX_TOKENS,
       {"gave no answer to the question: it answered with HTTP status 500 \u2014 try again; if it keeps failing, "
        "start the daemon again, which starts the reader server anew"}},
      {"no room", {}, 32600,
       {"cannot take the prompt of the question: its context of 32768 tokens a slot cannot hold the prompt's ",
        " tokens that cannot be cut and an answer of 32600 \u2014 set TAMBERLOW_READER_GGUF to a reader model that "
        "takes a context of at least "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tamberlow::testing::EnvGuard scoped;
    for (const auto& [name, value] : c.env) scoped.set(name, value);
    AskOptions o;
    o.max_tokens = c.max_tokens;
    ::testing::internal::CaptureStderr();
    const Json reply = engine.ask("w", root(), "where is the release checklist?", o);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(reply.size(), 2u) << reply.dump();
    EXPECT_EQ(reply["error"], "no-answer");
    const std::string hint = reply.value("hint", "");
    ASSERT_TRUE(engine.for_tests().models._reader.snapshot().has_value());
    EXPECT_TRUE(hint.starts_with("the reader server at " + engine.for_tests().models._reader.snapshot()->url + " "))
        << hint;
    for (const std::string& words : c.said) EXPECT_NE(hint.find(words), std::string::npos) << hint;
    EXPECT_EQ(tamberlow::testing::count_of(err, "ask got no answer: " + hint + "\n"), 1u) << err;
    EXPECT_EQ(engine.for_tests().models._reader_busy.load(), 0);
    // The next case starts a reader of its own.
    const model_runtime::ServerProc proc = engine.for_tests().models._reader.snapshot()->proc;
    proc->kill();
    ASSERT_TRUE(tamberlow::testing::wait_until([&] { return proc->poll().has_value(); }));
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
