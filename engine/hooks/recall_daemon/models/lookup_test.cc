// The embed and rerank look-up and its callables, against the stand-in model
// server started as a real child process, with a fake monotonic clock.
#include "engine/hooks/recall_daemon/models/pool_test_support.h"
#include "engine/testing/processes.h"

#include "engine/hooks/_model_runtime/model_runtime.h"

#include <httplib.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace mr = model_runtime;

const char* const kEmbedUrl = "TAMBERLOW_EMBED_URL";
const char* const kEmbedGguf = "TAMBERLOW_EMBED_GGUF";
const char* const kRerankUrl = "TAMBERLOW_RERANK_URL";
const char* const kRerankGguf = "TAMBERLOW_RERANK_GGUF";

std::vector<std::string> expected_argv(const std::string& gguf, const std::string& url,
                                       std::vector<std::string> role_args) {
  std::vector<std::string> argv{tamberlow::testing::model_server_bin(), "-m", gguf, "--host", "127.0.0.1", "--port",
                                port_of(url), "-np", "1"};
  argv.insert(argv.end(), role_args.begin(), role_args.end());
  return argv;
}

// A health endpoint whose answers the test sets and counts, on `port`
// (0: any free one).
class FakeHealth {
 public:
  explicit FakeHealth(int port = 0) {
    server_.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.status = status.load();
      res.set_content("{}", "application/json");
    });
    port_ = port;
    if (port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else if (!server_.bind_to_port("127.0.0.1", port)) {
      port_ = -1;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    wait_until([this] { return server_.is_running(); }, 10.0);
  }
  ~FakeHealth() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::atomic<int> hits{0};
  std::atomic<int> status{200};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class LookupTest : public ModelPoolTest {
 protected:
  std::optional<std::string> embed_url(bool observe = false) {
    return pool()._model_url(ModelRole::kEmbed, kEmbedUrl, kEmbedGguf, {"--embeddings"}, observe);
  }
  std::optional<std::string> rerank_url(bool observe = false) {
    return pool()._model_url(ModelRole::kRerank, kRerankUrl, kRerankGguf, {"--reranking"}, observe);
  }
  // Starts the embed server through the look-up and waits until it is up.
  std::string start_embed() {
    use_standin();
    env_.set(kEmbedGguf, model_file("embed.gguf"));
    EXPECT_FALSE(pool().has_embedder());
    wait_started();
    EXPECT_TRUE(record(ModelRole::kEmbed).proc_running());
    return record(ModelRole::kEmbed).url.value_or("");
  }
};

TEST_F(LookupTest, FirstEmbedLookupStartsOneServerAndLaterLookupsServeIt) {
  use_standin();
  const std::string gguf = model_file("embed.gguf");
  env_.set(kEmbedGguf, gguf);
  env_.set("STANDIN_ARGV_FILE", dir_.file("argv.json"));
  StderrCapture err;

  // Observe mode reports only: a record appears, nothing else happens.
  EXPECT_FALSE(pool().has_embedder(/*observe=*/true));
  EXPECT_TRUE(has_record(ModelRole::kEmbed));
  EXPECT_FALSE(record(ModelRole::kEmbed).last_use.has_value());
  EXPECT_FALSE(record(ModelRole::kEmbed).loading.has_value());

  EXPECT_FALSE(pool().has_embedder());
  EXPECT_EQ(record(ModelRole::kEmbed).loading, true);
  EXPECT_EQ(record(ModelRole::kEmbed).last_use, clock_->now());
  EXPECT_FALSE(pool().has_embedder());  // still loading: no second start
  wait_started();
  const ModelRecord st = record(ModelRole::kEmbed);
  EXPECT_EQ(st.loading, false);
  ASSERT_TRUE(st.proc_running());
  const std::string url = st.url.value_or("");
  EXPECT_EQ(err.take(), "tamberlow-memory: embed server ready on " + url + "\n");
  EXPECT_EQ(mr::spawned_servers().size(), 1u);
  EXPECT_EQ(read_argv(dir_.file("argv.json")),
            expected_argv(gguf, url, {"--embeddings", "--pooling", "last", "-c", "2048", "-b", "2048", "-ub", "2048"}));

  // The first look-up after the start checks its health at once, then the
  // URL is answered for 30 s without a request.
  EXPECT_FALSE(record(ModelRole::kEmbed).hnext.has_value());
  Embedder embed = pool()._ensure_embedder();
  ASSERT_TRUE(embed);
  EXPECT_EQ(record(ModelRole::kEmbed).hnext, clock_->now() + 30.0);
  std::optional<std::vector<Embedding>> vectors = embed({"alpha beta", "gamma"});
  ASSERT_TRUE(vectors.has_value());
  ASSERT_EQ(vectors->size(), 2u);
  EXPECT_EQ((*vectors)[0].size(), 8u);
  EXPECT_EQ(embed_url(/*observe=*/true), url);
}

TEST_F(LookupTest, WedgedServerIsKilledAndRespawnedAfterItsHealthWindow) {
  const std::string url = start_embed();
  const double t0 = clock_->now();
  ASSERT_EQ(embed_url(), url);  // checked now: next check at t0 + 30
  const mr::ServerProc wedged = record(ModelRole::kEmbed).proc.value()->proc();
  ::kill(wedged->pid(), SIGSTOP);  // still running, but it answers nothing
  mr::set_probe_timeout_for_test(std::nullopt);

  StderrCapture err;
  clock_->set(t0 + 29.9);
  EXPECT_EQ(embed_url(), url);  // inside the window: no request at all
  clock_->set(t0 + 30.0);
  EXPECT_EQ(embed_url(), std::nullopt);
  EXPECT_EQ(record(ModelRole::kEmbed).loading, true);  // respawned in the same look-up
  EXPECT_EQ(record(ModelRole::kEmbed).hnext, t0 + 35.0);
  wait_started();
  const std::string out = err.take();
  EXPECT_EQ(out.rfind("tamberlow-memory: embed server wedged — respawning\n"
                      "tamberlow-memory: embed server ready on ",
                      0),
            0u)
      << out;
  EXPECT_TRUE(wait_until([&] { return wedged->poll().has_value(); }));
  EXPECT_TRUE(record(ModelRole::kEmbed).proc_running());
  EXPECT_NE(record(ModelRole::kEmbed).proc.value()->proc(), wedged);
}

// Out of descriptors, the probe cannot open its own socket: that says
// nothing about the server, which is kept (and asked again 5 s later).
TEST_F(LookupTest, AProbeThatFailedOnOurSideKeepsTheServer) {
  const std::string url = start_embed();
  const double t0 = clock_->now();
  ASSERT_EQ(embed_url(), url);
  const mr::ServerProc proc = record(ModelRole::kEmbed).proc.value()->proc();
  StderrCapture err;
  clock_->set(t0 + 30.0);
  std::optional<std::string> got;
  {
    tamberlow::testing::DescriptorShortage shortage;
    got = embed_url();
  }
  EXPECT_EQ(got, url);
  EXPECT_EQ(record(ModelRole::kEmbed).hnext, t0 + 35.0);
  EXPECT_FALSE(proc->poll().has_value());
  EXPECT_EQ(err.take(), "");
  clock_->set(t0 + 35.0);
  EXPECT_EQ(embed_url(), url);  // healthy again once descriptors are to be had
  EXPECT_EQ(record(ModelRole::kEmbed).hnext, t0 + 65.0);
}

// A failed call brings the health check forward: the next look-up probes
// the server instead of handing it out until the scheduled check.
TEST_F(LookupTest, AFailedCallBringsTheHealthCheckForward) {
  env_.set("STANDIN_FAIL_STATUS", "500");  // /health still answers 200
  const std::string url = start_embed();
  const double t0 = clock_->now();
  ASSERT_EQ(embed_url(), url);
  ASSERT_EQ(record(ModelRole::kEmbed).hnext, t0 + 30.0);
  Embedder embed = pool()._ensure_embedder();
  ASSERT_TRUE(embed);
  clock_->set(t0 + 1.0);
  EXPECT_EQ(embed({"alpha"}), std::nullopt);
  EXPECT_EQ(embed_url(), url);  // probed now, found healthy
  EXPECT_EQ(record(ModelRole::kEmbed).hnext, t0 + 31.0);
  // A hung server is then found out by its probe.
  const mr::ServerProc proc = record(ModelRole::kEmbed).proc.value()->proc();
  ::kill(proc->pid(), SIGSTOP);
  mr::set_probe_timeout_for_test(std::nullopt);
  pool()._suspect(ModelRole::kEmbed, url);
  StderrCapture err;
  EXPECT_EQ(embed_url(), std::nullopt);
  EXPECT_TRUE(wait_until([&] { return proc->poll().has_value(); }));
  wait_started();
  EXPECT_EQ(err.take().rfind("tamberlow-memory: embed server wedged — respawning\n", 0), 0u);
}

TEST_F(LookupTest, DiedServerIsRespawnedByTheNextLookup) {
  start_embed();
  const RecordProc old = record(ModelRole::kEmbed).proc.value();
  ::kill(old->proc()->pid(), SIGKILL);
  ASSERT_TRUE(wait_until([&] { return !old->running(); }));

  StderrCapture err;
  EXPECT_EQ(embed_url(), std::nullopt);
  EXPECT_EQ(record(ModelRole::kEmbed).loading, true);
  wait_started();
  const std::string out = err.take();
  EXPECT_EQ(out.rfind("tamberlow-memory: embed server died — respawning\n", 0), 0u) << out;
  EXPECT_TRUE(record(ModelRole::kEmbed).proc_running());
}

TEST_F(LookupTest, FailedStartBacksOffFor120Seconds) {
  use_standin();
  env_.set(kEmbedGguf, model_file("embed.gguf"));
  env_.set("STANDIN_EXIT_AT_ONCE", "1");
  StderrCapture err;
  const double t0 = clock_->now();
  EXPECT_EQ(embed_url(), std::nullopt);
  wait_started();
  ModelRecord st = record(ModelRole::kEmbed);
  EXPECT_EQ(st.loading, false);
  ASSERT_TRUE(st.proc.has_value());
  EXPECT_EQ(*st.proc, nullptr);
  EXPECT_EQ(st.next, t0 + 120.0);

  clock_->set(t0 + 119.9);
  EXPECT_EQ(embed_url(), std::nullopt);
  EXPECT_EQ(record(ModelRole::kEmbed).loading, false);  // backing off: no start
  clock_->set(t0 + 120.0);
  EXPECT_EQ(embed_url(), std::nullopt);
  EXPECT_EQ(record(ModelRole::kEmbed).loading, true);
  wait_started();
  // A failed start is reported, each time.
  const std::string failed =
      "tamberlow-memory: embed server start failed: the server ended while starting (exit status 1); its last "
      "lines: model_server: exiting at once (STANDIN_EXIT_AT_ONCE)\n";
  EXPECT_EQ(err.take(), failed + failed);
  EXPECT_EQ(mr::spawned_servers().size(), 2u);
}

// The extractor starts the program that just failed for the embed model:
// for the next 120 s it is said not to start either, unless the program
// is mended meanwhile (another file in its place, or the same one changed),
// and a start of it that succeeds forgets the failure.
TEST_F(LookupTest, AProgramThatFailedForOneRoleIsSaidToFailForTheExtractor) {
  // The stand-in behind a script of the test's own, which it can replace.
  const std::string bin = dir_.file("llm");
  auto write_program = [&](const std::string& body) {
    const std::string tmp = dir_.write("llm.new", "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod(tmp.c_str(), 0700), 0);
    ASSERT_EQ(::rename(tmp.c_str(), bin.c_str()), 0);
  };
  write_program("exit 1\n");
  env_.set("TAMBERLOW_LLM_BIN", bin);
  env_.set(kEmbedGguf, model_file("embed.gguf"));
  const std::string extractor_gguf = model_file("extractor.gguf");
  env_.set("TAMBERLOW_EXTRACTOR_GGUF", extractor_gguf);
  StderrCapture err;
  EXPECT_EQ(pool().why_not_serving(ModelRole::kExtractor), "");

  const double t0 = clock_->now();
  EXPECT_EQ(embed_url(), std::nullopt);
  wait_started();
  const std::string why = pool().why_not_serving(ModelRole::kExtractor);
  EXPECT_EQ(why.rfind("the extractor model server cannot start for now: its program " + bin +
                          " (TAMBERLOW_LLM_BIN) failed to start for the embed model in the last 120 s: the server "
                          "ended while starting (exit status 1)",
                      0),
            0u)
      << why;
  EXPECT_NE(why.find("\u2014 check that \"" + bin + " -m " + extractor_gguf + "\" runs"), std::string::npos) << why;
  clock_->set(t0 + 119.9);
  EXPECT_EQ(pool().why_not_serving(ModelRole::kExtractor), why);
  clock_->set(t0 + 120.0);
  EXPECT_EQ(pool().why_not_serving(ModelRole::kExtractor), "");

  // Failed again, then mended: what would start now is another program.
  EXPECT_EQ(embed_url(), std::nullopt);
  wait_started();
  EXPECT_NE(pool().why_not_serving(ModelRole::kExtractor), "");
  write_program("exec " + tamberlow::testing::model_server_bin() + " \"$@\"\n");
  EXPECT_EQ(pool().why_not_serving(ModelRole::kExtractor), "");
  // It serves once the embed role is started with it.
  clock_->set(t0 + 240.0);
  EXPECT_EQ(embed_url(), std::nullopt);
  wait_started();
  EXPECT_TRUE(record(ModelRole::kEmbed).proc_running());
  EXPECT_FALSE(pool()._program_failure.snapshot().has_value());
  (void)err.take();
}

// A start that failed holds the next one back for 120 s only while its
// program and model file stand as they were: one made runnable (the step
// the set-up problem advises), replaced, rewritten or touched, or a model
// file mended, is tried at the next look-up, and the failure is no longer
// said meanwhile. Nothing changed: no start.
TEST_F(LookupTest, AFailedStartIsTriedAgainAtOnceOnceItsFilesChange) {
  // The stand-in behind a script that refuses a model file without "good".
  const std::string serves = "grep -q good \"$2\" || exit 1\nexec " + tamberlow::testing::model_server_bin() + " \"$@\"\n";
  const std::string bin = dir_.file("llm");
  const std::string gguf = dir_.file("embed.gguf");
  auto write = [&](const std::string& path, const std::string& text, mode_t mode) {
    const std::string tmp = dir_.write("new", text);
    ASSERT_EQ(::chmod(tmp.c_str(), mode), 0);
    ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
  };
  auto rewrite_in_place = [&](const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  struct Case {
    const char* name;
    mode_t mode;                // the program's at the failed start
    const char* model;          // the model file's text then
    std::function<void()> change;
    bool tried;                 // started again at once
    bool serves;                // and it serves
  } cases[] = {
      {"made runnable", 0644, "good", [&] { ASSERT_EQ(::chmod(bin.c_str(), 0755), 0); }, true, true},
      {"replaced by a runnable file", 0644, "good", [&] { write(bin, "#!/bin/sh\n" + serves, 0755); }, true, true},
      {"rewritten in place, still not runnable", 0644, "good",
       [&] { rewrite_in_place(bin, "#!/bin/sh\n# mended\n" + serves); }, true, false},
      {"touched, still not runnable", 0644, "good",
       [&] {
         const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, bin.c_str(), times, 0), 0);
       },
       true, false},
      {"the model file mended", 0755, "bad", [&] { write(gguf, "good dim=8\n", 0644); }, true, true},
      {"nothing changed", 0644, "good", [] {}, false, false},
  };
  env_.set("TAMBERLOW_LLM_BIN", bin);
  env_.set(kEmbedGguf, gguf);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mr::kill_spawned_llms();
    pool_ = std::make_unique<ModelPool>();
    write(bin, "#!/bin/sh\n" + serves, c.mode);
    write(gguf, std::string(c.model) + " dim=8\n", 0644);
    StderrCapture err;
    const double t0 = clock_->now();
    EXPECT_EQ(embed_url(), std::nullopt);
    wait_started();
    ASSERT_EQ(record(ModelRole::kEmbed).next, t0 + 120.0);
    EXPECT_NE(pool().why_not_serving(ModelRole::kEmbed), "");

    c.change();
    // Mended: nothing is said against the start to come.
    EXPECT_EQ(pool().why_not_serving(ModelRole::kEmbed).empty(), c.serves);
    clock_->set(t0 + 1.0);
    EXPECT_EQ(embed_url(), std::nullopt);
    EXPECT_EQ(record(ModelRole::kEmbed).loading, c.tried);
    wait_started();
    EXPECT_EQ(record(ModelRole::kEmbed).proc_running(), c.serves);
    const std::string log = err.take();
    EXPECT_EQ(tamberlow::testing::count_of(log, "embed server start failed"), c.tried && !c.serves ? 2u : 1u) << log;
    // A start that failed again backs off again, from its own files.
    if (c.tried && !c.serves) {
      EXPECT_EQ(record(ModelRole::kEmbed).next, t0 + 121.0);
    }
  }
}

