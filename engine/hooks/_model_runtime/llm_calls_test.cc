// The HTTP calls, against the stand-in model server run as a real child
// process; replies the stand-in never gives come from a small in-process
// server, and the cancel is watched from a raw socket peer.

#include "engine/hooks/_model_runtime/model_runtime.h"

#include "engine/hooks/_model_runtime/endpoint.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/testing/testing.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tamberlow::model_runtime {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Answers every POST with a reply the test sets, and counts the requests.
class CannedServer {
 public:
  CannedServer() {
    // The handler runs on the server's own threads, so what it shares with the test goes through
    // mu_. Since ".*" takes any path, a call to a wrong path still gets the set reply; tests catch
    // that through last_path().
    svr_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      ++requests_;
      last_path_ = req.path;
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // Binding comes before the thread starts, so port_ is already fixed when url() is first read
    // and needs no lock.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks for as long as the server runs, hence the thread; the wait that
    // follows keeps a test from using a server that is not serving yet.
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(milliseconds(1));
  }
  ~CannedServer() {
    // stop() has to come before join(): it is what makes listen_after_bind() return and the thread
    // end.
    svr_.stop();
    thread_.join();
  }
  // Status and body change under one lock, so a request can't be answered with the status of one
  // case and the body of another.
  void reply(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  int requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::string last_path() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_path_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server svr_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  int requests_ = 0;
  std::string last_path_;
  int port_ = 0;
  std::thread thread_;
};

// A peer that takes one connection, keeps the first bytes it receives, never
// answers, and notes when the client closes the connection.
class SilentPeer {
 public:
  SilentPeer() {
    // SOCK_CLOEXEC keeps the listening socket from being inherited by child programs started while
    // it is open.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which asks the system for a free one; getsockname()
    // then writes the real port back into the same struct.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(listen_fd_, 1);
    port_ = ntohs(addr.sin_port);
    // The socket is listening before this thread exists, so a client can connect as soon as the
    // constructor is done, even if accept() has not been reached yet.
    thread_ = std::thread([this] {
      int c = ::accept(listen_fd_, nullptr, nullptr);
      // On Linux the destructor's shutdown() wakes a waiting accept() with an error, so a peer
      // that nobody connected to still ends its thread.
      if (c < 0) return;
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // 0 is an orderly close by the client and a negative value a broken connection; both count
        // as closed.
        if (n <= 0) break;
        // The lock is taken after recv() returns and dropped at the end of each turn, so
        // received() is never held up by a wait for bytes.
        std::lock_guard<std::mutex> lock(mu_);
        // The limit is tested before the append: with 4095 bytes held, a full read still brings
        // the text to 8191. Later bytes are read and dropped, because the loop must go on to
        // notice the close.
        if (received_.size() < 4096) received_.append(buf, static_cast<std::size_t>(n));
      }
      closed_at_ = Clock::now().time_since_epoch().count();
      ::close(c);
    });
  }
  ~SilentPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // The destructor shuts the listening socket, not an accepted connection, so this join returns
    // only once the client has closed its end. A test must let its call finish before the peer
    // goes out of scope.
    thread_.join();
  }
  int port() const { return port_; }
  std::string received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  long long closed_at() const { return closed_at_.load(); }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string received_;
  // Raw steady-clock ticks, with 0 for "not closed yet". It is atomic because the peer's thread
  // writes it without holding mu_.
  std::atomic<long long> closed_at_{0};
  std::thread thread_;
};

// One stand-in server for the whole file. It answers "empty" with "" and
// "null" with a null content, and remembers the latest request body.
class LlmCallsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    dir_->write("script.json", R"([{"match": "empty", "reply": ""}, {"match": "null", "reply": null}])");
    // These must be set before the spawn, since a child process gets its environment when it
    // starts.
    testing::EnvGuard env;
    env.set("STANDIN_SCRIPT", dir_->file("script.json"));
    env.set("STANDIN_LAST_REQUEST_FILE", dir_->file("last.json"));
    auto h = _spawn_llm_server(testing::model_server_bin(), dir_->write("model.gguf", "dim=8\n"), {});
    ASSERT_TRUE(h);
    url_ = new std::string(h->url);
  }
  static void TearDownTestSuite() {
    kill_spawned_llms();
    delete url_;
    delete dir_;
  }
  static std::string last_body() { return base::read_file(dir_->file("last.json")).value_or("<none>"); }
  static void forget_last_body() { base::remove_file(dir_->file("last.json")); }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string* url_ = nullptr;
  // Unlike the static members above, this one belongs to a single test, as GoogleTest builds a new
  // fixture object for each.
  testing::EnvGuard env_;
};

