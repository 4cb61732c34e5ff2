// The official TypeScript MCP client against the real tool server, which
// starts the real daemon itself. Needs node and npm; the client package is
// installed into the build folder on first use, within a time bound, and the
// test is skipped with a message when that cannot be done.
#include "engine/tool_server/program_test_support.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/tool_server/standalone.h"
#include "engine/tool_server/tool_catalogue.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace tamberlow::tool_server::test {
namespace {

namespace fs = std::filesystem;

constexpr auto kInstallTimeout = std::chrono::seconds(150);
constexpr const char* kPackage = "@modelcontextprotocol/sdk";

// The first lines of npm's complaint (the rest is a stack trace), for a
// skip message.
std::string first_lines(const std::string& text) {
  std::size_t end = 0;
  for (int i = 0; i < 4; ++i) {
    end = text.find('\n', end);
    if (end == std::string::npos) return text;
    ++end;
  }
  return text.substr(0, end);
}

// Empty when the client package is ready, else why it is not.
std::string ensure_client_package(const std::string& npm) {
  const std::string marker = std::string(MCP_CLIENT_DIR) + "/node_modules/" + kPackage + "/package.json";
  if (fs::exists(marker)) return "";
  fs::create_directories(MCP_CLIENT_DIR);
  const auto r = base::run_capture({npm, "install", "--prefix", MCP_CLIENT_DIR, "--no-audit", "--no-fund", kPackage},
                                   kInstallTimeout);
  if (r.timed_out) return "npm install did not finish in time";
  if (r.exit_code != 0 || !fs::exists(marker)) return "npm install failed: " + first_lines(r.err);
  return "";
}

// The build's real daemon (the one the standalone start runs) on `sock`,
// started by the test with exactly `env` as its environment, its standard
// error in `log`. Asked to shut down, then ended, when it goes.
class RealDaemon {
 public:
  RealDaemon(const std::map<std::string, std::string>& env, std::string sock, std::string log)
      : sock_(std::move(sock)), log_(std::move(log)) {
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    base::SpawnOptions opts;
    opts.env = env;
    opts.out = base::Stdio::kNull;
    opts.err_to = fd;
    const std::string program = (fs::path(TOOL_SERVER_BIN).parent_path() / "hooks" / "recall_daemon").string();
    child_ = base::spawn({program, sock_}, opts);
    if (fd >= 0) ::close(fd);
  }
  ~RealDaemon() {
    stop_answering_daemon(sock_);
    if (!child_) return;
    for (int i = 0; i < 600 && !child_->poll(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!child_->poll()) {
      child_->signal(SIGKILL);
      child_->wait();
    }
  }
  // Waits, generously for a loaded machine, until it answers a ping.
  bool answering() const {
    for (int i = 0; i < 1200; ++i) {
      if (child_ && _answers(sock_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  Json ping() const { return socket_shim::call(sock_, Json{{"op", "ping"}}, 30.0); }
  std::string log() const { return base::read_file(log_).value_or(""); }

 private:
  std::string sock_, log_;
  std::optional<base::Child> child_;
};

using tamberlow::testing::count_of;

// The replies in the texts of what the client saw, `n` of them, each flagged
// as an error; a result of another shape fails the test.
std::vector<Json> error_replies(const Json& seen, std::size_t n) {
  std::vector<Json> out;
  const Json results = seen.value("results", Json::array());
  EXPECT_EQ(results.size(), n) << seen;
  for (const Json& result : results) {
    EXPECT_EQ(result["isError"], true) << result;
    const auto reply = base::parse_json(result["content"][0].value("text", ""));
    EXPECT_TRUE(reply && reply->is_object()) << result;
    if (reply && reply->is_object()) out.push_back(*reply);
  }
  EXPECT_EQ(out.size(), n);
  return out;
}

class McpClient : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    node_ = base::which("node");
    const std::string npm = base::which("npm");
    if (node_.empty() || npm.empty()) GTEST_SKIP() << "node and npm are needed for the MCP client test";
    if (const std::string why = ensure_client_package(npm); !why.empty())
      GTEST_SKIP() << "the MCP client package is not available: " << why;
    // Beside its node_modules, so the package resolves from the script.
    script_ = std::string(MCP_CLIENT_DIR) + "/check.mjs";
    fs::copy_file(MCP_CLIENT_SCRIPT, script_, fs::copy_options::overwrite_existing);
    vars["TAMBERLOW_STANDALONE"] = "1";
  }

  // What the official client saw of `program`: it connected, listed the 21
  // tools and made `calls` (a list of [tool name, arguments]), one result
  // each; `err` gets the program's standard error (and the client's). A
  // client that fails fails the test. Node loading the client package takes
  // tens of seconds on a crowded machine, hence the long cap.
  Json client_run(const std::string& program, const Json& calls, std::string* err = nullptr) {
    base::SpawnOptions opts;
    opts.env = vars;
    const auto r = base::run_capture({node_, script_, program, calls.dump()}, std::chrono::seconds(180), opts);
    if (err != nullptr) *err = r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto seen = base::parse_json(r.out);
    EXPECT_TRUE(seen.has_value()) << r.out << r.err;
    if (!seen) return Json::object();
    EXPECT_EQ((*seen)["server"], Json({{"name", "tamberlow-memory"}, {"version", "0.1.0"}}));
    Json names = Json::array();
    for (const auto& t : TOOLS()) names.push_back(t["name"]);
    EXPECT_EQ((*seen)["tools"], names);
    EXPECT_EQ((*seen)["tools"].size(), 21u);
    EXPECT_EQ((*seen)["results"].size(), calls.size()) << r.out;
    return *seen;
  }

  std::string node_, script_;
};

TEST_F(McpClient, OfficialClientListsAndCallsTools) {
  // The calls remember: into a project of this test, not the working folder.
  const std::string project = dir.file("project");
  fs::create_directories(project);
  vars["CLAUDE_PROJECT_DIR"] = project;
  const Json calls = Json::array({
      Json::array({"search", {{"query", "build steps"}}}),
      Json::array({"remember", {{"text", "The warehouse in Leeds closes at 18:00 on Fridays."}}}),
      Json::array({"remember", {{"text", "the warehouse in Leeds closes at 18:00 on Fridays"}}}),
      Json::array({"pin", {{"id", "no-such-memory"}, {"value", "no"}}}),
      Json::array({"remember_batch", Json::object()}),
  });
  const Json seen = client_run(TOOL_SERVER_BIN, calls);
  EXPECT_TRUE(seen["instructions"].get<std::string>().starts_with("This project has a shared, persistent memory"));

  const Json& results = seen["results"];
  ASSERT_EQ(results.size(), calls.size());
  auto text = [&](std::size_t i) { return results[i]["content"][0].value("text", ""); };
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_EQ(results[i]["content"].size(), 1u) << results[i];
    EXPECT_EQ(results[i]["content"][0]["type"], "text");
  }
  // The call reached the daemon the tool server started (TearDown asks it
  // to shut down).
  EXPECT_EQ(text(0).find("memory server unavailable"), std::string::npos) << results[0];
  // What the agent reads: a fact stated again kept out as a near-duplicate says so
  // and names the memory to revise; a "no" is no pin, and an empty batch no
  // save.
  const auto stored = base::parse_json(text(1));
  ASSERT_TRUE(stored.has_value() && stored->contains("id")) << results[1];
  EXPECT_EQ(results[2].value("isError", true), false) << results[2];
  EXPECT_NE(text(2).find("Not stored: it nearly duplicates memory " + (*stored)["id"].get<std::string>()),
            std::string::npos)
      << results[2];
  EXPECT_EQ(results[3].value("isError", false), true) << results[3];
  EXPECT_NE(text(3).find("value must be true or false"), std::string::npos) << results[3];
  EXPECT_EQ(results[4].value("isError", false), true) << results[4];
  EXPECT_NE(text(4).find("text is required"), std::string::npos) << results[4];
}

// What the agent reads after one pasted log was saved as a memory: every
// listing shows it cut, naming its length and id, and "get" of that id
// gives it whole (the daemon runs without models here; search and recall,
// which need one, are checked against the daemon itself). A batch holding a fact "remember" would refuse is refused
// whole, saying which fact and why.
TEST_F(McpClient, AHugeMemoryIsShownCutAndABadFactRefusesItsBatch) {
  const std::string project = dir.file("project");
  fs::create_directories(project);
  vars["CLAUDE_PROJECT_DIR"] = project;
  // Within what one argument of the client's command line may hold.
  std::string log = "Pasted build log:";
  while (log.size() < 60000) log += " step compiled the parser module";
  log += " END-OF-LOG";
  const Json calls = Json::array({
      Json::array({"remember", {{"text", log}}}),
      Json::array({"remember_batch", {{"facts", Json::array({{{"text", "Deploys need the vpn"}},
                                                              {{"text", "Lint runs nightly"}, {"tags", 5}}})}}}),
      Json::array({"list", Json::object()}),
      Json::array({"recap", Json::object()}),
      Json::array({"list", {{"verbose", true}}}),
  });
  const Json seen = client_run(TOOL_SERVER_BIN, calls);
  ASSERT_TRUE(seen.contains("results"));
  const Json& results = seen["results"];
  ASSERT_EQ(results.size(), calls.size());
  auto text = [&](std::size_t i) { return results[i]["content"][0].value("text", ""); };
  const auto stored = base::parse_json(text(0));
  ASSERT_TRUE(stored.has_value() && stored->contains("id")) << text(0).substr(0, 500);
  const std::string id = (*stored)["id"];

  EXPECT_EQ(results[1].value("isError", false), true) << results[1];
  EXPECT_NE(text(1).find("fact 2: tags must be a list of texts, not 5"), std::string::npos) << text(1);

  const std::string mark =
      " \u2026 [cut: 1000 of " + std::to_string(log.size()) + " characters; get " + id + " for the whole text]";
  for (std::size_t i = 2; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].dump());
    EXPECT_EQ(results[i].value("isError", false), false);
    EXPECT_LT(text(i).size(), 4000u);
    EXPECT_NE(text(i).find(mark), std::string::npos) << text(i);
  }