TEST_F(LookupTest, MissingProgramOrModelGivesNullWithoutBackoff) {
  env_.set("TAMBERLOW_LLM_BIN", dir_.file("no-such-program"));
  env_.set(kEmbedGguf, model_file("embed.gguf"));
  StderrCapture err;
  EXPECT_EQ(embed_url(), std::nullopt);
  EXPECT_FALSE(record(ModelRole::kEmbed).next.has_value());
  use_standin();
  env_.set(kEmbedGguf, dir_.file("missing.gguf"));
  EXPECT_EQ(embed_url(), std::nullopt);
  EXPECT_FALSE(record(ModelRole::kEmbed).loading.has_value());
  env_.set(kEmbedGguf, model_file("embed.gguf"));
  EXPECT_EQ(embed_url(), std::nullopt);  // tried again at once
  EXPECT_EQ(record(ModelRole::kEmbed).loading, true);
  wait_started();
  err.take();
}

// Why the role cannot start is logged once per cause, not at every look-up,
// and said by why_not_serving (the ping status and the offline hint) for as
// long as it holds; once mended and broken again, it is logged again.
TEST_F(LookupTest, ASetUpProblemIsLoggedOnceAndSaidWhileItHolds) {
  const std::string program = dir_.file("no-such-program");
  const std::string missing = dir_.file("missing.gguf");
  const std::string unset_cause =
      "the embed model cannot start: TAMBERLOW_LLM_BIN (the model server program) is not set and "
      "TAMBERLOW_EMBED_GGUF (the embed model file) is not set \u2014 make TAMBERLOW_LLM_BIN name the model server "
      "program and TAMBERLOW_EMBED_GGUF the embed model file (or TAMBERLOW_EMBED_URL a server that runs), then "
      "start the daemon again; bash scripts/run does so with stand-in models";
  const std::string bin_cause =
      "the embed model cannot start: the model server program " + program + " (TAMBERLOW_LLM_BIN) is missing \u2014 ";
  const std::string file_cause =
      "the embed model cannot start: the embed model file " + missing + " (TAMBERLOW_EMBED_GGUF) is missing \u2014 ";
  auto lookups = [&](int n) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(embed_url(), std::nullopt);
  };
  // What is said now, checked against the cause it must begin with.
  auto said = [&](const std::string& cause) {
    const std::string why = pool().why_not_serving(ModelRole::kEmbed);
    EXPECT_EQ(why.rfind(cause, 0), 0u) << why;
    EXPECT_EQ(pool().offline_hint(), why);
    return why;
  };

  StderrCapture err;
  lookups(3);
  const std::string unset_line = said(unset_cause);
  EXPECT_EQ(unset_line, unset_cause);
  env_.set("TAMBERLOW_LLM_BIN", program);
  env_.set(kEmbedGguf, model_file("embed.gguf"));
  lookups(3);
  const std::string bin_line = said(bin_cause);
  use_standin();
  env_.set(kEmbedGguf, missing);
  lookups(3);
  const std::string file_line = said(file_cause);

  env_.set(kEmbedGguf, model_file("embed.gguf"));
  lookups(1);
  EXPECT_EQ(pool().why_not_serving(ModelRole::kEmbed),
            "the embed model server is starting \u2014 try again in a few seconds");
  wait_started();
  ASSERT_TRUE(record(ModelRole::kEmbed).proc_running());
  EXPECT_EQ(pool().why_not_serving(ModelRole::kEmbed), "");

  // The server dies and the program has gone meanwhile: told again.
  const RecordProc old = record(ModelRole::kEmbed).proc.value();
  ::kill(old->proc()->pid(), SIGKILL);
  ASSERT_TRUE(wait_until([&] { return !old->running(); }));
  env_.set("TAMBERLOW_LLM_BIN", program);
  lookups(2);
  EXPECT_EQ(said(bin_cause), bin_line);

  const std::string out = err.take();
  const std::string ready = "tamberlow-memory: embed server ready on ";
  const std::size_t at = out.find(ready);
  ASSERT_NE(at, std::string::npos) << out;
  const std::size_t after = out.find('\n', at) + 1;
  EXPECT_EQ(out.substr(0, at), "tamberlow-memory: " + unset_line + "\ntamberlow-memory: " + bin_line +
                                   "\ntamberlow-memory: " + file_line + "\n");
  EXPECT_EQ(out.substr(after), "tamberlow-memory: " + bin_line + "\n");
}