TEST_F(LlmCallsTest, CompletionBodyAndSeed) {
  const std::string head = R"({"messages": [{"role": "user", "content": "h\u00e9llo"}], "temperature": 0.1, )";
  const std::string tail = R"("stream": false, "cache_prompt": true, "chat_template_kwargs": {"enable_thinking": false})";
  // An empty seed acts like an unset one and adds no member. " 7 " goes out as 7, so blanks around
  // the number are accepted.
  struct Case {
    std::optional<std::string> seed;
    std::string seed_part;
  } cases[] = {{std::nullopt, ""}, {"", ""}, {"42", ", \"seed\": 42"}, {" 7 ", ", \"seed\": 7"}, {"-3", ", \"seed\": -3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed.value_or("<unset>"));
    if (c.seed) {
      env_.set("TAMBERLOW_EXTRACT_SEED", *c.seed);
    } else {
      env_.unset("TAMBERLOW_EXTRACT_SEED");
    }
    EXPECT_EQ(_llm_complete(*url_ + "/", "h\u00e9llo"), std::optional<std::string>("ok: h\u00e9llo"));
    EXPECT_EQ(last_body(), head + "\"max_tokens\": 800, " + tail + c.seed_part + "}");
  }
  // The last case left the seed at -3, which would otherwise show up in the next body.
  env_.unset("TAMBERLOW_EXTRACT_SEED");
  EXPECT_TRUE(_llm_complete(*url_, "h\u00e9llo", 90.0, 64));
  EXPECT_EQ(last_body(), head + "\"max_tokens\": 64, " + tail + "}");

  // A seed that is no integer fails every completion before anything is sent.
  forget_last_body();
  env_.set("TAMBERLOW_EXTRACT_SEED", "4x");
  // chat_call reads the seed before its try block, so this exception reaches the caller instead of
  // turning into a failure text. The same holds below when a cancel event is passed.
  EXPECT_THROW(_llm_complete(*url_, "x"), std::invalid_argument);
  CancelEvent cancel;
  EXPECT_THROW(_llm_complete(*url_, "x", 30.0, 800, &cancel), std::invalid_argument);
  EXPECT_EQ(last_body(), "<none>");
}

TEST_F(LlmCallsTest, CompletionReplies) {
  // An empty string is still a string and so a valid answer, while a null content fails
  // is_string() in first_choice_text and gives no value.
  EXPECT_EQ(_llm_complete(*url_, "say empty"), std::optional<std::string>(""));
  EXPECT_EQ(_llm_complete(*url_, "say null"), std::nullopt);
  CancelEvent unset;
  EXPECT_EQ(_llm_complete(*url_, "the cancellable road", 30.0, 800, &unset),
            std::optional<std::string>("ok: the cancellable road"));

  CannedServer canned;
  const std::string answer = R"({"choices": [{"message": {"content": "fine"}}]})";
  // An error status is no answer on every road, whatever its body holds.
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> answer;
  } cases[] = {
      {200, answer, "fine"},
      {500, answer, std::nullopt},
      {400, answer, std::nullopt},
      {200, R"({"choices": []})", std::nullopt},
      {200, R"({"choices": [{"message": {}}]})", std::nullopt},
      {200, R"([1, 2])", std::nullopt},
      {200, "not json", std::nullopt},
      {200, "{\"choices\": [{\"message\": {\"content\": \"\xff\"}}]}", std::nullopt},
  };
  // Each reply goes through the plain call, the call with a cancel event that stays unset, and the
  // call that takes a ready body. The reply with byte \xff is turned down by the UTF-8 check
  // before any parsing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    canned.reply(c.status, c.body);
    EXPECT_EQ(_llm_complete(canned.url(), "q"), c.answer);
    EXPECT_EQ(_llm_complete(canned.url() + "/", "q", 5.0, 800, &unset), c.answer);
    // This body names no max_tokens, so the answer's cap is worked out from an empty optional.
    EXPECT_EQ(_llm_complete_cancellable(canned.url(), R"({"messages": [{"role": "user", "content": "q"}]})", 5.0,
                                        unset),
              c.answer);
    EXPECT_EQ(canned.last_path(), "/v1/chat/completions");
  }
  SilentPeer nobody;  // accepts, then never answers: the time-out ends the wait
  const auto t0 = Clock::now();
  EXPECT_EQ(_llm_complete("http://127.0.0.1:" + std::to_string(nobody.port()), "q", 0.3), std::nullopt);
  // The bound is far above the 0.3 s time-out: it tells a time-out from a hang and does not
  // measure how exact the time-out is.
  EXPECT_LT(Clock::now() - t0, milliseconds(30000));  // the peer never answers
}

