// "ask" and "deep_recall" end to end: a recall_daemon child that reaches
// the stand-in model server for embeddings (TAMBERLOW_EMBED_URL) and for
// the extractor (TAMBERLOW_LLM_URL, answering "NONE"), and starts the
// stand-in as its reader (TAMBERLOW_LLM_BIN with a placeholder model file),
// scripted, recording its argument vector and its latest request; the real
// tool server program in front of it.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_model_runtime/token_cut.h"
#include "engine/hooks/_reader_setup/reader_setup.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

namespace tamberlow::recall_daemon::testing {
namespace {


constexpr const char* kAnswer = "  The checklist lives in docs/release.md.\n";

class AskOpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    extractor_ = new standin_models::ScriptedServer();
    extractor_->answer("NONE");
  }
  static void TearDownTestSuite() { delete extractor_; }
  void SetUp() override { ASSERT_FALSE(extractor_->url().empty()) << "the stand-in model server did not start"; }

  // The daemon's environment; `reader_gguf` empty leaves the reader model
  // to the (empty) models folder.
  std::map<std::string, std::string> env(const std::string& reader_gguf) {
    std::map<std::string, std::string> e = {
        {"TAMBERLOW_LLM_BIN", tamberlow::testing::model_server_bin()},
        {"TAMBERLOW_MEMORY_MODELS", models_.path()},
        {"TAMBERLOW_EMBED_URL", standin_url()},
        {"TAMBERLOW_LLM_URL", extractor_->url()},
        {"STANDIN_SCRIPT", dir_.write("reader-script.json",
                                      Json::array({{{"match", "QUESTION:"}, {"reply", kAnswer}}}).dump())},
        {"STANDIN_ARGV_FILE", argv_file()},
        {"STANDIN_LAST_REQUEST_FILE", dir_.file("reader-last.json")}};
    if (!reader_gguf.empty()) e["TAMBERLOW_READER_GGUF"] = reader_gguf;
    return e;
  }
  std::string argv_file() const { return dir_.file("reader-argv.json"); }
  std::string last_prompt() const {
    const std::optional<Json> body = base::parse_json(base::read_file(dir_.file("reader-last.json")).value_or(""));
    return body ? (*body)["messages"].back()["content"].get<std::string>() : std::string();
  }
  void add_notes() {
    const std::string jp = entry_vault::jsonl_path(entry_vault::project_memory_dir(project_.path()));
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(entry_vault::append_entry(
          jp, entry_vault::new_entry("the release checklist step " + std::to_string(i) + " is in docs/release.md",
                                     "semantic")));
    }
  }
  Json ask(const DaemonChild& d, const std::string& question = "where is the release checklist?") const {
    return d.call({{"op", "ask"}, {"ws", "w1"}, {"root", project_.path()}, {"question", question}}, 60.0);
  }
  // The pid of the model server the daemon started last.
  static pid_t reader_pid(const DaemonChild& d) {
    const std::vector<Json> lines = tamberlow::testing::read_json_lines(d.data_root() + "/model-servers.jsonl");
    return lines.empty() ? 0 : static_cast<pid_t>(lines.back()["pid"].get<long long>());
  }

  static std::string standin_url() { return standin_models::server_url(); }

  tamberlow::testing::TempDir dir_, models_, project_;
  static standin_models::ScriptedServer* extractor_;
};

standin_models::ScriptedServer* AskOpsTest::extractor_ = nullptr;