TEST_F(LookupTest, RerankWaitsTenSecondsWhileTheEmbedServerIsExpected) {
  use_standin();
  const std::string gguf = model_file("rerank.gguf");
  env_.set(kRerankGguf, gguf);
  env_.set(kEmbedGguf, model_file("embed.gguf"));
  env_.set("STANDIN_ARGV_FILE", dir_.file("argv.json"));
  const double t0 = clock_->now();
  EXPECT_FALSE(pool().has_reranker());
  EXPECT_EQ(record(ModelRole::kRerank).next, t0 + 10.0);
  EXPECT_FALSE(record(ModelRole::kRerank).loading.has_value());
  clock_->set(t0 + 9.9);
  EXPECT_FALSE(pool().has_reranker());
  EXPECT_FALSE(record(ModelRole::kRerank).loading.has_value());

  // Without an embed server expected there is no waiting.
  env_.unset(kEmbedGguf);
  clock_->set(t0 + 10.0);
  StderrCapture err;
  EXPECT_FALSE(pool().has_reranker());
  EXPECT_EQ(record(ModelRole::kRerank).loading, true);
  wait_started();
  const std::string url = record(ModelRole::kRerank).url.value_or("");
  EXPECT_EQ(err.take(), "tamberlow-memory: rerank server ready on " + url + "\n");
  EXPECT_EQ(read_argv(dir_.file("argv.json")), expected_argv(gguf, url, {"--reranking", "-c", "512"}));
  EXPECT_TRUE(pool().has_reranker());
}