TEST_F(LlmCallsTest, CancelBeforeAndDuringCompletion) {
  CannedServer canned;
  CancelEvent cancel;
  cancel.set();
  // chat_call looks at the event before it calls the server, so the request count below must stay
  // at 0.
  EXPECT_EQ(_llm_complete(canned.url(), "q", 30.0, 800, &cancel), std::nullopt);
  EXPECT_EQ(canned.requests(), 0);

  // Cancelled mid-wait, once the peer holds the request: no value long
  // before the 600 s time-out, and the peer sees the close.
  SilentPeer peer;
  CancelEvent later;
  std::atomic<long long> cancelled_at{0};
  std::thread trigger([&] {
    // The blank line ends the request's headers, so from here on the client's request has reached
    // the peer.
    tamberlow::testing::wait_until([&] { return peer.received().find("\r\n\r\n") != std::string::npos; }, 60.0);
    // The time is noted before set(), so neither the return nor a close caused by the cancel can
    // appear to come before it.
    cancelled_at = Clock::now().time_since_epoch().count();
    later.set();
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port()) + "/reader/";
  EXPECT_EQ(_llm_complete(base, "q", 600.0, 800, &later), std::nullopt);
  const long long returned = Clock::now().time_since_epoch().count();
  trigger.join();
  // Takes the clock's raw ticks as nanoseconds, which is the period of steady_clock in libstdc++
  // and libc++.
  auto ms = [](long long ns) { return std::chrono::duration_cast<milliseconds>(std::chrono::nanoseconds(ns)).count(); };
  EXPECT_LT(ms(returned - cancelled_at), 30000);
  // The peer's thread may notice the close after the call has returned, so the test waits for it.
  // It must be an ASSERT: a closed_at() still at 0 would make the next difference hugely negative,
  // and that check would pass.
  ASSERT_TRUE(tamberlow::testing::wait_until([&] { return peer.closed_at() != 0; }, 60.0));
  EXPECT_LT(ms(peer.closed_at() - cancelled_at), 30000);
  // The base path of the URL is kept, as on the plain road.
  EXPECT_EQ(peer.received().rfind("POST /reader/v1/chat/completions HTTP/1.1\r\n", 0), 0u) << peer.received();
}

TEST_F(LlmCallsTest, CancellableCompletionNeverDowngradesHttps) {
  SilentPeer peer;
  CancelEvent cancel;
  std::thread trigger([&] {
    // Waits for any byte rather than for the end of HTTP headers, which a TLS client would not
    // send in the clear.
    tamberlow::testing::wait_until([&] { return !peer.received().empty(); }, 60.0);
    cancel.set();
  });
  EXPECT_EQ(_llm_complete("https://127.0.0.1:" + std::to_string(peer.port()), "secret memory", 5.0, 800, &cancel),
            std::nullopt);
  trigger.join();
  const std::string got = peer.received();
  // Must stop the test when nothing came, since the next check reads got[0].
  ASSERT_FALSE(got.empty());
  // A TLS record starts with its content type, and 0x16 is a handshake; a plain HTTP request would
  // start with the "P" of POST, 0x50.
  EXPECT_EQ(static_cast<unsigned char>(got[0]), 0x16) << "expected a TLS handshake";
  EXPECT_EQ(got.find("secret memory"), std::string::npos);
}

TEST_F(LlmCallsTest, Embeddings) {
  auto v = _llm_embed(*url_ + "/", {"alpha beta", "caf\u00e9", ""});
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 3u);
  // 8 is the "dim=8" that the fixture wrote into model.gguf.
  for (const auto& vec : *v) EXPECT_EQ(vec.size(), 8u);
  // The empty text is sent like the others, so there are as many inputs as vectors expected back.
  EXPECT_EQ(last_body(), R"({"input": ["alpha beta", "caf\u00e9", ""]})");

  CannedServer canned;
  // Each vector is the text's its "index" names, wherever the reply lists it.
  canned.reply(200, R"({"data": [{"index": 1, "embedding": [1.5, -2]}, {"index": 0, "embedding": [0.25, 4]}]})");
  EXPECT_EQ(_llm_embed(canned.url(), {"a", "b"}), (std::vector<std::vector<double>>{{0.25, 4.0}, {1.5, -2.0}}));
  EXPECT_EQ(canned.last_path(), "/v1/embeddings");
  // In turn: an entry without its vector, a reply without "data", and a vector holding text. Each
  // makes the whole call give no value.
  for (const char* bad : {R"({"data": [{"index": 0}]})", R"({"vectors": []})", R"({"data": [{"embedding": ["x"]}]})"}) {
    canned.reply(200, bad);
    EXPECT_EQ(_llm_embed(canned.url(), {"a"}), std::nullopt) << bad;
  }
  // The body alone would be a usable reply, so it is the status that decides here.
  canned.reply(503, R"({"data": [{"embedding": [1]}]})");
  EXPECT_EQ(_llm_embed(canned.url(), {"a"}), std::nullopt);
}