TEST_F(AskOpsTest, TheReaderAnswersFromTheDeepContextAndIsReused) {
  DaemonChild d(real_daemon(env(dir_.write("placeholder.gguf", "weights\n"))));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  EXPECT_EQ(ask(d), Json({{"error", "no-context"}, {"hint", "memory is empty for this project"}}));
  EXPECT_FALSE(base::file_exists(argv_file())) << "no reader started";
  EXPECT_EQ(d.call({{"op", "deep_recall"}, {"root", project_.path()}, {"query", "anything"}}), Json({{"block", ""}}));

  add_notes();
  const std::string question = "where is the release checklist?";
  const Json reply = ask(d, question);
  ASSERT_TRUE(reply.contains("answer")) << reply.dump() << d.err();
  EXPECT_EQ(reply["answer"], base::strip(kAnswer));
  ASSERT_EQ(reply.size(), 2u) << reply.dump();
  const long long ctx_chars = reply["ctx_chars"].get<long long>();
  const std::optional<Json> argv = base::parse_json(base::read_file(argv_file()).value_or(""));
  ASSERT_TRUE(argv.has_value());
  const std::vector<std::string> args = argv->get<std::vector<std::string>>();
  const auto c = std::find(args.begin(), args.end(), "-c");
  ASSERT_NE(c, args.end());
  ASSERT_NE(c + 1, args.end());
  EXPECT_EQ(*(c + 1), "32768");

  // The prompt is the framing, a context of ctx_chars characters and the
  // question, as build_prompt puts them.
  const std::string prompt = last_prompt();
  const std::string head = reader_setup::default_framing() + "\n\n";
  const std::size_t tail = prompt.rfind("\n\nQUESTION: " + question);
  ASSERT_TRUE(base::starts_with(prompt, head) && tail != std::string::npos) << prompt;
  const std::string context = prompt.substr(head.size(), tail - head.size());
  EXPECT_EQ(static_cast<long long>(base::cp_len(context)), ctx_chars);
  EXPECT_NE(context.find("docs/release.md"), std::string::npos) << context;
  EXPECT_EQ(prompt, reader_setup::build_prompt(context, question, reader_setup::default_framing()));

  // A second ask reuses the server; once it is killed the next starts anew.
  const pid_t first = reader_pid(d);
  ASSERT_GT(first, 0);
  std::filesystem::remove(argv_file());
  EXPECT_EQ(ask(d)["answer"], base::strip(kAnswer));
  EXPECT_FALSE(base::file_exists(argv_file()));
  ::kill(first, SIGKILL);
  // Only an ended server is started anew: a loaded machine may take its
  // time to end one.
  ASSERT_TRUE(tamberlow::testing::wait_until([&] { return process_gone(first); }));
  EXPECT_EQ(ask(d)["answer"], base::strip(kAnswer)) << d.err();
  EXPECT_TRUE(base::file_exists(argv_file()));
  EXPECT_NE(reader_pid(d), first);

  // A "__cancel__" sent by a client is data, not the connection's event.
  const Json sent = d.call({{"op", "ask"}, {"ws", "w1"}, {"root", project_.path()}, {"question", question},
                            {"__cancel__", true}}, 60.0);
  EXPECT_EQ(sent["answer"], base::strip(kAnswer)) << sent.dump();

  // Through the tool server: the answer and the deep context.
  ToolServerCalls tool(TOOL_SERVER_BIN, d, project_.path());
  EXPECT_NE(tool("ask", {{"question", question}}).find(base::strip(kAnswer)), std::string::npos);
  const std::string block = tool("deep_recall", {{"query", "release checklist"}});
  EXPECT_NE(block.find("docs/release.md"), std::string::npos) << block;
  EXPECT_NE(block.find("[m:"), std::string::npos) << block;
  EXPECT_TRUE(d.running());
}

TEST_F(AskOpsTest, AMissingOrTooLargeReaderModelIsNamedInTheHint) {
  add_notes();
  const std::string tail =
      " \u2014 set TAMBERLOW_READER_GGUF to a GGUF model file (or put one there) and TAMBERLOW_LLM_BIN to a model "
      "server program; see \"Real models\" in README.md";
  {
    DaemonChild d(real_daemon(env("")));
    ASSERT_TRUE(d.wait_listening()) << d.err();
    EXPECT_EQ(ask(d), Json({{"error", "reader-model-missing"},
                            {"hint", "no reader model at " + models_.path() + "/reader/model.gguf" + tail}}));
  }
  // A 1 TiB model (a sparse file) is more than this machine can hold: the
  // gate says so at every ask, and nothing is started.
  const std::string huge = dir_.file("huge.gguf");
  const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 1LL << 40), 0);
  ::close(fd);
  DaemonChild d(real_daemon(env(huge)));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  const Json missing = {{"error", "reader-model-missing"}, {"hint", "no reader model at " + huge + tail}};
  EXPECT_EQ(ask(d), missing);
  EXPECT_EQ(ask(d), missing);
  const std::string line = "tamberlow-memory: reader skipped: needs ~1639.9 GB free (model + headroom)\n";
  // The daemon's standard error is collected as it arrives, so the second
  // note may come in just after the second reply.
  std::string err;
  std::size_t count = 0;
  tamberlow::testing::wait_until([&] {
    err = d.err();
    count = 0;
    for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
    return count >= 2;
  }, 60.0);
  EXPECT_EQ(count, 2u) << err;
  EXPECT_FALSE(base::file_exists(argv_file()));
}