// A server named by URL is only health-checked, on a schedule: 30 s after
// a healthy answer; 2 s after an answer that it is loading its model (503,
// as a model server answers everything while it loads), when it is warming
// and said to be loading; after checks in a row that got no answer (a
// server whose port opens a moment after it starts, or a restart) 2 s after
// the first, each wait twice the one before, up to 60 s.
TEST_F(LookupTest, EnvironmentUrlIsOnlyHealthCheckedOnItsSchedule) {
  FakeHealth health;
  env_.set(kEmbedUrl, health.url());
  use_standin();  // a program and a model are there, yet never started
  env_.set(kEmbedGguf, model_file("embed.gguf"));
  StderrCapture err;
  const double t0 = clock_->now();

  EXPECT_EQ(embed_url(/*observe=*/true), std::nullopt);  // never checked yet
  EXPECT_EQ(health.hits, 0);
  // A server that answers an error is there: its answer is named.
  const std::string down = "the embed server at " + health.url() + " (TAMBERLOW_EMBED_URL) answered HTTP status 500 "
                           "to GET " + health.url() + "/health \u2014 check the server's own log; the daemon asks it "
                           "again by itself, or start the daemon again with TAMBERLOW_EMBED_URL naming one that runs";
  const std::string loading = "the embed server at " + health.url() +
                              " (TAMBERLOW_EMBED_URL) is loading its model \u2014 wait a few seconds; the daemon uses "
                              "it as soon as it serves";
  struct Step {
    double at;      // seconds after t0
    int status;     // what /health answers then (0: as before)
    bool serves;    // the look-up answers the URL
    int hits;       // health requests so far
    double next;    // next check, seconds after t0
    std::string why;  // why_not_serving then
  } steps[] = {
      {0.0, 200, true, 1, 30.0, ""},
      {29.9, 0, true, 1, 30.0, ""},
      {30.0, 500, false, 2, 32.0, down},  // asked again within seconds
      {31.9, 0, false, 2, 32.0, down},
      {32.0, 0, false, 3, 36.0, down},  // still down: each wait twice the last
      {36.0, 0, false, 4, 44.0, down},
      {44.0, 0, false, 5, 60.0, down},
      {60.0, 0, false, 6, 92.0, down},
      {92.0, 0, false, 7, 152.0, down},  // the longest wait
      {152.0, 0, false, 8, 212.0, down},
      {212.0, 503, false, 9, 214.0, loading},
      {214.0, 0, false, 10, 216.0, loading},  // still loading
      {216.0, 200, true, 11, 246.0, ""},
      {246.0, 503, false, 12, 248.0, loading},  // restarted: loading again
      {248.0, 500, false, 13, 250.0, down},     // loading was an answer too
      {250.0, 200, true, 14, 280.0, ""},
  };
  for (const Step& s : steps) {
    if (s.status != 0) health.status = s.status;
    clock_->set(t0 + s.at);
    EXPECT_EQ(embed_url(), s.serves ? std::optional<std::string>(health.url()) : std::nullopt) << s.at;
    EXPECT_EQ(embed_url(/*observe=*/true), s.serves ? std::optional<std::string>(health.url()) : std::nullopt)
        << s.at;
    EXPECT_EQ(health.hits, s.hits) << s.at;
    EXPECT_EQ(record(ModelRole::kEmbed).next, t0 + s.next) << s.at;
    EXPECT_EQ(pool().why_not_serving(ModelRole::kEmbed), s.why) << s.at;
  }
  // The log says each once: the URL does not answer, it loads, and so on,
  // each time it changes from serving or from the other.
  const std::string log = "tamberlow-memory: ";
  EXPECT_EQ(err.take(), log + down + "\n" + log + loading + "\n" + log + loading + "\n" + log + down + "\n");
  EXPECT_TRUE(mr::spawned_servers().empty());
}