TEST_F(LlmCallsTest, RerankAgainstTheStandIn) {
  // The pairs carry different queries on purpose: the request expected below has a single "query",
  // taken from the first pair.
  const Pairs pairs = {{"sqlite lock timeout", "the build uses cmake"},
                       {"ignored query", "raise the sqlite lock timeout to 30 s"},
                       {"ignored query", "lunch is at noon"}};
  std::vector<double> s = _llm_rerank(*url_ + "/", pairs);
  ASSERT_EQ(s.size(), 3u);
  // Exact equality holds because the best score is scaled as (hi - lo) / (hi - lo).
  EXPECT_EQ(s[1], 1.0);
  EXPECT_EQ(last_body(),
            R"({"query": "sqlite lock timeout", "documents": ["the build uses cmake", )"
            R"("raise the sqlite lock timeout to 30 s", "lunch is at noon"]})");
  // With a single score the best and the worst are the same, so the spread is 0, below
  // kRerankMinSpread, and no scores are returned.
  EXPECT_TRUE(_llm_rerank(*url_, {{"q", "one document"}}).empty());
  // A server whose best result names no document, or another's, scores
  // nothing, though its call did not fail.
  for (const char* form : {"out", "repeat"}) {
    SCOPED_TRACE(form);
    testing::EnvGuard env;
    // The fixture's server is already running and keeps its own environment, so this setting needs
    // a server of its own, started after it.
    env.set("STANDIN_RERANK_INDEX", form);
    const std::optional<LlmServerHandle> broken = _spawn_llm_server(testing::model_server_bin(), dir_->file("model.gguf"), {});
    ASSERT_TRUE(broken);
    // Starts as true so that the check below proves _llm_rerank cleared it.
    bool failed = true;
    EXPECT_TRUE(_llm_rerank(broken->url, pairs, &failed).empty());
    EXPECT_FALSE(failed);
    broken->proc->kill();
  }
}

// A base URL ending in "/v1", as clients of the OpenAI-style API are
// given, names the server's root, spelt with or without a "/"; a host
// named v1, or a path that only ends in the letters, is left as it is.
TEST_F(LlmCallsTest, AV1BaseUrlNamesTheServersRoot) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/health"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/health"},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/health"},
      {"http://127.0.0.1:8080/v1/", "http://127.0.0.1:8080/health"},
      {"http://127.0.0.1:8080//v1//", "http://127.0.0.1:8080/health"},
      {"http://proxy/models/v1", "http://proxy/models/health"},
      {"http://proxy/api/v10", "http://proxy/api/v10/health"},
      {"http://v1", "http://v1/health"},
      {"http://v1/", "http://v1/health"},
  };
  // Compares the joined text alone, without a connection, so hosts such as "proxy" need not exist.
  for (const auto& [base, want] : cases) EXPECT_EQ(endpoint(base, "/health"), want) << base;
  for (const std::string suffix : {"/v1", "/v1/"}) {
    EXPECT_EQ(_llm_probe(*url_ + suffix), Health::kHealthy) << suffix;
    ASSERT_TRUE(_llm_embed(*url_ + suffix, {"alpha"})) << suffix;
    EXPECT_EQ(_llm_complete(*url_ + suffix, "hello"), "ok: hello") << suffix;
  }
}