  const Json got = client_run(TOOL_SERVER_BIN, Json::array({Json::array({"get", {{"id", id}}})}));
  ASSERT_TRUE(got.contains("results"));
  const std::string whole = got["results"][0]["content"][0].value("text", "");
  EXPECT_NE(whole.find(log), std::string::npos) << whole.substr(0, 500);
}

// No daemon program beside the tool server: the host still gets the
// handshake and every tool, and the call says why it cannot be served.
TEST_F(McpClient, WithoutADaemonProgramTheHostKeepsItsToolsAndLearnsWhy) {
  const Install install;  // nothing in "hooks"
  const Json seen = client_run(install.program(), Json::array({Json::array({"search", {{"query", "build steps"}}})}));
  ASSERT_EQ(seen["results"].size(), 1u);
  const Json& result = seen["results"][0];
  EXPECT_EQ(result["isError"], true) << result;
  EXPECT_EQ(result["content"][0]["text"],
            R"({"error": "memory server unavailable", "reason": "the memory daemon program )" +
                install.hook("recall_daemon") + R"( is missing"})");
}

// Models that cannot run: each search and recall says why in its hint, the
// ping status carries the same reason, and the daemon's log says it once.
TEST_F(McpClient, ModelsThatCannotRunSayWhyInTheReplyThePingAndTheLogOnce) {
  vars.erase("TAMBERLOW_STANDALONE");  // the daemon is the test's own
  const std::string project = dir.file("project");
  fs::create_directories(project);
  vars["CLAUDE_PROJECT_DIR"] = project;
  const std::string placeholder = dir.file("placeholders/model.gguf");
  fs::create_directories(fs::path(placeholder).parent_path());
  std::ofstream(placeholder) << "dim=8\n";
  const std::string program = dir.file("bin/llama-server");
  const std::string missing = dir.file("nowhere/embed.gguf");
  const std::string head = "the embed model cannot start: ";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string cause;  // what the hint begins with
    bool dormant;
  } cases[] = {
      {"a missing server program",
       {{"TAMBERLOW_LLM_BIN", program}, {"TAMBERLOW_EMBED_GGUF", placeholder}, {"TAMBERLOW_RERANK_GGUF", placeholder}},
       head + "the model server program " + program + " (TAMBERLOW_LLM_BIN) is missing \u2014 make ",
       true},
      {"a missing model file",
       {{"TAMBERLOW_LLM_BIN", tamberlow::testing::model_server_bin()}, {"TAMBERLOW_EMBED_GGUF", missing}},
       head + "the embed model file " + missing + " (TAMBERLOW_EMBED_GGUF) is missing \u2014 make ",
       true},
      {"no model variable",
       {},
       head + "TAMBERLOW_LLM_BIN (the model server program) is not set and TAMBERLOW_EMBED_GGUF (the embed model "
              "file) is not set \u2014 make ",
       false},
  };
  const Json calls = Json::array({Json::array({"search", {{"query", "build steps"}}}),
                                  Json::array({"recall", {{"context", "build steps"}}})});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = vars;
    for (const auto& [k, v] : c.env) env[k] = v;
    RealDaemon daemon(env, sock, dir.file("daemon-" + std::to_string(++n) + ".log"));
    ASSERT_TRUE(daemon.answering()) << daemon.log();

    const std::vector<Json> replies = error_replies(client_run(TOOL_SERVER_BIN, calls), calls.size());
    std::string hint;
    for (const Json& reply : replies) {
      EXPECT_EQ(reply.value("error", Json()), "models-offline") << reply;
      EXPECT_EQ(reply.value("unavailable", Json()), true) << reply;
      hint = reply.value("hint", "");
      EXPECT_EQ(hint.rfind(c.cause, 0), 0u) << hint;
      EXPECT_NE(hint.find("then start the daemon again"), std::string::npos) << hint;
    }

    const Json status = daemon.ping()["status"];
    EXPECT_EQ(status.value("online", Json()), false);
    EXPECT_EQ(status.value("dormant", Json()), c.dormant) << status;
    EXPECT_EQ(status.value("/reasons/embed"_json_pointer, Json()), hint) << status;

    // Two calls, the warm-up's look-ups and a ping later: one line.
    EXPECT_EQ(count_of(daemon.log(), "tamberlow-memory: " + hint + "\n"), 1u) << daemon.log();
  }
}