// A URL nothing listens on is asked again on its back-off; meanwhile its
// port is looked at, and once a server listens there the next look-up
// asks it at once, whatever the back-off: one loading its model is said
// to be loading, and is due again when its own check comes. A server that
// answered with an error is not looked at so.
TEST_F(LookupTest, AUrlIsAskedAtOnceWhenItsPortOpens) {
  int port = 0;
  std::string url;
  {
    FakeHealth gone;
    port = std::stoi(port_of(gone.url()));
    url = gone.url();
  }
  env_.set(kEmbedUrl, url);
  const double t0 = clock_->now();
  StderrCapture err;
  EXPECT_EQ(embed_url(), std::nullopt);
  const std::string absent = "no embed server answers at " + url + " (TAMBERLOW_EMBED_URL) \u2014 start it, or start "
                             "the daemon again with TAMBERLOW_EMBED_URL naming one that runs";
  EXPECT_EQ(pool().why_not_serving(ModelRole::kEmbed), absent);
  EXPECT_EQ(record(ModelRole::kEmbed).next, t0 + 2.0);
  EXPECT_FALSE(pool().url_check_due());
  EXPECT_EQ(record(ModelRole::kEmbed).next, t0 + 2.0);

  FakeHealth server(port);
  ASSERT_EQ(server.url(), url) << "the port was taken meanwhile";
  server.status = 503;
  clock_->set(t0 + 1.0);
  EXPECT_TRUE(pool().url_check_due());
  EXPECT_EQ(embed_url(), std::nullopt);
  EXPECT_EQ(server.hits, 1);
  EXPECT_EQ(pool().why_not_serving(ModelRole::kEmbed),
            "the embed server at " + url + " (TAMBERLOW_EMBED_URL) is loading its model \u2014 wait a few seconds; "
            "the daemon uses it as soon as it serves");
  EXPECT_FALSE(pool().url_check_due()) << "a loading server is asked on its own schedule";
  server.status = 500;
  clock_->set(t0 + 3.0);
  EXPECT_TRUE(pool().url_check_due()) << "its check has come";
  EXPECT_EQ(embed_url(), std::nullopt);
  EXPECT_EQ(server.hits, 2);
  EXPECT_FALSE(pool().url_check_due()) << "a server that answered an error is asked on its back-off";
  EXPECT_EQ(server.hits, 2);
  server.status = 200;
  clock_->set(t0 + 5.0);
  EXPECT_EQ(embed_url(), url);
}