TEST_F(LlmCallsTest, RerankNormalisation) {
  CannedServer canned;
  // Without pairs _llm_rerank returns before it builds a request, as the count below confirms.
  EXPECT_TRUE(_llm_rerank(canned.url(), {}).empty());
  EXPECT_EQ(canned.requests(), 0);

  // Keeps the results in the order given, so a case can list them out of index order.
  auto results = [](std::vector<std::pair<int, double>> r) {
    base::Json list = base::Json::array();
    for (auto [i, x] : r) list.push_back({{"index", i}, {"relevance_score", x}});
    return base::dump_spaced(base::Json{{"results", list}});
  };
  // Three documents are sent, but a reply may name fewer; the scores then have one entry per
  // result, in index order, which is why some cases expect two.
  const Pairs three = {{"q", "a"}, {"q", "b"}, {"q", "c"}};
  struct Case {
    // Raw scores 3, 1, 2 have worst 1 and best 3, so they become 2/2, 0/2 and 1/2. A best of
    // exactly -5.0 passes because the floor is a strict comparison. Two results without an index
    // both count as 0 and so clash. A score may be numeric text such as "2.5", but an index given
    // as "0" is turned down.
    std::string reply;
    std::vector<double> want;
  } cases[] = {
      {results({{0, -7.0}, {1, -6.0}}), {}},                 // best below -5.0
      {results({{0, -5.0}, {1, -6.0}}), {1.0, 0.0}},
      {results({{0, 2.0}, {1, 2.0000005}}), {}},            // spread below 1e-06
      {results({{0, 3.0}, {1, 1.0}, {2, 2.0}}), {1.0, 0.0, 0.5}},
      {results({{2, 2.0}, {0, 3.0}, {1, 1.0}}), {1.0, 0.0, 0.5}},  // listed out of order
      {results({{0, 4.0}}), {}},                            // one document
      {R"({"results": [{"index": 1, "relevance_score": 1.0}, {"relevance_score": 3.0}]})", {1.0, 0.0}},  // no index: 0
      {R"({"results": [{"index": 0}, {"index": 1, "relevance_score": "2.5"}]})", {0.0, 1.0}},  // missing score: 0.0
      // An index that names no document, or one another result names:
      // scores by place would go to the neighbours.
      {results({{3, 3.0}, {1, 1.0}, {2, 2.0}}), {}},
      {results({{0, 3.0}, {-1, 1.0}, {2, 2.0}}), {}},
      {results({{1, 3.0}, {1, 1.0}, {2, 2.0}}), {}},
      {R"({"results": [{"index": 0.5, "relevance_score": 3}, {"index": 1, "relevance_score": 1}]})", {}},
      {R"({"results": [{"relevance_score": 3}, {"relevance_score": 1}]})", {}},
      {R"({"results": []})", {}},
      {R"({"model": "m"})", {}},
      {R"({"results": [{"index": 0, "relevance_score": "high"}, {"index": 1, "relevance_score": 1}]})", {}},
      {R"({"results": [{"index": "0", "relevance_score": 1}, {"index": 1, "relevance_score": 2}]})", {}},
      {R"([{"index": 0, "relevance_score": 1}])", {}},
      {"no json", {}},
  };
  for (const Case& c : cases) {
    canned.reply(200, c.reply);
    EXPECT_EQ(_llm_rerank(canned.url(), three), c.want) << c.reply;
  }
  EXPECT_EQ(canned.last_path(), "/v1/rerank");
  // The same results under status 200 would score {1.0, 0.0}.
  canned.reply(500, results({{0, 3.0}, {1, 1.0}}));
  EXPECT_TRUE(_llm_rerank(canned.url(), three).empty());
}

TEST(TextsForEmbedding, PrefixAndSigmoid) {
  // The count includes the newline and the space after "Query:", so losing either one fails here.
  EXPECT_EQ(kEmbedInstruct.size(), 57u);
  EXPECT_EQ(_e5_query(""), std::string(kEmbedInstruct));
  EXPECT_EQ(_e5_query("where is the config?"),
            "Instruct: Retrieve memory relevant to the request\nQuery: where is the config?");
  EXPECT_EQ(_e5_passage(""), "");
  EXPECT_EQ(_e5_passage("stored text"), "stored text");
  EXPECT_EQ(_sigmoid(0), 0.5);
  // exp(1000) overflows to infinity, which _sigmoid turns into 0.0. In the opposite case below
  // exp(-1000) underflows to 0, which leaves 1 / (1 + 0).
  EXPECT_EQ(_sigmoid(-1000), 0.0);
  EXPECT_EQ(_sigmoid(1000), 1.0);
  EXPECT_DOUBLE_EQ(_sigmoid(2.0), 1.0 / (1.0 + std::exp(-2.0)));
}

}  // namespace
}  // namespace tamberlow::model_runtime
