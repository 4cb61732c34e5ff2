// Runs the stand-in model server as a real child process on a free loopback
// port and talks to it over real HTTP.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "engine/base/files.h"
#include "engine/testing/testing.h"

extern char** environ;

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous bounds: the server is built with sanitizers in the test build,
// and on a crowded machine (a load of 30 on 8 cores) a sanitized start
// took more than 10 s.
constexpr milliseconds kStartWait{60000};
constexpr milliseconds kExitWait{2000};

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

class TmpDir {
 public:
  TmpDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "standin-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TmpDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
    return file(name);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

using Env = std::map<std::string, std::string>;

// One child process of the stand-in. Killed and reaped on destruction.
class StandIn {
 public:
  // `args` follow the program path; `stderr_path` (when not empty) takes the
  // child's standard error.
  StandIn(const std::vector<std::string>& args, const Env& env, const std::string& stderr_path = "") {
    argv_.push_back(TAMBERLOW_MODEL_SERVER_BIN);
    argv_.insert(argv_.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("STANDIN_", 0) != 0) envs.emplace_back(*e);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> av, ev;
    for (auto& s : argv_) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : envs) ev.push_back(s.data());
    ev.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!stderr_path.empty()) {
        int fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) ::dup2(fd, 2);
      }
      ::execve(av[0], av.data(), ev.data());
      ::_exit(127);
    }
  }
  ~StandIn() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  const std::vector<std::string>& argv() const { return argv_; }
  void signal(int sig) const { ::kill(pid_, sig); }

  // Exit code (128+signal when killed) once the child ends within `limit`.
  std::optional<int> wait_exit(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!exit_code_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else if (Clock::now() >= deadline) {
        break;
      } else {
        std::this_thread::sleep_for(milliseconds(10));
      }
    }
    return exit_code_;
  }

 private:
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

httplib::Client client(int port, const std::string& host = "127.0.0.1") {
  httplib::Client c(host, port);
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(20, 0);
  return c;
}