TEST_F(LookupTest, GateRefusalIsReportedOncePerReasonAndBacksOff15Seconds) {
  use_standin();
  env_.set(kRerankGguf, model_file("rerank.gguf"));
  set_free_memory(1LL << 30);
  const std::string line = "tamberlow-memory: rerank skipped: needs ~1.5 GB free (model + headroom)\n";
  const double t0 = clock_->now();
  {
    StderrCapture err;
    EXPECT_EQ(rerank_url(), std::nullopt);
    EXPECT_EQ(record(ModelRole::kRerank).next, t0 + 15.0);
    clock_->set(t0 + 14.9);
    EXPECT_EQ(rerank_url(), std::nullopt);  // backing off: the gate is not asked
    clock_->set(t0 + 15.0);
    EXPECT_EQ(rerank_url(), std::nullopt);  // asked again, same reason: silent
    EXPECT_EQ(err.take(), line);
    EXPECT_EQ(record(ModelRole::kRerank).gate_reason, line.substr(18, line.size() - 19));
  }
  // One allowed look-up clears the reason (its start fails and backs off),
  // so the next refusal is reported again.
  set_free_memory(64LL << 30);
  env_.set("STANDIN_EXIT_AT_ONCE", "1");
  clock_->set(t0 + 30.0);
  EXPECT_EQ(rerank_url(), std::nullopt);
  EXPECT_EQ(record(ModelRole::kRerank).gate_reason, "");
  wait_started();
  set_free_memory(1LL << 30);
  clock_->set(t0 + 150.0);
  StderrCapture err;
  EXPECT_EQ(rerank_url(), std::nullopt);
  EXPECT_EQ(err.take(), line);
}

