// What an agent is shown of the memory through the real prompt hook and the
// real tool server's recall tool, asking a real daemon child: behind the
// event block and the digest, a long core and every pinned memory whole,
// and the uses the daemon records naming exactly the memories shown. The
// table of budgets is the retrieval's own test; this is the road an agent
// reads it by.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/process.h"
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/hooks/prompt_hook/prompt_hook.h"
#include "engine/hooks/prompt_hook/test_env.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/hooks/recall_daemon/shown_block.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tamberlow::prompt_hook {
namespace {

namespace rd = recall_daemon::testing;
using base::Json;

// Asks through `way` until the daemon answers with a block (on a loaded
// machine its model server may miss a health check, and it answers that
// the models are offline meanwhile, which the hook shows as nothing); then
// waits for the traces, which every later request does.
std::string answered(rd::DaemonChild& d, const std::function<std::string()>& way) {
  const auto start = std::chrono::steady_clock::now();
  std::string text = way();
  while (text.empty() && rd::since(start) < 120.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = way();
  }
  EXPECT_FALSE(text.empty()) << d.err();
  EXPECT_TRUE(d.call({{"op", "ping"}}).is_object());
  return text;
}

// The block the prompt hook prints under its header for `prompt` in
// `project`, asking `d`; "" when it prints nothing.
std::string hook_block(const rd::DaemonChild& d, const std::string& home, const std::string& project,
                       const std::string& prompt) {
  base::SpawnOptions opts;
  opts.env = rd::clean_env(test::daemon_hook_env(home, d.data_root(), d.sock(), project));
  const std::string payload = base::dump_spaced(Json{{"prompt", prompt}, {"cwd", project}});
  const base::RunResult r = base::run_capture({PROMPT_HOOK_BIN}, std::chrono::milliseconds(120000), opts, payload);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (r.out.empty()) return std::string();
  const std::string_view header = kInjectHeader;
  EXPECT_TRUE(r.out.starts_with(header) && r.out.ends_with("\n")) << r.out;
  if (!r.out.starts_with(header) || !r.out.ends_with("\n")) return std::string();
  return r.out.substr(header.size(), r.out.size() - header.size() - 1);
}

TEST(InjectedBlock, TheHookAndTheRecallToolShowEveryPinnedMemoryWholeBehindTheEvidence) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  const std::string home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(project) && base::make_dirs(home));
  rd::PinnedProject memory(project);
  memory.set_core(rd::PinnedProject::long_core());

  const std::string& url = recall_daemon::standin_models::server_url();
  rd::DaemonChild d(rd::real_daemon(
      {{"HOME", home}, {"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}, {"TAMBERLOW_EVENT_RECALL", "1"}}));
  ASSERT_TRUE(d.wait_embedder(120.0)) << d.err();

  auto hook = [&](const std::string& prompt) { return hook_block(d, home, project, prompt); };
  // The recall tool's text without its cost line.
  const rd::ToolServerCalls tool(TOOL_SERVER_BIN, d, project);
  auto recall = [&](const std::string& context) {
    const Json res = tool.result("recall", {{"context", context}});
    if (res.value("isError", true)) return std::string();
    const std::string text = res["content"][0].value("text", "");
    const std::size_t footer = text.rfind("\n\u2014 ");
    EXPECT_NE(footer, std::string::npos) << text;
    return text.substr(0, footer);
  };

  for (const char* query : {rd::kCausalQuery, rd::kPlainQuery}) {
    SCOPED_TRACE(query);
    const bool causal = query == std::string_view(rd::kCausalQuery);
    const rd::Expected want{entry_vault::DEFAULT_BUDGET, causal, true};
    memory.check(want, [&] { return answered(d, [&] { return hook(query); }); });
    memory.check(want, [&] { return answered(d, [&] { return recall(query); }); });
  }
}

// The memory that answers the prompt (a lexical hit, ranked in front) is
// in the block with ten or three hundred pinned memories, and so is every
// pinned one, once; a question about the current state gets no session
// summary, pinned or not, and keeps the memory that says the state. Every
// memory is one line closed by its id, a text over lines too. Asked
// through the daemon's retrieve and through the hook.
TEST(InjectedBlock, TheAnswerAndEveryPinnedMemoryReachThePrompt) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  const std::string home = tmp.file("home");
  const std::string mem = entry_vault::scope_dir(project, "", "project");
  ASSERT_TRUE(base::make_dirs(project) && base::make_dirs(mem) && base::make_dirs(home));
  auto add = [&](const std::string& text, const entry_vault::NewEntryOptions& o = {}) {
    const Json e = entry_vault::new_entry(text, "semantic", o);
    EXPECT_TRUE(entry_vault::append_entry(entry_vault::jsonl_path(mem), e));
    return e["id"].get<std::string>();
  };
  std::vector<std::string> pinned;
  auto add_pinned = [&](int upto) {
    entry_vault::NewEntryOptions o;
    o.pinned = true;
    for (int i = static_cast<int>(pinned.size()); i < upto; ++i) {
      pinned.push_back(add(fmt::format("Team rule {:03}: the service owner of unit {:03} signs every release note and "
                                       "keeps its runbook in docs/runbooks before launch.",
                                       i, i),
                           o));
    }
  };
  for (int i = 0; i < 20; ++i) add(fmt::format("Release note {}: the nightly build of the reporting service passed.", i));
  const std::string answer = add("The zorblax retry budget is configured in settings/zorblax.yaml under the retries key.");
  const std::string state = add("The zorblax deploy runs release 4.2 on the staging cluster since Monday.");
  entry_vault::NewEntryOptions summary_opts;
  summary_opts.pinned = true;
  summary_opts.tags = Json::array({"session-summary"});
  const std::string summary =
      add("Session: moved the zorblax deploy to the new cluster and fixed its health check.", summary_opts);
  // A memory over lines is shown on one line, closed by its id.
  entry_vault::NewEntryOptions pin;
  pin.pinned = true;
  const std::string steps = add("Release steps:\n1. run the migrations\r\n2. restart the workers", pin);
  const std::string steps_line = "Release steps:\u23CE1. run the migrations\u23CE2. restart the workers [m:" + steps + "]";

  const std::string& url = recall_daemon::standin_models::server_url();
  rd::DaemonChild d(rd::real_daemon({{"HOME", home}, {"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}}));
  ASSERT_TRUE(d.wait_embedder(120.0)) << d.err();
  auto retrieve = [&](const std::string& q) {
    const Json r = d.call({{"op", "retrieve"}, {"root", project}, {"query", q}});
    EXPECT_TRUE(r.contains("block")) << r.dump();
    return r.value("block", "");
  };
  auto times_shown = [](const std::string& block, const std::string& id) {
    const std::string tag = "[m:" + id + "]";
    std::size_t n = 0;
    for (std::size_t at = block.find(tag); at != std::string::npos; at = block.find(tag, at + 1)) ++n;
    return n;
  };
  static const base::Regex id_tagged(R"(\[m:[0-9a-f]+\]$)");
  for (const int count : {14, 300}) {
    add_pinned(count);
    for (const bool through_hook : {false, true}) {
      SCOPED_TRACE(::testing::Message() << count << " pinned, " << (through_hook ? "hook" : "retrieve"));
      auto ask = [&](const std::string& q) {
        return through_hook ? answered(d, [&] { return hook_block(d, home, project, q); }) : retrieve(q);
      };
      const std::string block = ask("Where is the zorblax retry budget configured?");
      // The answer is the first line, ahead of every pinned one.
      EXPECT_EQ(times_shown(block.substr(0, block.find('\n')), answer), 1u) << block;
      for (const std::string& id : pinned) EXPECT_EQ(times_shown(block, id), 1u) << id << " in\n" << block;
      EXPECT_EQ(times_shown(block, summary), 1u) << block;
      EXPECT_NE(block.find(steps_line), std::string::npos) << block;
      for (const std::string& line : base::split_lf(block)) EXPECT_TRUE(id_tagged.search(line)) << line;

      const std::string now = ask("What is the current state of the zorblax deploy?");
      EXPECT_EQ(times_shown(now, state), 1u) << now;
      EXPECT_EQ(times_shown(now, summary), 0u) << now;
      for (const std::string& id : pinned) EXPECT_EQ(times_shown(now, id), 1u) << id << " in\n" << now;
    }
  }
}

}  // namespace
}  // namespace tamberlow::prompt_hook