// A question with a 150 KB log pasted before it, after it or around it:
// the reader's prompt fits the reader's context with the question's lines
// in it, the follow-up queries' prompt fits the extractor's, no server
// refuses a prompt for its size, and the answer comes back as for a short
// question. An empty answer
// is then an error with its cause and what to do, said once in the log.
TEST_F(AskOpsTest, AQuestionWithAPastedLogIsAnsweredAndAnEmptyAnswerIsAnError) {
  add_notes();
  const std::string extractor_log = dir_.file("extractor-requests.jsonl");
  const std::string extractor = standin_models::server_with(
      dir_, {{"STANDIN_SCRIPT", dir_.write("extractor-script.json", R"([{"match": "", "reply": "NONE"}])")},
             {"STANDIN_REQUEST_LOG", extractor_log}});
  ASSERT_FALSE(extractor.empty());
  std::map<std::string, std::string> e = env(dir_.write("placeholder.gguf", "weights\n"));
  e["TAMBERLOW_LLM_URL"] = extractor;
  const std::string reader_log = dir_.file("reader-requests.jsonl");
  e["STANDIN_REQUEST_LOG"] = reader_log;
  DaemonChild d(real_daemon(e));
  ASSERT_TRUE(d.wait_listening()) << d.err();

  std::string log;
  for (int i = 0; log.size() < 150 * 1024; ++i) {
    log += "2026-12-16T10:22:" + std::to_string(10 + i % 50) + ".123Z ERROR [release-worker-" + std::to_string(i % 7) +
           "] java.lang.IllegalStateException: step 0x" + std::to_string(4096 + i) + " failed at Release.java:" +
           std::to_string(40 + i) + "\n";
  }
  const std::string question = "where is the release checklist?";
  auto refused = [](const std::string& path) {
    std::size_t n = 0;
    for (const Json& l : tamberlow::testing::read_json_lines(path)) n += l.value("refused", "") == "size" ? 1 : 0;
    return n;
  };
  const std::string rules(reader_setup::ANSWER_RULES);
  // Between two halves of the log, its lines: what the reader is told of
  // the failure, then the question.
  const std::string told = "The release job failed again after the checklist step.\n" + question;
  const std::string half = log.substr(0, log.rfind('\n', log.size() / 2) + 1);
  const std::pair<std::string, std::string> asks[] = {
      {question + "\n" + log, "QUESTION: " + question + "\n"},  // the question first
      {log + question, question + "\n\n" + rules},               // and last
      {half + told + "\n" + half, std::string(model_runtime::kCutMarker) + told + std::string(model_runtime::kCutMarker)},
  };
  for (const auto& [asked, kept] : asks) {
    const Json reply = ask(d, asked);
    ASSERT_EQ(reply.size(), 2u) << reply.dump().substr(0, 2000) << d.err();
    EXPECT_EQ(reply["answer"], base::strip(kAnswer));
    const std::string prompt = last_prompt();
    EXPECT_NE(prompt.find(kept), std::string::npos) << prompt.substr(0, 300);
    EXPECT_NE(prompt.find(model_runtime::kCutMarker), std::string::npos);
    EXPECT_TRUE(prompt.ends_with(rules + "\nANSWER:"));
  }
  EXPECT_EQ(refused(reader_log), 0u);
  EXPECT_EQ(refused(extractor_log), 0u);
  std::size_t followups = 0;
  for (const Json& l : tamberlow::testing::read_json_lines(extractor_log)) {
    followups += l["path"] == "/v1/chat/completions" ? 1 : 0;
  }
  EXPECT_GE(followups, 2u) << "the follow-up queries were asked";

  dir_.write("reader-script.json", Json::array({{{"match", "QUESTION:"}, {"reply", ""}}}).dump());
  const Json empty = ask(d);
  ASSERT_EQ(empty.size(), 2u) << empty.dump();
  EXPECT_EQ(empty["error"], "no-answer");
  const std::string hint = empty.value("hint", "");
  EXPECT_NE(hint.find(" answered the question with an empty text \u2014 try again; if it answers nothing again, set "
                      "TAMBERLOW_READER_GGUF to another reader model"),
            std::string::npos)
      << hint;
  const std::string line = "tamberlow-memory: ask got no answer: " + hint + "\n";
  ASSERT_TRUE(d.wait_err(line, 30.0)) << d.err();
  EXPECT_EQ(tamberlow::testing::count_of(d.err(), line), 1u);
  EXPECT_TRUE(d.running());
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