TEST_F(LookupTest, EmbedIsNeverGated) {
  use_standin();
  env_.set(kEmbedGguf, model_file("embed.gguf"));
  set_free_memory(0);
  EXPECT_EQ(embed_url(), std::nullopt);
  EXPECT_EQ(record(ModelRole::kEmbed).loading, true);
  EXPECT_EQ(record(ModelRole::kEmbed).gate_reason, "");
  wait_started();
}

TEST_F(LookupTest, GateRefusalEvictsIdleServersThenAsksAgain) {
  use_standin();
  env_.set(kRerankGguf, model_file("rerank.gguf"));
  pool()._reader.with([&](auto& h) { h = mr::LlmServerHandle{sleeper(), "http://127.0.0.1:1"}; });
  pool()._reader_last_use.with([](auto& t) { t = 50.0; });
  pool()._extractor.with([&](auto& h) { h = mr::LlmServerHandle{sleeper(), "http://127.0.0.1:2"}; });
  pool()._extractor_last_use = 70.0;
  set_free_memory(1LL << 30);

  // Both evictions help nothing: two attempts, then the refusal stands.
  StderrCapture err;
  EXPECT_EQ(rerank_url(), std::nullopt);
  EXPECT_EQ(err.take(),
            "tamberlow-memory: evicting idle reader to make room for rerank\n"
            "tamberlow-memory: evicting idle extractor to make room for rerank\n"
            "tamberlow-memory: extractor unloaded (idle)\n"
            "tamberlow-memory: rerank skipped: needs ~1.5 GB free (model + headroom)\n");
  EXPECT_FALSE(pool()._reader.snapshot().has_value());
  EXPECT_FALSE(pool()._extractor.snapshot().has_value());

  // Nothing left to evict: refused without a pause.
  clock_->advance(15.0);
  StderrCapture err2;
  EXPECT_EQ(rerank_url(), std::nullopt);
  EXPECT_EQ(err2.take(), "");

  // An eviction that frees enough: the gate allows and the start begins.
  pool()._reader.with([&](auto& h) { h = mr::LlmServerHandle{sleeper(), "http://127.0.0.1:1"}; });
  std::atomic<int> asks{0};
  set_free_memory_fn([&asks]() -> std::optional<long long> { return ++asks == 1 ? (1LL << 30) : (64LL << 30); });
  clock_->advance(15.0);
  StderrCapture err3;
  EXPECT_EQ(rerank_url(), std::nullopt);
  EXPECT_EQ(record(ModelRole::kRerank).loading, true);
  EXPECT_EQ(asks, 2);
  wait_started();
  EXPECT_EQ(err3.take().rfind("tamberlow-memory: evicting idle reader to make room for rerank\n"
                              "tamberlow-memory: rerank server ready on ",
                              0),
            0u);
}