// Probes /health until the server answers 200, the child ends or time runs out.
bool wait_healthy(StandIn& s, int port) {
  const auto deadline = Clock::now() + kStartWait;
  while (Clock::now() < deadline) {
    auto c = client(port);
    c.set_connection_timeout(0, 200000);
    if (auto r = c.Get("/health"); r && r->status == 200) return true;
    if (s.wait_exit(milliseconds(0))) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

struct Reply {
  int status = 0;  // 0: no answer
  Json body;
};

Reply post(int port, const std::string& path, const Json& body) {
  auto c = client(port);
  auto r = c.Post(path.c_str(), body.dump(), "application/json");
  Reply out;
  if (!r) return out;
  out.status = r->status;
  out.body = Json::parse(r->body, nullptr, false);
  return out;
}

// A started, healthy server with its own folder, model file and port.
struct Fixture {
  TmpDir dir;
  int port = free_port();
  std::unique_ptr<StandIn> server;

  explicit Fixture(const Env& env = {}, const std::string& model_text = "dim=64\n",
                   std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-m", dir.write("model.gguf", model_text), "--host", "127.0.0.1", "--port",
                                  std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<StandIn>(args, env);
  }
  bool healthy() { return wait_healthy(*server, port); }
};

std::vector<std::vector<double>> vectors(const Json& reply) {
  std::vector<std::vector<double>> out;
  for (const Json& d : reply["data"]) out.push_back(d["embedding"].get<std::vector<double>>());
  return out;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) s += a[i] * b[i];
  return s;
}

std::vector<int> indexes(const Json& list) {
  std::vector<int> out;
  for (const Json& e : list) out.push_back(e["index"].get<int>());
  return out;
}

Json chat_body(const std::string& prompt) {
  return Json{{"messages", Json::array({Json{{"role", "user"}, {"content", prompt}}})},
              {"temperature", 0.1},
              {"max_tokens", 800},
              {"stream", false},
              {"cache_prompt", true},
              {"chat_template_kwargs", Json{{"enable_thinking", false}}}};
}

Json content_of(const Reply& r) { return r.body["choices"][0]["message"]["content"]; }

const Json kTexts = Json::array({"the cat sat on the mat", "a cat sat on a mat", "quantum chromodynamics lecture"});

TEST(ModelServer, StartsWithTheDaemonsArgumentsAndBindsOnlyItsHost) {
  TmpDir dir;
  int port = free_port();
  const std::string model = dir.write("model.gguf", "dim=64\n");
  // The full argument list the daemon builds for an extractor, plus options
  // this server does not know (with and without a value).
  StandIn s({"-m", model, "--host", "127.0.0.1", "--port", std::to_string(port), "-ngl", "12", "-np", "1",
             "-c", "10240", "--parallel", "2", "--spec-type", "ngram-simple", "--seed", "7", "--embeddings",
             "--pooling", "last", "--reranking", "--flash-attn", "--cache-type-k", "q8_0"},
            {{"STANDIN_ARGV_FILE", dir.file("argv.json")}});
  ASSERT_TRUE(wait_healthy(s, port));

  auto r = client(port).Get("/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Json::parse(r->body), Json({{"status", "ok"}}));
  EXPECT_EQ(Json::parse(dir.read("argv.json")), Json(s.argv()));
  // The later of "-np" and "--parallel" counts, and the slots share "-c".
  auto props = client(port).Get("/props");
  ASSERT_TRUE(props);
  EXPECT_EQ(Json::parse(props->body)["default_generation_settings"]["n_ctx"], 5120);
  EXPECT_EQ(Json::parse(props->body)["total_slots"], 2);

  // All of 127/8 is loopback on Linux; only the address given is bound.
  auto other = client(port, "127.0.0.2");
  other.set_connection_timeout(0, 500000);
  EXPECT_FALSE(other.Get("/health"));
}

TEST(ModelServer, EmbeddingsAreDeterministicNormalisedAndSimilarForSharedWords) {
  Fixture a;
  Fixture b;  // a second process with the same model file
  ASSERT_TRUE(a.healthy());
  ASSERT_TRUE(b.healthy());

  Reply r = post(a.port, "/v1/embeddings", Json{{"input", kTexts}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["object"], "list");
  EXPECT_EQ(indexes(r.body["data"]), (std::vector<int>{0, 1, 2}));
  auto v = vectors(r.body);
  ASSERT_EQ(v.size(), 3u);
  for (const auto& x : v) {
    ASSERT_EQ(x.size(), 64u);
    EXPECT_NEAR(dot(x, x), 1.0, 1e-9);
  }
  EXPECT_GT(dot(v[0], v[1]), 0.35);
  EXPECT_LT(dot(v[0], v[2]), 0.15);
  EXPECT_GT(dot(v[0], v[1]), dot(v[0], v[2]) + 0.3);

  // Same vectors from the other process, for a single text and for the
  // "content" spelling of the request.
  EXPECT_EQ(vectors(post(b.port, "/v1/embeddings", Json{{"input", kTexts}}).body), v);
  EXPECT_EQ(vectors(post(b.port, "/v1/embeddings", Json{{"input", kTexts[0]}}).body).at(0), v[0]);
  EXPECT_EQ(vectors(post(b.port, "/v1/embeddings", Json{{"content", kTexts[0]}}).body).at(0), v[0]);

  // An empty text still gets a unit vector.
  auto empty = vectors(post(a.port, "/v1/embeddings", Json{{"input", Json::array({""})}}).body);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_NEAR(dot(empty[0], empty[0]), 1.0, 1e-9);

  EXPECT_EQ(post(a.port, "/v1/embeddings", Json{{"input", Json::array({1, 2})}}).status, 400);
  EXPECT_EQ(post(a.port, "/v1/embeddings", Json{{"text", "x"}}).status, 400);
}

TEST(ModelServer, DimensionComesFromTheModelFile) {
  Fixture plain({}, "GGUF not really\n");
  ASSERT_TRUE(plain.healthy());
  auto v = vectors(post(plain.port, "/v1/embeddings", Json{{"input", Json::array({"hello world"})}}).body);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].size(), 384u);
}

// A model file's seed makes another model of the same width, whose
// vectors have nothing to do with the first's; the zeros file makes every
// vector zeros while it exists, checked at each request.
TEST(ModelServer, ASeedIsAnotherModelAndTheZerosFileGivesZeros) {
  tamberlow::testing::TempDir dir;
  const std::string zeros = dir.file("zeros");
  Fixture plain;
  Fixture seeded(Env{{"STANDIN_ZERO_VECTORS_FILE", zeros}}, "dim=64\nseed=7\n");
  ASSERT_TRUE(plain.healthy());
  ASSERT_TRUE(seeded.healthy());
  const auto v = vectors(post(plain.port, "/v1/embeddings", Json{{"input", kTexts}}).body);
  const auto w = vectors(post(seeded.port, "/v1/embeddings", Json{{"input", kTexts}}).body);
  ASSERT_EQ(w.size(), 3u);
  for (std::size_t i = 0; i < w.size(); ++i) {
    ASSERT_EQ(w[i].size(), 64u);
    EXPECT_NEAR(dot(w[i], w[i]), 1.0, 1e-9);
    EXPECT_LT(std::abs(dot(w[i], v[i])), 0.5) << i;
  }
  EXPECT_GT(dot(w[0], w[1]), dot(w[0], w[2]) + 0.3);  // still alike for shared words
  ASSERT_TRUE(tamberlow::base::atomic_write(zeros, "1"));
  for (const auto& z : vectors(post(seeded.port, "/v1/embeddings", Json{{"input", kTexts}}).body)) {
    EXPECT_EQ(z, std::vector<double>(64, 0.0));
  }
  ASSERT_TRUE(tamberlow::base::remove_file(zeros));
  EXPECT_EQ(vectors(post(seeded.port, "/v1/embeddings", Json{{"input", kTexts}}).body), w);
}

TEST(ModelServer, RerankOrdersByLexicalRelevance) {
  Fixture f;
  ASSERT_TRUE(f.healthy());
  const Json req{{"query", "cat on the mat"},
                 {"documents", Json::array({"dogs bark loudly", "the cat sat on the mat", "a cat"})}};
  for (const char* path : {"/v1/rerank", "/rerank"}) {
    Reply r = post(f.port, path, req);
    ASSERT_EQ(r.status, 200) << path;
    const Json& res = r.body["results"];
    EXPECT_EQ(indexes(res), (std::vector<int>{1, 2, 0})) << path;
    EXPECT_GT(res[0]["relevance_score"].get<double>(), res[1]["relevance_score"].get<double>());
    EXPECT_GT(res[1]["relevance_score"].get<double>(), 0.0);
    EXPECT_EQ(res[2]["relevance_score"].get<double>(), 0.0);
  }
  Json top = req;
  top["top_n"] = 2;
  EXPECT_EQ(indexes(post(f.port, "/v1/rerank", top).body["results"]), (std::vector<int>{1, 2}));
  EXPECT_EQ(post(f.port, "/v1/rerank", Json{{"query", "x"}}).status, 400);
}

TEST(ModelServer, DefaultCompletionEchoesTheLastUserMessage) {
  Fixture f;
  ASSERT_TRUE(f.healthy());
  // 90 characters, several of them two-byte: the echo counts characters.
  std::string prompt;
  for (int i = 0; i < 30; ++i) prompt += "aé ";
  Json body = chat_body(prompt);
  body["messages"].insert(body["messages"].begin(), Json{{"role", "system"}, {"content", "be brief"}});
  Reply r = post(f.port, "/v1/chat/completions", body);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["object"], "chat.completion");
  EXPECT_EQ(r.body["choices"][0]["index"], 0);
  EXPECT_EQ(r.body["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(r.body["choices"][0]["message"]["role"], "assistant");
  std::string expected = "ok: ";
  for (int i = 0; i < 26; ++i) expected += "aé ";
  expected += "aé";
  EXPECT_EQ(content_of(r), expected);
  EXPECT_EQ(post(f.port, "/v1/chat/completions", body).body["choices"], r.body["choices"]);
  EXPECT_EQ(post(f.port, "/v1/chat/completions", Json{{"prompt", "x"}}).status, 400);
}

TEST(ModelServer, ScriptedCompletionsTakeTheFirstMatchingRule) {
  TmpDir files;
  const Json rules = Json::array({
      Json{{"match", "extract facts"}, {"reply", "[{\"fact\": 1}]"}},
      Json{{"match", "^Question: [0-9]+\\?$"}, {"regex", true}, {"reply", "forty-two"}},
      Json{{"match", "facts"}, {"reply", "second rule"}},
      Json{{"match", "say nothing"}, {"reply", nullptr}},
      Json{{"match", "as json"}, {"reply", Json{{"k", 1}}}},
  });
  const std::string script = files.write("script.json", rules.dump());
  Fixture f(Env{{"STANDIN_SCRIPT", script}, {"STANDIN_LAST_REQUEST_FILE", files.file("last.json")}});
  ASSERT_TRUE(f.healthy());

  const std::vector<std::pair<std::string, Json>> cases = {
      {"please extract facts now, only facts", "[{\"fact\": 1}]"},
      {"Question: 42?", "forty-two"},
      {"Question: 42? and more", "ok: Question: 42? and more"},
      {"just the facts", "second rule"},
      {"say nothing", nullptr},
      {"reply as json", "{\"k\":1}"},
      {"no rule here", "ok: no rule here"},
  };
  for (const auto& [prompt, want] : cases) {
    Reply r = post(f.port, "/v1/chat/completions", chat_body(prompt));
    ASSERT_EQ(r.status, 200) << prompt;
    EXPECT_EQ(content_of(r), want) << prompt;
    EXPECT_EQ(Json::parse(files.read("last.json")), chat_body(prompt)) << prompt;
  }

  // The script is read per request, so a test can change it midway.
  files.write("script.json", Json::array({Json{{"match", "no rule"}, {"reply", "now scripted"}}}).dump());
  EXPECT_EQ(content_of(post(f.port, "/v1/chat/completions", chat_body("no rule here"))), "now scripted");
}

// Serving a user's daemon, the stand-in never echoes: what no rule answers
// gets an empty content, which no caller keeps.
TEST(ModelServer, SilentChatAnswersOnlyWhatTheScriptSays) {
  TmpDir files;
  const std::string script =
      files.write("script.json", Json::array({Json{{"match", "scripted"}, {"reply", "as written"}}}).dump());
  for (const Env& env : {Env{{"STANDIN_SILENT_CHAT", "1"}}, Env{{"STANDIN_SILENT_CHAT", "1"}, {"STANDIN_SCRIPT", script}}}) {
    Fixture f(env);
    ASSERT_TRUE(f.healthy());
    EXPECT_EQ(content_of(post(f.port, "/v1/chat/completions", chat_body("no rule here"))), "");
    if (env.count("STANDIN_SCRIPT") != 0) {
      EXPECT_EQ(content_of(post(f.port, "/v1/chat/completions", chat_body("a scripted prompt"))), "as written");
    }
  }
}

TEST(ModelServer, BadScriptOrModelFileStopsTheStart) {
  TmpDir dir;
  const std::string model = dir.write("model.gguf", "dim=8\n");
  const std::string port = std::to_string(free_port());
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-m", dir.file("missing.gguf"), "--port", port}, {}, "cannot open model file"},
      {{"-m", dir.file("."), "--port", port}, {}, "cannot open model file"},
      {{"--port", port}, {}, "no model file"},
      {{"-m", model, "--port", "http"}, {}, "invalid port"},
      {{"-m", dir.write("bad.gguf", "dim=0\n"), "--port", port}, {}, "unusable dimension"},
      {{"-m", model, "--port", port, "-c", "4k"}, {}, "invalid value for -c: 4k"},
      {{"-m", model, "--port", port, "-np", "0"}, {}, "invalid value for -np: 0"},
      {{"-m", model, "--port", port, "--ubatch-size", "-1"}, {}, "invalid value for -ub: -1"},
      {{"-m", model, "--port", port}, {{"STANDIN_SCRIPT", dir.write("s.json", "{}")}}, "JSON list"},
      {{"-m", model, "--port", port},
       {{"STANDIN_SCRIPT", dir.write("r.json", R"([{"match": "(", "regex": true, "reply": ""}])")}},
       "bad regular expression"},
      {{"-m", model, "--port", port}, {{"STANDIN_EXIT_AT_ONCE", "1"}, {"STANDIN_ARGV_FILE", dir.file("a.json")}},
       "exiting at once"},
  };
  for (const Case& c : cases) {
    StandIn s(c.args, c.env, dir.file("stderr.txt"));
    EXPECT_EQ(s.wait_exit(kStartWait), 1) << c.message;
    EXPECT_NE(dir.read("stderr.txt").find(c.message), std::string::npos) << dir.read("stderr.txt");
  }
  // Exiting at once still leaves the argument vector behind.
  EXPECT_EQ(Json::parse(dir.read("a.json")).back(), port);

  // A port another process listens on ends the start, as a server that
  // lost the race for its reserved port would.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  StandIn s({"-m", model, "--port", std::to_string(ntohs(addr.sin_port))}, {}, dir.file("stderr.txt"));
  EXPECT_EQ(s.wait_exit(kStartWait), 1);
  EXPECT_NE(dir.read("stderr.txt").find("cannot listen"), std::string::npos);
  ::close(taken);
}

TEST(ModelServer, HealthWarmsUpAfterTheGivenProbes) {
  Fixture f(Env{{"STANDIN_WARMUP_PROBES", "2"}});
  std::vector<int> seen;
  const auto deadline = Clock::now() + kStartWait;
  while (seen.size() < 4 && Clock::now() < deadline) {
    auto r = client(f.port).Get("/health");
    if (!r) {  // not listening yet: no probe reached it
      std::this_thread::sleep_for(milliseconds(20));
      continue;
    }
    seen.push_back(r->status);
    if (r->status == 503) {
      EXPECT_EQ(Json::parse(r->body), Json({{"status", "loading"}}));
    }
  }
  EXPECT_EQ(seen, (std::vector<int>{503, 503, 200, 200}));
}

TEST(ModelServer, NeverHealthyStaysLoading) {
  Fixture f(Env{{"STANDIN_NEVER_HEALTHY", "1"}});
  int answered = 0;
  const auto deadline = Clock::now() + kStartWait;
  while (answered < 3 && Clock::now() < deadline) {
    auto r = client(f.port).Get("/health");
    if (!r) {
      std::this_thread::sleep_for(milliseconds(20));
      continue;
    }
    EXPECT_EQ(r->status, 503);
    ++answered;
  }
  EXPECT_EQ(answered, 3);
}

TEST(ModelServer, ResultSwitchesBendTheReplies) {
  const Json rerank_req{{"query", "cat"}, {"documents", Json::array({"cat", "a cat here", "dog"})}};
  struct Case {
    Env env;
    std::vector<int> embed_indexes;
    std::vector<int> rerank_indexes;
  };
  const std::vector<Case> cases = {
      {{{"STANDIN_WRONG_COUNT", "1"}}, {0, 1}, {0, 1}},
      {{{"STANDIN_SHUFFLE", "1"}}, {2, 1, 0}, {2, 1, 0}},
      {{{"STANDIN_RERANK_INDEX", "out"}}, {0, 1, 2}, {3, 1, 2}},
      {{{"STANDIN_RERANK_INDEX", "repeat"}}, {0, 1, 2}, {1, 1, 2}},
  };
  for (const Case& c : cases) {
    Fixture f(c.env);
    ASSERT_TRUE(f.healthy());
    EXPECT_EQ(indexes(post(f.port, "/v1/embeddings", Json{{"input", kTexts}}).body["data"]), c.embed_indexes);
    EXPECT_EQ(indexes(post(f.port, "/v1/rerank", rerank_req).body["results"]), c.rerank_indexes);
  }
  // Shuffled embeddings keep their true "index": the vector at index 0 is
  // the first text's.
  Fixture plain, shuffled(Env{{"STANDIN_SHUFFLE", "1"}});
  ASSERT_TRUE(plain.healthy());
  ASSERT_TRUE(shuffled.healthy());
  auto straight = vectors(post(plain.port, "/v1/embeddings", Json{{"input", kTexts}}).body);
  auto reversed = vectors(post(shuffled.port, "/v1/embeddings", Json{{"input", kTexts}}).body);
  ASSERT_EQ(reversed.size(), 3u);
  EXPECT_EQ(reversed[0], straight[2]);
}

// The answers of the named paths go out padded with spaces to a size, or a
// byte at a time at a pace; each still reads as the plain answer, and the
// paths not named are left as they are.
TEST(ModelServer, AnswersArePaddedOrTrickledOnTheNamedPaths) {
  const Json embed_req{{"input", Json::array({"cat"})}};
  Fixture plain(Env{}, "dim=2\n");
  ASSERT_TRUE(plain.healthy());
  const std::string plain_props = client(plain.port).Get("/props")->body;
  const std::string plain_embed = client(plain.port).Post("/v1/embeddings", embed_req.dump(), "application/json")->body;

  Fixture padded(Env{{"STANDIN_PAD_BYTES", "100000"}, {"STANDIN_PAD_PATHS", "/props"}}, "dim=2\n");
  ASSERT_TRUE(padded.healthy());
  const std::string props = client(padded.port).Get("/props")->body;
  EXPECT_EQ(props.size(), 100000u);
  const auto settings = [](const std::string& body) { return Json::parse(body)["default_generation_settings"]; };
  EXPECT_EQ(settings(props), settings(plain_props));
  EXPECT_LT(props.find_last_not_of(' '), 1000u);  // the answer, then spaces
  EXPECT_EQ(client(padded.port).Post("/v1/embeddings", embed_req.dump(), "application/json")->body.size(),
            plain_embed.size());

  constexpr int kPaceMs = 5;
  Fixture trickled(Env{{"STANDIN_TRICKLE_MS", std::to_string(kPaceMs)}, {"STANDIN_TRICKLE_PATHS", "/v1/embeddings"}},
                   "dim=2\n");
  ASSERT_TRUE(trickled.healthy());
  const auto t0 = Clock::now();
  const std::string embed = client(trickled.port).Post("/v1/embeddings", embed_req.dump(), "application/json")->body;
  EXPECT_GE(Clock::now() - t0, milliseconds(kPaceMs * static_cast<long long>(plain_embed.size())));
  EXPECT_EQ(Json::parse(embed)["data"], Json::parse(plain_embed)["data"]);
  EXPECT_EQ(settings(client(trickled.port).Get("/props")->body), settings(plain_props));
}

TEST(ModelServer, FailStatusAnswersEveryModelEndpoint) {
  Fixture f(Env{{"STANDIN_FAIL_STATUS", "500"}});
  ASSERT_TRUE(f.healthy());
  EXPECT_EQ(post(f.port, "/v1/embeddings", Json{{"input", kTexts}}).status, 500);
  EXPECT_EQ(post(f.port, "/v1/rerank", Json{{"query", "a"}, {"documents", kTexts}}).status, 500);
  EXPECT_EQ(post(f.port, "/v1/chat/completions", chat_body("hi")).status, 500);
}

TEST(ModelServer, DelayHoldsTheReply) {
  Fixture f(Env{{"STANDIN_DELAY_MS", "300"}});
  ASSERT_TRUE(f.healthy());
  const auto t0 = Clock::now();
  EXPECT_EQ(post(f.port, "/v1/chat/completions", chat_body("hi")).status, 200);
  EXPECT_GE(Clock::now() - t0, milliseconds(300));
}

// A request that arrived waits while the hold file is there (it is known
// to have arrived by its body in the last-request file), and is answered
// once the file goes.
TEST(ModelServer, AHoldFileKeepsRequestsWaitingUntilItGoes) {
  TmpDir files;
  const std::string hold = files.write("hold", "");
  Fixture f(Env{{"STANDIN_HOLD_FILE", hold}, {"STANDIN_LAST_REQUEST_FILE", files.file("last.json")}});
  ASSERT_TRUE(f.healthy());
  std::atomic<int> status{-1};
  std::thread held([&] { status = post(f.port, "/v1/embeddings", Json{{"input", kTexts}}).status; });
  ASSERT_TRUE(tamberlow::testing::wait_until([&] { return files.read("last.json").find("quantum") != std::string::npos; }));
  EXPECT_EQ(status.load(), -1);
  std::filesystem::remove(hold);
  held.join();
  EXPECT_EQ(status.load(), 200);
}

TEST(ModelServer, SignalsEndItPromptlyEvenDuringARequest) {
  for (int sig : {SIGTERM, SIGINT}) {
    Fixture f(Env{{"STANDIN_DELAY_MS", "20000"}});
    ASSERT_TRUE(f.healthy());
    std::thread pending([port = f.port] { post(port, "/v1/chat/completions", chat_body("slow")); });
    std::this_thread::sleep_for(milliseconds(100));
    f.server->signal(sig);
    EXPECT_EQ(f.server->wait_exit(kExitWait), 0) << sig;
    pending.join();  // the closed connection ends the request
  }
}

TEST(ModelServer, IgnoredSigtermLeavesItServing) {
  Fixture f(Env{{"STANDIN_IGNORE_SIGTERM", "1"}});
  ASSERT_TRUE(f.healthy());
  f.server->signal(SIGTERM);
  EXPECT_FALSE(f.server->wait_exit(milliseconds(300)));
  EXPECT_TRUE(client(f.port).Get("/health"));
  f.server->signal(SIGINT);
  EXPECT_EQ(f.server->wait_exit(kExitWait), 0);
}

// ---- The real server's limits: tokens, sizes, loading, slots ----

Json tokenize(int port, const Json& body) { return post(port, "/tokenize", body).body["tokens"]; }

// A text of exactly `n` tokens (n >= 1): "a" and then " a" n - 1 times.
std::string text_of_tokens(std::size_t n) {
  std::string out = "a";
  for (std::size_t i = 1; i < n; ++i) out += " a";
  return out;
}

std::vector<Json> log_lines(const TmpDir& dir, const std::string& name) {
  std::vector<Json> out;
  std::istringstream in(dir.read(name));
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

Json line_with(const std::vector<Json>& lines, const std::string& key, const Json& value) {
  for (const Json& l : lines) {
    if (l[key] == value) return l;
  }
  return Json();
}

const std::string kProse =
    "The billing service is deployed every Monday morning by the release team. Before a deployment, the "
    "engineer on call checks that the nightly tests passed and that nobody is changing the database schema at "
    "the same time. If something goes wrong, the previous version can be restored within a few minutes, "
    "because every release keeps its own folder on the servers and the switch only moves a link.";
const std::string kLog =
    "2024-05-01 12:34:56,789 ERROR [main] com.example.billing.InvoiceService: failed to connect to "
    "db-01.internal:5432 (timeout 30s)\n"
    "  File \"/srv/billing/app/handlers.py\", line 214, in post_invoice\n"
    "    rows = conn.execute(query, params).fetchall()\n"
    "2024-05-01 12:34:57,012 WARN  [pool-3-thread-7] retry 2/5 after 1500ms id=7f3c9a2e-4b1d-4e8a-9c3f\n";

TEST(ModelServer, TokenizeCutsTextIntoPiecesThatGiveItBackWhole) {
  Fixture f;
  ASSERT_TRUE(f.healthy());
  // The rules, piece by piece.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"The quick fox", {"The", " quick", " fox"}},
      {" abcdef abcdefg", {" abcdef", " abcd", "efg"}},
      {"internationalization", {"inte", "rnat", "iona", "liza", "tion"}},
      {"1234567 v2", {"123", "456", "7", " v", "2"}},
      {"a  b\t\tc \n", {"a", " ", " b", "\t\t", "c", " ", "\n"}},
      {"foo_bar();", {"foo", "_", "bar", "(", ")", ";"}},
      {"====== ...\r\n\n", {"====", "==", " ", "...", "\r", "\n", "\n"}},
      {"h\xC3\xA9llo \xE2\x82\xAC\xF0\x9F\x98\x80", {"h", "\xC3\xA9", "llo", " ", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) {
    const Json got = tokenize(f.port, Json{{"content", text}, {"with_pieces", true}});
    std::vector<std::string> pieces;
    for (const Json& t : got) pieces.push_back(t["piece"]);
    EXPECT_EQ(pieces, want) << text;
  }

  // Whole texts come back byte for byte; the ids are those of the plain
  // form, the same piece always has the same id, and none is BOS or EOS.
  std::map<std::string, int> id_of;
  for (const std::string& text : {kProse, kLog, std::string("K\xCE\xB1\xCE\xBB\xCE\xB7 \xE6\x97\xA5\xE6\x9C\xAC")}) {
    const Json with = tokenize(f.port, Json{{"content", text}, {"with_pieces", true}});
    const Json plain = tokenize(f.port, Json{{"content", text}});
    ASSERT_EQ(with.size(), plain.size());
    std::string joined;
    for (std::size_t i = 0; i < with.size(); ++i) {
      const std::string piece = with[i]["piece"];
      const int id = with[i]["id"];
      joined += piece;
      EXPECT_EQ(plain[i], id);
      EXPECT_GE(id, 3);
      EXPECT_LT(id, 32000);
      EXPECT_EQ(id_of.emplace(piece, id).first->second, id) << piece;
    }
    EXPECT_EQ(joined, text);
  }

  // The same bytes make more tokens of a log than of prose.
  const double prose = double(kProse.size()) / double(tokenize(f.port, Json{{"content", kProse}}).size());
  const double log = double(kLog.size()) / double(tokenize(f.port, Json{{"content", kLog}}).size());
  EXPECT_GE(prose, 4.0);
  EXPECT_LE(prose, 5.0);
  EXPECT_GE(log, 2.0);
  EXPECT_LE(log, 3.0);

  // add_special puts BOS first.
  EXPECT_EQ(tokenize(f.port, Json{{"content", "a b"}, {"add_special", true}}).front(), 1);
  EXPECT_EQ(tokenize(f.port, Json{{"content", "a b"}, {"add_special", true}, {"with_pieces", true}}).front(),
            Json({{"id", 1}, {"piece", ""}}));
  EXPECT_EQ(tokenize(f.port, Json{{"content", "a b"}, {"add_special", true}}).size(), 3u);
  for (const Json& bad : {Json{{"text", "x"}}, Json{{"content", 1}}, Json{{"content", "x"}, {"with_pieces", 1}}}) {
    EXPECT_EQ(post(f.port, "/tokenize", bad).status, 400) << bad;
  }
}

// Each limit on both sides: an input of exactly the limit is taken, one
// token more is refused in the real server's words, and /props tells the
// sizes. A refused batch names its first input over the limit.
TEST(ModelServer, RefusesWhatPassesItsBatchOrContext) {
  const auto embed = [](std::vector<std::size_t> counts) {  // counts include BOS and EOS
    Json input = Json::array();
    for (std::size_t n : counts) input.push_back(text_of_tokens(n - 2));
    return Json{{"input", input}};
  };
  const auto rerank_pairs = [](std::vector<std::size_t> counts) {  // query "a" + document + 4
    Json docs = Json::array();
    for (std::size_t n : counts) docs.push_back(text_of_tokens(n - 5));
    return Json{{"query", "a"}, {"documents", docs}};
  };
  const auto chat = [](std::vector<std::size_t> counts) {  // one message: content + 4 + 3
    return chat_body(text_of_tokens(counts.at(0) - 7));
  };
  const auto batch_words = [](std::size_t n, int ub) {
    return Json{{"code", 500},
                {"message", "input (" + std::to_string(n) +
                                " tokens) is too large to process. increase the physical batch size (current "
                                "batch size: " + std::to_string(ub) + ")"},
                {"type", "server_error"}};
  };
  const auto context_words = [](std::size_t n, int ctx) {
    return Json{{"code", 500},
                {"message", "input (" + std::to_string(n) + " tokens) exceeds the available context size (" +
                                std::to_string(ctx) + " tokens), try increasing it"},
                {"type", "exceed_context_size_error"}};
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Json props;  // n_ctx (a slot's), total_slots, n_ubatch, n_batch
    std::string path;
    std::function<Json(std::vector<std::size_t>)> body;
    std::size_t limit;
    std::function<Json(std::size_t)> words;  // the refusal's error object for a count
  };
  const std::vector<Case> cases = {
      {"embed, defaults", {}, {4096, 1, 512, 2048}, "/v1/embeddings", embed, 512,
       [&](std::size_t n) { return batch_words(n, 512); }},
      {"embed, -ub clamped to -b", {"-c", "2048", "-ub", "1024", "-b", "300"}, {2048, 1, 300, 300}, "/v1/embeddings",
       embed, 300, [&](std::size_t n) { return batch_words(n, 300); }},
      {"embed, a slot smaller than -ub", {"-c", "512", "-np", "2"}, {256, 2, 512, 2048}, "/v1/embeddings", embed, 256,
       [&](std::size_t n) { return context_words(n, 256); }},
      {"rerank, -c 512", {"-c", "512", "--reranking"}, {512, 1, 512, 2048}, "/v1/rerank", rerank_pairs, 512,
       [&](std::size_t n) { return batch_words(n, 512); }},
      {"chat, a slot of 1024", {"-c", "4096", "--parallel", "4", "-ub", "64"}, {1024, 4, 64, 2048},
       "/v1/chat/completions", chat, 1024,
       [](std::size_t n) {
         return Json{{"code", 400},
                     {"message", "request (" + std::to_string(n) +
                                     " tokens) exceeds the available context size (1024 tokens), try increasing it"},
                     {"type", "exceed_context_size_error"},
                     {"n_prompt_tokens", n},
                     {"n_ctx", 1024}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TmpDir files;
    Fixture f(Env{{"STANDIN_REQUEST_LOG", files.file("requests.jsonl")},
                  {"STANDIN_REQUEST_BODIES", files.file("bodies.jsonl")}},
              "dim=8\n", c.args);
    ASSERT_TRUE(f.healthy());
    const Json props = Json::parse(client(f.port).Get("/props")->body);
    EXPECT_EQ(props["default_generation_settings"]["n_ctx"], c.props[0]);
    EXPECT_EQ(props["total_slots"], c.props[1]);
    EXPECT_EQ(props["n_ubatch"], c.props[2]);
    EXPECT_EQ(props["n_batch"], c.props[3]);
    EXPECT_EQ(props["model_path"], f.server->argv()[2]);

    const Reply taken = post(f.port, c.path, c.body({c.limit}));
    EXPECT_EQ(taken.status, 200) << taken.body;
    EXPECT_EQ(taken.body["usage"]["prompt_tokens"], c.limit);
    const Reply refused = post(f.port, c.path, c.body({c.limit + 1}));
    EXPECT_EQ(refused.status, c.words(c.limit + 1)["code"]);
    EXPECT_EQ(refused.body, Json({{"error", c.words(c.limit + 1)}}));
    const bool batch = c.path != "/v1/chat/completions";
    if (batch) {  // the first input over the limit is named, whatever follows
      EXPECT_EQ(post(f.port, c.path, c.body({8, c.limit + 3, c.limit, c.limit + 1})).body,
                Json({{"error", c.words(c.limit + 3)}}));
    }

    const std::vector<Json> lines = log_lines(files, "requests.jsonl");
    ASSERT_EQ(lines.size(), batch ? 4u : 3u);
    EXPECT_EQ(lines[0]["path"], "/props");
    const Json want_taken{{"path", c.path}, {"status", 200}, {"inputs", batch ? 1 : 0}, {"tokens", c.limit},
                          {"max_tokens", c.limit}, {"refused", ""}};
    for (const auto& [key, value] : want_taken.items()) EXPECT_EQ(lines[1][key], value) << key;
    EXPECT_EQ(lines[2]["refused"], "size");
    EXPECT_EQ(lines[2]["status"], refused.status);
    EXPECT_EQ(lines[2]["max_tokens"], c.limit + 1);
    EXPECT_EQ(lines[2]["served_ms"], 0);
    if (batch) {
      EXPECT_EQ(lines[3]["inputs"], 4);
      EXPECT_EQ(lines[3]["tokens"], 8 + 3 * c.limit + 4);
      EXPECT_EQ(lines[3]["max_tokens"], c.limit + 3);
    }
    // Every model request's body, taken or refused, in order.
    const std::vector<Json> bodies = log_lines(files, "bodies.jsonl");
    ASSERT_EQ(bodies.size(), batch ? 3u : 2u);
    EXPECT_EQ(bodies[0], Json({{"path", c.path}, {"body", c.body({c.limit})}}));
    EXPECT_EQ(bodies[1], Json({{"path", c.path}, {"body", c.body({c.limit + 1})}}));
  }
}

// The words of other servers' refusals for size, and the faults of a broken
// model's vectors, each on its own switch; what is refused stays the same.
TEST(ModelServer, OtherServersWordsAndBrokenVectorsOnTheirSwitches) {
  const std::string older_batch = "input is too large to process. increase the physical batch size";
  const std::string older_context =
      "the request exceeds the available context size, try increasing the context size or enable context shift";
  const Json over = Json{{"input", Json::array({"a", text_of_tokens(63)})}};  // 65 tokens with BOS and EOS
  struct Case {
    std::string form;
    std::vector<std::string> args;
    std::string path;
    Json body;
    int status;
    std::string words;  // the message, or a part of the page
  };
  const std::vector<Case> cases = {
      {"older", {"-ub", "64"}, "/v1/embeddings", over, 500, older_batch},
      {"older", {"-c", "128", "-np", "2", "-ub", "512"}, "/v1/embeddings", over, 500, older_context},
      {"older", {"-c", "64"}, "/v1/chat/completions", chat_body(text_of_tokens(60)), 400, older_context},
      {"count", {"-ub", "64"}, "/v1/embeddings", over, 500,
       "input (65 tokens) is too large to process. increase the physical batch size"},
      {"batch1", {"-ub", "64"}, "/v1/embeddings", over, 500,
       "input (65 tokens) is too large to process. increase the physical batch size (current batch size: 1)"},
      {"proxy413", {"-ub", "64"}, "/v1/embeddings", over, 413, "<h1>413 Request Entity Too Large</h1>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form + " " + c.path);
    Fixture f(Env{{"STANDIN_REFUSAL", c.form}}, "dim=8\n", c.args);
    ASSERT_TRUE(f.healthy());
    auto r = client(f.port).Post(c.path.c_str(), c.body.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.form == "proxy413") {
      EXPECT_NE(r->body.find(c.words), std::string::npos) << r->body;
      EXPECT_TRUE(Json::parse(r->body, nullptr, false).is_discarded());
    } else {
      EXPECT_EQ(Json::parse(r->body)["error"]["message"], c.words);
    }
    // What fits is taken as before.
    EXPECT_EQ(post(f.port, "/v1/embeddings", Json{{"input", Json::array({"a"})}}).status, 200);
  }
  {
    Fixture f(Env{{"STANDIN_NO_PROPS", "1"}});
    ASSERT_TRUE(f.healthy());
    EXPECT_EQ(client(f.port).Get("/props")->status, 404);
  }

  const Json texts = Json::array({"one plain text", "the BROKEN text", "another plain text"});
  Fixture plain;
  ASSERT_TRUE(plain.healthy());
  const std::vector<std::vector<double>> want = vectors(post(plain.port, "/v1/embeddings", Json{{"input", texts}}).body);
  for (const char* name : {"STANDIN_NULL_VECTOR", "STANDIN_DROP_VECTOR", "STANDIN_SHORT_VECTOR", "STANDIN_REJECT"}) {
    SCOPED_TRACE(name);
    Fixture f(Env{{name, "BROKEN"}});
    ASSERT_TRUE(f.healthy());
    const Reply r = post(f.port, "/v1/embeddings", Json{{"input", texts}});
    if (std::string(name) == "STANDIN_REJECT") {
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body["error"]["message"], "stand-in rejected an input");
      // In the words of a tokenizer that refuses the text, or as a bare NaN.
      Fixture as400(Env{{name, "BROKEN"}, {"STANDIN_REJECT_AS", "400"}});
      Fixture as_nan(Env{{name, "BROKEN"}, {"STANDIN_REJECT_AS", "nan"}});
      ASSERT_TRUE(as400.healthy());
      ASSERT_TRUE(as_nan.healthy());
      const Reply r400 = post(as400.port, "/v1/embeddings", Json{{"input", texts}});
      EXPECT_EQ(r400.status, 400);
      EXPECT_EQ(r400.body["error"]["type"], "invalid_request_error");
      auto nan = client(as_nan.port).Post("/v1/embeddings", Json{{"input", texts}}.dump(), "application/json");
      ASSERT_TRUE(nan);
      EXPECT_EQ(nan->status, 200);
      EXPECT_EQ(nan->body, "NaN");
      EXPECT_EQ(post(as_nan.port, "/v1/embeddings", Json{{"input", Json::array({"one plain text"})}}).status, 200);
      // An input refused for its size before it is named first.
      Fixture small(Env{{name, "BROKEN"}}, "dim=64\n", {"-ub", "8"});
      ASSERT_TRUE(small.healthy());
      const Reply size = post(small.port, "/v1/embeddings", Json{{"input", Json::array({text_of_tokens(20), "BROKEN"})}});
      EXPECT_NE(size.body["error"]["message"].get<std::string>().find("too large"), std::string::npos);
      continue;
    }
    ASSERT_EQ(r.status, 200);
    const Json& data = r.body["data"];
    if (std::string(name) == "STANDIN_DROP_VECTOR") {
      EXPECT_EQ(indexes(data), (std::vector<int>{0, 2}));
      continue;
    }
    ASSERT_EQ(indexes(data), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(data[0]["embedding"].get<std::vector<double>>(), want[0]);
    EXPECT_EQ(data[2]["embedding"].get<std::vector<double>>(), want[2]);
    if (std::string(name) == "STANDIN_NULL_VECTOR") {
      EXPECT_EQ(data[1]["embedding"].size(), want[1].size());
      for (const Json& x : data[1]["embedding"]) EXPECT_TRUE(x.is_null());
    } else {
      EXPECT_EQ(data[1]["embedding"].size(), want[1].size() - 1);
    }
  }
  Fixture all_null(Env{{"STANDIN_ALL_NULL", "1"}});
  ASSERT_TRUE(all_null.healthy());
  const Reply nulls = post(all_null.port, "/v1/embeddings", Json{{"input", texts}});
  ASSERT_EQ(indexes(nulls.body["data"]), (std::vector<int>{0, 1, 2}));
  for (const Json& item : nulls.body["data"]) {
    EXPECT_EQ(item["embedding"].size(), want[0].size());
    for (const Json& x : item["embedding"]) EXPECT_TRUE(x.is_null());
  }
}

// A sizes file stands for the command line's sizes while it is there, read
// at each request: /props names them, and an input is taken or refused by
// them, as by a server started again with them; one that is not sizes, or
// none, leaves the command line's.
TEST(ModelServer, ASizesFileChangesItsSizesBetweenTwoRequests) {
  TmpDir files;
  const std::string sizes = files.file("sizes");
  Fixture f(Env{{"STANDIN_SIZES_FILE", sizes}}, "dim=8\n", {"-c", "4096", "-ub", "128"});
  ASSERT_TRUE(f.healthy());
  const Json input{{"input", Json::array({text_of_tokens(298)})}};  // 300 tokens with BOS and EOS
  const auto props = [&] { return Json::parse(client(f.port).Get("/props")->body); };
  struct Step {
    std::string file;  // "" for none
    int n_ctx, ubatch, status;
  } steps[] = {
      {"", 4096, 128, 500},
      {"-c 8192 -b 8192 -ub 8192\n", 8192, 8192, 200},
      {"-c 512 -np 2", 256, 512, 500},
      {"-ub lots", 4096, 128, 500},
      {"", 4096, 128, 500},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.file);
    std::filesystem::remove(sizes);
    if (!step.file.empty()) files.write("sizes", step.file);
    EXPECT_EQ(props()["default_generation_settings"]["n_ctx"], step.n_ctx);
    EXPECT_EQ(props()["n_ubatch"], step.ubatch);
    const Reply r = post(f.port, "/v1/embeddings", input);
    EXPECT_EQ(r.status, step.status) << r.body;
  }
}

// The requests STANDIN_413_AT names, counted among the model requests only,
// get a proxy's 413 page whatever they hold; the others are served as
// ever, and the request log says which were refused so.
TEST(ModelServer, A413ComesForTheNamedRequestsWhateverTheirSize) {
  TmpDir files;
  Fixture f(Env{{"STANDIN_413_AT", "2,3"}, {"STANDIN_REQUEST_LOG", files.file("requests.jsonl")}});
  ASSERT_TRUE(f.healthy());
  const Json one{{"input", Json::array({"a"})}};
  EXPECT_EQ(post(f.port, "/v1/embeddings", one).status, 200);
  EXPECT_EQ(client(f.port).Get("/props")->status, 200);
  EXPECT_EQ(post(f.port, "/tokenize", Json{{"content", "a b"}}).status, 200);
  auto refused = client(f.port).Post("/v1/embeddings", one.dump(), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_NE(refused->body.find("<h1>413 Request Entity Too Large</h1>"), std::string::npos) << refused->body;
  EXPECT_EQ(post(f.port, "/v1/chat/completions", chat_body("hi")).status, 413);
  EXPECT_EQ(post(f.port, "/v1/embeddings", one).status, 200);
  std::vector<std::string> refusals;
  for (const Json& line : log_lines(files, "requests.jsonl")) {
    refusals.push_back(line["path"].get<std::string>() + ":" + line["refused"].get<std::string>());
  }
  EXPECT_EQ(refusals, (std::vector<std::string>{"/v1/embeddings:", "/props:", "/tokenize:", "/v1/embeddings:proxy",
                                                 "/v1/chat/completions:proxy", "/v1/embeddings:"}));
}

const std::vector<std::pair<std::string, Json>> kEveryRequest = {
    {"/props", nullptr},
    {"/tokenize", Json{{"content", "a b"}}},
    {"/v1/embeddings", Json{{"input", kTexts}}},
    {"/v1/rerank", Json{{"query", "cat"}, {"documents", kTexts}}},
    {"/v1/chat/completions", chat_body("hi")},
};

Reply ask(int port, const std::pair<std::string, Json>& request) {
  if (!request.second.is_null()) return post(port, request.first, request.second);
  auto r = client(port).Get(request.first.c_str());
  return r ? Reply{r->status, Json::parse(r->body, nullptr, false)} : Reply{};
}

const Json kLoading = {{"error", {{"code", 503}, {"message", "Loading model"}, {"type", "unavailable_error"}}}};

// While the load file is there every endpoint answers "Loading model"; its
// removal ends the load at once.
TEST(ModelServer, LoadsWhileItsLoadFileIsThere) {
  TmpDir files;
  const std::string load = files.write("loading", "");
  Fixture f(Env{{"STANDIN_LOAD_FILE", load}, {"STANDIN_REQUEST_LOG", files.file("requests.jsonl")}});
  ASSERT_TRUE(tamberlow::testing::wait_until([&] { return client(f.port).Get("/health") != nullptr; }, 60.0));
  auto health = client(f.port).Get("/health");
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(Json::parse(health->body), kLoading);
  for (const auto& request : kEveryRequest) {
    const Reply r = ask(f.port, request);
    EXPECT_EQ(r.status, 503) << request.first;
    EXPECT_EQ(r.body, kLoading) << request.first;
  }
  std::vector<Json> lines = log_lines(files, "requests.jsonl");
  ASSERT_EQ(lines.size(), kEveryRequest.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["path"], kEveryRequest[i].first);
    EXPECT_EQ(lines[i]["status"], 503);
    EXPECT_EQ(lines[i]["refused"], "loading");
  }

  std::filesystem::remove(load);
  EXPECT_EQ(client(f.port).Get("/health")->status, 200);
  for (const auto& request : kEveryRequest) EXPECT_EQ(ask(f.port, request).status, 200) << request.first;
}

// Loading by time, from the server's start (after the test's clock
// starts): health is "ok" no earlier than the load's end, and until then
// every endpoint answers "Loading model".
TEST(ModelServer, LoadsForTheGivenTime) {
  constexpr milliseconds kLoad{1500};
  const auto t0 = Clock::now();
  Fixture f(Env{{"STANDIN_LOAD_MS", std::to_string(kLoad.count())}});
  ASSERT_TRUE(f.healthy());
  // healthy() answered 200 only once the load was over.
  EXPECT_GE(Clock::now() - t0, kLoad);
  Fixture g(Env{{"STANDIN_LOAD_MS", "600000"}});
  ASSERT_TRUE(tamberlow::testing::wait_until([&] { return client(g.port).Get("/health") != nullptr; }, 60.0));
  for (const auto& request : kEveryRequest) EXPECT_EQ(ask(g.port, request).body, kLoading) << request.first;
  EXPECT_EQ(Json::parse(client(g.port).Get("/health")->body), kLoading);
}

long metric(int port, const std::string& name) {
  auto r = client(port).Get("/metrics");
  if (!r) return -1;
  std::istringstream in(r->body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + " ", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// One slot: a request held in it keeps the next ones waiting, in the
// order they came, while /health, /props and /tokenize still answer; once
// let go, each holds the slot its time per token, one after the other.
TEST(ModelServer, OneSlotServesRequestsInTurn) {
  TmpDir files;
  const std::string hold = files.write("hold", "");
  constexpr double kMsPerToken = 2.0;
  Fixture f(Env{{"STANDIN_HOLD_FILE", hold},
                {"STANDIN_MS_PER_TOKEN", "2.0"},
                {"STANDIN_REQUEST_LOG", files.file("requests.jsonl")}},
            "dim=8\n", {"-np", "1"});
  ASSERT_TRUE(f.healthy());
  // Told apart in the log by their number of inputs; 50, 150 and 9 tokens.
  const std::vector<Json> inputs = {Json::array({text_of_tokens(48)}),
                                    Json::array({text_of_tokens(73), text_of_tokens(73)}),
                                    Json::array({"a", "b", "c"})};
  const std::vector<std::size_t> tokens = {50, 150, 9};
  std::vector<std::thread> senders;
  std::vector<std::atomic<int>> status(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    status[i] = -1;
    senders.emplace_back([&, i] { status[i] = post(f.port, "/v1/embeddings", Json{{"input", inputs[i]}}).status; });
    // Each is known to be in its place before the next is sent.
    if (i == 0) {
      EXPECT_TRUE(tamberlow::testing::wait_until([&] { return metric(f.port, "llamacpp:requests_processing") == 1; }));
    } else {
      EXPECT_TRUE(tamberlow::testing::wait_until(
          [&] { return metric(f.port, "llamacpp:requests_deferred") == static_cast<long>(i); }));
    }
  }
  EXPECT_EQ(client(f.port).Get("/health")->status, 200);
  EXPECT_EQ(client(f.port).Get("/props")->status, 200);
  EXPECT_EQ(post(f.port, "/tokenize", Json{{"content", "x"}}).status, 200);
  for (const auto& s : status) EXPECT_EQ(s.load(), -1);

  std::filesystem::remove(hold);
  for (std::thread& t : senders) t.join();
  const std::vector<Json> lines = log_lines(files, "requests.jsonl");
  std::vector<Json> served;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(status[i].load(), 200);
    served.push_back(line_with(lines, "inputs", inputs[i].size()));
    ASSERT_TRUE(served.back().is_object()) << i;
    EXPECT_EQ(served.back()["tokens"], tokens[i]);
    EXPECT_GE(served.back()["served_ms"].get<double>(), kMsPerToken * double(tokens[i]));
  }
  // The second waited at least through the first's time per token, the
  // third through the first's and the second's as well.
  EXPECT_LT(served[0]["queued_ms"], served[1]["queued_ms"]);
  EXPECT_GE(served[1]["queued_ms"].get<double>(), kMsPerToken * double(tokens[0]));
  EXPECT_GE(served[2]["queued_ms"].get<double>(), kMsPerToken * double(tokens[0] + tokens[1]));
}

// The bulk hold file holds embedding requests of two or more texts alone:
// one text, a list of one and a rerank of many documents are answered
// while a bulk request waits in its slot (of two), answered once it goes.
TEST(ModelServer, ABulkHoldFileKeepsOnlyBulkEmbeddingWaiting) {
  TmpDir files;
  const std::string hold = files.write("hold", "");
  Fixture f(Env{{"STANDIN_HOLD_BULK_FILE", hold}}, "dim=8\n", {"-np", "2"});
  ASSERT_TRUE(f.healthy());
  std::atomic<int> status{-1};
  std::thread held([&] { status = post(f.port, "/v1/embeddings", Json{{"input", kTexts}}).status; });
  EXPECT_TRUE(tamberlow::testing::wait_until([&] { return metric(f.port, "llamacpp:requests_processing") == 1; }));
  EXPECT_EQ(post(f.port, "/v1/embeddings", Json{{"input", kTexts[0]}}).status, 200);
  EXPECT_EQ(post(f.port, "/v1/embeddings", Json{{"input", Json::array({kTexts[1]})}}).status, 200);
  EXPECT_EQ(post(f.port, "/v1/rerank", Json{{"query", "cat"}, {"documents", kTexts}}).status, 200);
  EXPECT_EQ(status.load(), -1);
  std::filesystem::remove(hold);
  held.join();
  EXPECT_EQ(status.load(), 200);
}

}  // namespace