// No daemon answering: every call names the socket it tried, why it got no
// answer and what to do, and the tool server says it once on its standard
// error.
TEST_F(McpClient, NoDaemonAnsweringSaysWhyInTheReplyAndOnceOnStandardError) {
  vars.erase("TAMBERLOW_STANDALONE");
  const std::string gone = dir.file("gone");
  const std::string start_step =
      "start it with `bash scripts/start-daemon <build folder>` or `bash scripts/run`, or set "
      "TAMBERLOW_STANDALONE=1 in the tool server's environment to have it start one";
  enum class Setup { kNothing, kStaleSocket, kRemovedWorkingFolder };
  struct Case {
    const char* name;
    Setup setup;
    std::string cause;  // what the reason begins with
    std::string step;   // what it ends with
  } cases[] = {
      {"no socket", Setup::kNothing, "no daemon socket at " + sock + ": no memory daemon runs there \u2014 ",
       start_step},
      {"a stale socket", Setup::kStaleSocket,
       "nothing listens on the daemon socket " + sock + " (Connection refused): no memory daemon runs there",
       start_step},
      {"a removed working folder", Setup::kRemovedWorkingFolder,
       "the tool server's working folder " + gone + " has been removed, so it cannot tell which project a call is "
       "for \u2014 ",
       "set CLAUDE_PROJECT_DIR to the project in the tool server's environment"},
  };
  const Json calls = Json::array({Json::array({"search", {{"query", "build steps"}}}),
                                  Json::array({"remember", {{"text", "The build runs with ninja."}}})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, std::string> before_case = vars;
    std::optional<RealDaemon> daemon;
    std::string err;
    Json seen;
    if (c.setup == Setup::kStaleSocket) make_stale_socket(sock);
    if (c.setup == Setup::kRemovedWorkingFolder) {
      // The README's plain entry: the socket comes from the data root, where
      // a daemon runs; only the tool server's working folder is gone.
      vars.erase("TAMBERLOW_MEMORY_SOCK");
      daemon.emplace(vars, vars["TAMBERLOW_DATA_DIR"] + "/memory.sock", dir.file("daemon.log"));
      ASSERT_TRUE(daemon->answering()) << daemon->log();
      const fs::path before = fs::current_path();
      fs::create_directories(gone);
      ASSERT_EQ(::chdir(gone.c_str()), 0);
      fs::remove(gone);
      seen = client_run(TOOL_SERVER_BIN, calls, &err);
      fs::current_path(before);
    } else {
      seen = client_run(TOOL_SERVER_BIN, calls, &err);
    }
    std::string reason;
    for (const Json& reply : error_replies(seen, calls.size())) {
      EXPECT_EQ(reply.size(), 2u) << reply;
      EXPECT_EQ(reply.value("error", Json()), "memory server unavailable") << reply;
      reason = reply.value("reason", "");
      EXPECT_EQ(reason.rfind(c.cause, 0), 0u) << reason;
      EXPECT_TRUE(reason.ends_with(c.step)) << reason;
    }
    EXPECT_EQ(count_of(err, "memory server unavailable"), 1u) << err;
    EXPECT_EQ(count_of(err, "tamberlow-memory: memory server unavailable: " + reason + "\n"), 1u) << err;
    fs::remove(sock);
    vars = before_case;
  }
}

}  // namespace
}  // namespace tamberlow::tool_server::test