TEST_F(LookupTest, LookupWhileLoadingNeitherGatesNorEvicts) {
  use_standin();
  env_.set(kRerankGguf, model_file("rerank.gguf"));
  env_.set("STANDIN_WARMUP_PROBES", "6");  // about 3 s of loading
  EXPECT_EQ(rerank_url(), std::nullopt);
  ASSERT_EQ(record(ModelRole::kRerank).loading, true);

  // The starting server's memory is gone from the free figure now.
  const mr::ServerProc reader = sleeper();
  pool()._reader.with([&](auto& h) { h = mr::LlmServerHandle{reader, "http://127.0.0.1:1"}; });
  set_free_memory(1LL << 30);
  StderrCapture err;
  EXPECT_EQ(rerank_url(), std::nullopt);
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(record(ModelRole::kRerank).gate_reason, "");
  EXPECT_FALSE(record(ModelRole::kRerank).next.has_value());
  EXPECT_TRUE(pool()._reader.snapshot().has_value());
  wait_started();
  EXPECT_TRUE(record(ModelRole::kRerank).proc_running());
}

TEST_F(LookupTest, ConcurrentLookupsStartOneServer) {
  use_standin();
  env_.set(kEmbedGguf, model_file("embed.gguf"));
  StderrCapture err;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!pool().has_embedder()) ++answered;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered, 8);  // nobody waits for the start
  wait_started();
  EXPECT_EQ(mr::spawned_servers().size(), 1u);
  const std::string out = err.take();
  EXPECT_EQ(out.find("ready on "), out.rfind("ready on "));
  EXPECT_TRUE(pool().has_embedder());
}

TEST_F(LookupTest, CallablesAnswerEmptyOnceTheirServerIsGone) {
  start_embed();
  Embedder embed = pool()._ensure_embedder();
  ASSERT_TRUE(embed);
  record(ModelRole::kEmbed).proc.value()->proc()->kill();
  ASSERT_TRUE(wait_until([&] { return !record(ModelRole::kEmbed).proc_running(); }));
  EXPECT_EQ(embed({"text"}), std::nullopt);
}

TEST_F(LookupTest, RerankerScoresAndDeclinesUselessInput) {
  use_standin();
  env_.set(kRerankGguf, model_file("rerank.gguf"));
  EXPECT_FALSE(pool().has_reranker());
  wait_started();
  Reranker rerank = pool()._ensure_reranker();
  ASSERT_TRUE(rerank);
  EXPECT_TRUE(rerank({}).empty());
  EXPECT_TRUE(rerank({{"cat", "dog"}, {"cat", "dog"}}).empty());  // all scores equal
  EXPECT_EQ(rerank({{"cat food", "cat food here"}, {"cat food", "nothing"}}), (std::vector<double>{1.0, 0.0}));
}

TEST_F(LookupTest, OverrideSlotsNeedNoServer) {
  pool()._embedder.with([](Embedder& e) { e = [](const std::vector<std::string>&) { return std::vector<Embedding>{}; }; });
  EXPECT_TRUE(pool().has_embedder());
  EXPECT_FALSE(has_record(ModelRole::kEmbed));
  EXPECT_FALSE(pool().has_reranker(/*observe=*/true));
  EXPECT_TRUE(has_record(ModelRole::kRerank));
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
