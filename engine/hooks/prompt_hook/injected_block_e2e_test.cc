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
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/prompt_hook/prompt_hook.h"
#include "engine/hooks/prompt_hook/test_env.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/hooks/recall_daemon/shown_block.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tamberlow::prompt_hook {
namespace {

namespace rd = recall_daemon::testing;
using base::Json;

// Every test here asks a real daemon child with the stand-in embedder and
// reranker, its HOME in the test's own folder.
class InjectedBlock : public ::testing::Test {
 protected:
  // Starts the daemon, with `env` added to its environment, and waits until
  // its embedder answers.
  void start_daemon(std::map<std::string, std::string> env = {}) {
    ASSERT_TRUE(base::make_dirs(home));
    const std::string& url = recall_daemon::standin_models::server_url();
    env.insert({{"HOME", home}, {"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}});
    daemon.emplace(rd::real_daemon(std::move(env)));
    ASSERT_TRUE(daemon->wait_embedder(120.0)) << daemon->err();
  }

  tamberlow::testing::TempDir tmp;
  const std::string home = tmp.file("home");
  std::optional<rd::DaemonChild> daemon;  // stopped before its folder is removed
};

// Asks through `way` until the daemon answers with a block (on a loaded
// machine its model server may miss a health check, and it answers that
// the models are offline meanwhile, which the hook shows as nothing); then
// waits for the traces, which every later request of the project `root`
// does.
std::string answered(rd::DaemonChild& d, const std::string& root, const std::function<std::string()>& way) {
  const auto start = std::chrono::steady_clock::now();
  std::string text = way();
  while (text.empty() && rd::since(start) < 120.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = way();
  }
  EXPECT_FALSE(text.empty()) << d.err();
  EXPECT_TRUE(d.call({{"op", "stats"}, {"root", root}}).contains("stats"));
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

TEST_F(InjectedBlock, TheHookAndTheRecallToolShowEveryPinnedMemoryWholeBehindTheEvidence) {
  const std::string project = tmp.file("proj");
  ASSERT_TRUE(base::make_dirs(project));
  rd::PinnedProject memory(project);
  memory.set_core(rd::PinnedProject::long_core());

  ASSERT_NO_FATAL_FAILURE(start_daemon({{"TAMBERLOW_EVENT_RECALL", "1"}}));
  rd::DaemonChild& d = *daemon;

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
    memory.check(want, [&] { return answered(d, project, [&] { return hook(query); }); });
    memory.check(want, [&] { return answered(d, project, [&] { return recall(query); }); });
  }
}

// The memory that answers the prompt (a lexical hit, ranked in front) is
// in the block with ten or three hundred pinned memories, and so is every
// pinned one, once; a question about the current state gets no session
// summary, pinned or not, and keeps the memory that says the state. Every
// memory is one line closed by its id, a text over lines too. Asked
// through the daemon's retrieve and through the hook.
TEST_F(InjectedBlock, TheAnswerAndEveryPinnedMemoryReachThePrompt) {
  const std::string project = tmp.file("proj");
  const std::string mem = entry_vault::scope_dir(project, "", "project");
  ASSERT_TRUE(base::make_dirs(project) && base::make_dirs(mem));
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

  ASSERT_NO_FATAL_FAILURE(start_daemon());
  rd::DaemonChild& d = *daemon;
  auto retrieve = [&](const std::string& q) {
    const Json r = d.call({{"op", "retrieve"}, {"root", project}, {"query", q}});
    EXPECT_TRUE(r.contains("block")) << r.dump();
    return r.value("block", "");
  };
  auto times_shown = [](const std::string& block, const std::string& id) {
    return tamberlow::testing::count_of(block, "[m:" + id + "]");
  };
  static const base::Regex id_tagged(R"(\[m:[0-9a-f]+\]$)");
  for (const int count : {14, 300}) {
    add_pinned(count);
    for (const bool through_hook : {false, true}) {
      SCOPED_TRACE(::testing::Message() << count << " pinned, " << (through_hook ? "hook" : "retrieve"));
      auto ask = [&](const std::string& q) {
        return through_hook ? answered(d, project, [&] { return hook_block(d, home, project, q); }) : retrieve(q);
      };
      const std::string block = ask("Where is the zorblax retry budget configured?");
      // The answer is ahead of every pinned one. (The memory holding one of
      // its words that the ranking left out leads it, as without the pins.)
      EXPECT_EQ(times_shown(block, answer), 1u) << block;
      const std::size_t answer_at = block.find("[m:" + answer + "]");
      for (const std::string& id : pinned) EXPECT_LT(answer_at, block.find("[m:" + id + "]")) << block;
      EXPECT_LT(answer_at, block.find("[m:" + summary + "]")) << block;
      EXPECT_LT(answer_at, block.find(steps_line)) << block;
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

// A project that holds one unpinned memory answering kRateQuestion and
// pinned rules that share none of its words, with the line a block shows
// of each.
constexpr const char* kRateQuestion = "Where does the rate limiter read its window length from?";

class RulesProject {
 public:
  explicit RulesProject(std::string root)
      : root_(std::move(root)), mem_(entry_vault::scope_dir(root_, "", "project")) {
    EXPECT_TRUE(base::make_dirs(root_) && base::make_dirs(mem_));
    const Json answer =
        entry_vault::new_entry("The rate limiter reads its window length from config/rate.toml.", "semantic");
    EXPECT_TRUE(entry_vault::append_entry(entry_vault::jsonl_path(mem_), answer));
    answer_line_ = line_of(answer);
  }
  const std::string& root() const { return root_; }
  const std::string& answer_line() const { return answer_line_; }
  const std::vector<std::string>& pinned_lines() const { return pinned_; }

  // Pins rules of `chars` code points (`fill` repeated after their number)
  // until `count` are pinned.
  void pin_rules(std::size_t count, std::size_t chars, std::string_view fill) {
    std::vector<Json> rules;
    entry_vault::NewEntryOptions o;
    o.pinned = true;
    while (pinned_.size() < count) {
      std::string text = fmt::format("Rule {:04}: the billing team signs each invoice batch on Monday",
                                     pinned_.size());
      const std::size_t step = base::cp_len(fill);
      for (std::size_t have = base::cp_len(text); have < chars - 1; have += step) text += fill;
      rules.push_back(entry_vault::new_entry(base::cp_head(text, chars - 1) + ".", "semantic", o));
      pinned_.push_back(line_of(rules.back()));
    }
    // In one write: a thousand appends would take seconds.
    if (!rules.empty()) {
      EXPECT_TRUE(entry_vault::rewrite_log(entry_vault::jsonl_path(mem_), rules, std::nullopt));
    }
  }

 private:
  static std::string line_of(const Json& e) { return scoring::fmt_retrieval_entry(e, scoring::_now_dt()); }

  std::string root_;
  std::string mem_;
  std::string answer_line_;
  std::vector<std::string> pinned_;
};

constexpr std::string_view kRuleWords = " alpha bravo charlie delta echo foxtrot golf hotel india juliett kilo";

// Both sides of the twelve memories a prompt ranks, of the budget's 1,500
// characters and of one rule as long as the budget, and a store of the
// ordinary size of 300 pinned memories: the memory holding the prompt's
// words is the block's first line, and every pinned rule follows whole,
// once. Through the daemon's retrieve and through the hook.
TEST_F(InjectedBlock, TheAnswerLeadsTheBlockWhateverThePinnedMemories) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  rd::DaemonChild& d = *daemon;
  for (const std::size_t chars : {100, 150, 1300}) {
    RulesProject project(tmp.file(fmt::format("proj{}", chars)));
    for (const std::size_t count : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 20, 300}) {
      project.pin_rules(count, chars, kRuleWords);
      // The hook shows what retrieve answers: asked at every count for one
      // length of rules.
      for (const bool through_hook : {false, true}) {
        if (through_hook && chars != 150) continue;
        SCOPED_TRACE(::testing::Message() << count << " rules of " << chars << " characters, "
                                          << (through_hook ? "hook" : "retrieve"));
        const std::string block =
            through_hook
                ? answered(d, project.root(), [&] { return hook_block(d, home, project.root(), kRateQuestion); })
                : d.call({{"op", "retrieve"}, {"root", project.root()}, {"query", kRateQuestion}}).value("block", "");
        const std::vector<std::string> lines = base::split_lf(block);
        ASSERT_EQ(lines.size(), count + 1) << block;
        EXPECT_EQ(lines[0], project.answer_line()) << block;
        for (const std::string& line : project.pinned_lines()) {
          EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line << " in\n" << block;
        }
      }
    }
  }
}

// A question with a pasted log of 400 KB behind it (some 57,000 words that
// are all new) is answered like the question alone, through the daemon's
// retrieve and through the hook: the memory holding its words first, then
// every pinned rule. How fast is the retrieve benchmark's to say.
TEST_F(InjectedBlock, AQuestionWithALongPastedLogIsAnsweredLikeTheQuestion) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  rd::DaemonChild& d = *daemon;
  RulesProject project(tmp.file("proj"));
  project.pin_rules(5, 150, kRuleWords);

  std::string log;
  std::uint32_t seed = 7;
  while (log.size() < 400000) {
    log += ' ';
    for (int k = 0; k < 8; ++k) {
      seed = seed * 1103515245u + 12345u;
      log += static_cast<char>('a' + (seed >> 16) % 26);
    }
  }
  const std::string prompt = std::string(kRateQuestion) + "\n" + log;
  for (const bool through_hook : {false, true}) {
    SCOPED_TRACE(through_hook ? "hook" : "retrieve");
    const std::string block =
        through_hook ? answered(d, project.root(), [&] { return hook_block(d, home, project.root(), prompt); })
                     : d.call({{"op", "retrieve"}, {"root", project.root()}, {"query", prompt}}).value("block", "");
    std::vector<std::string> lines = base::split_lf(block);
    ASSERT_EQ(lines.size(), 6u) << block;
    EXPECT_EQ(lines[0], project.answer_line());
    lines.erase(lines.begin());
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> pinned = project.pinned_lines();
    std::sort(pinned.begin(), pinned.end());
    EXPECT_EQ(lines, pinned);
  }
}

// A store with the answer to kLedgerQuestion, eight more memories holding
// its words and 26 that hold none but rank between them, and 300 pinned
// memories: a rule holding every word of the question, more similar to it
// than any other memory, then rules sharing none of its words. Without
// pins, some of the eight rank past the context cut at every level, and so
// does the answer: they come back as hits, the answer (the most words)
// first among them.
constexpr const char* kLedgerQuestion = "Where does the ingest sweeper keep its lease ledger?";
constexpr const char* kLedgerRule = "Rule: ask the on-call where the ingest sweeper does keep its lease ledger.";
// Prompts about the memories that hold none of kLedgerQuestion's words:
// every block they leave shows those memories beside every pinned one, so
// the rule most similar to kLedgerQuestion was used beside each of them,
// three times beside some (the full co-use bonus).
constexpr const char* kEarlierPrompts[] = {
    "Which request retrieved the relevant memory?",
    "Did request 12 retrieve the relevant memory?",
    "Did request 20 retrieve the relevant memory?",
};

struct StoredMemory {
  const char* label;
  const char* text;
  double salience;
  bool old;  // stamped years ago: it ranks low
};
constexpr StoredMemory kWordHolders[] = {
    {"answer", "The ingest sweeper keeps its lease ledger in var/leases.db.", 0.0, true},
    {"W1", "The ingest sweeper retrieves relevant requests.", 1.0, false},
    {"W2", "Every lease is relevant to one memory request.", 1.0, false},
    {"W3", "The ledger request is retrieved from memory.", 1.0, false},
    {"W4", "Keep the request query short.", 0.8, false},
    {"W5", "Sweeper runs log to the ledger.", 0.0, true},
    {"W6", "An ingest job renews its lease in the ledger.", 0.0, true},
    {"W7", "The lease timeout is ninety seconds.", 0.0, true},
    {"W8", "Ingest batches hold a sweeper token.", 0.0, true},
};

class LedgerStore {
 public:
  LedgerStore() {
    auto add = [&](const std::string& label, const std::string& text, double salience, bool old, bool pinned) {
      entry_vault::NewEntryOptions o;
      o.salience = salience;
      o.pinned = pinned;
      Json e = entry_vault::new_entry(text, "semantic", o);
      if (old) e["created_at"] = e["valid_from"] = "2020-01-01T00:00:00+00:00";
      label_of_[e["id"].get<std::string>()] = label;
      (pinned ? pins_ : unpinned_).push_back(std::move(e));
    };
    for (const StoredMemory& m : kWordHolders) add(m.label, m.text, m.salience, m.old, false);
    // Three rank among the first six, the rest just behind W4.
    for (int i = 0; i < 26; ++i) {
      add(fmt::format("F{:02}", i), fmt::format("Request {:02} retrieved the relevant memory.", i),
          i < 3 ? 1.0 : 0.45 - 0.012 * (i - 3), false, false);
    }
    add("pin", kLedgerRule, 0.5, false, true);
    for (int i = 1; i < 300; ++i) {
      add("pin", fmt::format("Rule {:03}: the billing team signs each invoice batch on Monday.", i), 0.5, false, true);
    }
  }

  // A project of its own holding the unpinned memories and the first `pins`
  // rules, for one retrieval: the uses each records raise what it showed
  // together in the next one's ranking.
  std::string project(const tamberlow::testing::TempDir& tmp, std::size_t pins) {
    const std::string root = tmp.file(fmt::format("ledger{}", projects_++));
    const std::string mem = entry_vault::scope_dir(root, "", "project");
    EXPECT_TRUE(base::make_dirs(root) && base::make_dirs(mem));
    std::vector<Json> all = unpinned_;
    all.insert(all.end(), pins_.begin(), pins_.begin() + static_cast<std::ptrdiff_t>(pins));
    EXPECT_TRUE(entry_vault::rewrite_log(entry_vault::jsonl_path(mem), all, std::nullopt));
    return root;
  }

  // The texts of the unpinned memories.
  std::vector<std::string> unpinned_texts() const {
    std::vector<std::string> out;
    for (const Json& e : unpinned_) out.push_back(e["text"].get<std::string>());
    return out;
  }

  // The label of each memory line of `block`, in order ("pin" for a rule).
  std::vector<std::string> labels(const std::string& block) const {
    static const base::Regex marker(R"(\[m:([0-9a-f]+)\]$)");
    std::vector<std::string> out;
    for (const std::string& line : base::split_lf(block)) {
      const std::optional<base::Match> m = marker.search(line);
      if (!m) continue;
      const auto it = label_of_.find(m->str(1));
      out.push_back(it == label_of_.end() ? "?" : it->second);
    }
    return out;
  }

 private:
  std::vector<Json> unpinned_;
  std::vector<Json> pins_;
  std::map<std::string, std::string> label_of_;
  int projects_ = 0;
};

bool holds_the_words(const std::string& label) {
  return std::any_of(std::begin(kWordHolders), std::end(kWordHolders),
                     [&](const StoredMemory& m) { return label == m.label; });
}

std::vector<std::string> only(const std::vector<std::string>& labels,
                              const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string> out;
  std::copy_if(labels.begin(), labels.end(), std::back_inserter(out), keep);
  return out;
}

// Pinned memories stand beside the ranked ones, never in their place: at
// every context level, at the default and a raised budget, through the
// hook and through deep_recall, a block with 5, 30 or 300 pinned rules
// shows the memories it shows with none, in the same order, the answer
// first, and then every rule, once. The reranker runs over the unpinned
// candidates alike, however many rules the store pins. So it is after
// earlier prompts: each block showed every pinned rule, so the rule most
// similar to the question was used beside every memory shown, and the
// co-use boost takes its anchors from the unpinned memories alone.
TEST_F(InjectedBlock, PinnedMemoriesStandBesideTheRankedOnesNeverInTheirPlace) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  rd::DaemonChild& d = *daemon;
  LedgerStore store;
  {
    // The premise: the first rule is the question's most similar memory,
    // so with it pinned it would be the first anchor of the co-use boost.
    std::vector<std::string> texts = {model_runtime::_e5_query(kLedgerQuestion), kLedgerRule};
    for (std::string& t : store.unpinned_texts()) texts.push_back(std::move(t));
    const std::optional<std::vector<recall_daemon::Embedding>> v =
        recall_daemon::standin_models::hashing_embedder()(texts);
    ASSERT_TRUE(v && v->size() == texts.size());
    const double rule_sim = scoring::_cosine(std::span<const float>((*v)[0]), std::span<const float>((*v)[1]));
    for (std::size_t i = 2; i < v->size(); ++i) {
      EXPECT_GT(rule_sim, scoring::_cosine(std::span<const float>((*v)[0]), std::span<const float>((*v)[i])))
          << texts[i];
    }
  }

  struct Case {
    const char* op;  // "hook": the prompt hook's block
    const char* context;  // nullptr: the default level
    long long budget;     // 0: the op's default
    std::size_t cut;      // the memories the level ranks
    bool after_prompts;   // kEarlierPrompts were asked first
  };
  const std::vector<Case> cases = {
      {"retrieve", "rich", 100000, 24, false},  {"retrieve", "rich", 0, 24, false},
      {"retrieve", "compact", 100000, 6, false}, {"retrieve", "compact", 0, 6, false},
      {"retrieve", nullptr, 100000, 12, false}, {"retrieve", nullptr, 0, 12, false},
      {"hook", nullptr, 0, 12, false},          {"deep_recall", nullptr, 0, 12, false},
      {"retrieve", "rich", 100000, 24, true},   {"retrieve", nullptr, 0, 12, true},
      {"hook", nullptr, 0, 12, true},           {"deep_recall", nullptr, 0, 12, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> without_pins;
    for (const std::size_t pins : {0, 5, 30, 300}) {
      SCOPED_TRACE(::testing::Message() << c.op << " " << (c.context ? c.context : "standard") << ", budget "
                                        << c.budget << ", " << pins << " pinned"
                                        << (c.after_prompts ? ", after earlier prompts" : ""));
      const std::string root = store.project(tmp, pins);
      // The traces of each block are written before the project's next
      // request reads the folder.
      for (const char* earlier : kEarlierPrompts) {
        if (!c.after_prompts) break;
        const Json reply = rd::call_until(d, {{"op", "retrieve"}, {"root", root}, {"query", earlier}},
                                          [](const Json& r) { return !r.contains("error"); });
        ASSERT_TRUE(reply.contains("block")) << reply.dump() << "\n" << d.err();
        const std::vector<std::string> shown = store.labels(reply["block"].get<std::string>());
        EXPECT_EQ(std::count(shown.begin(), shown.end(), "pin"), static_cast<std::ptrdiff_t>(pins));
      }
      std::string block;
      if (c.op == std::string_view("hook")) {
        block = answered(d, root, [&] { return hook_block(d, home, root, kLedgerQuestion); });
      } else {
        Json req{{"op", c.op}, {"root", root}, {"query", kLedgerQuestion}};
        if (c.context != nullptr) req["context"] = c.context;
        if (c.budget != 0) req["budget"] = c.budget;
        const Json reply = rd::call_until(d, req, [](const Json& r) { return !r.contains("error"); });
        ASSERT_TRUE(reply.contains("block")) << reply.dump() << "\n" << d.err();
        block = reply["block"].get<std::string>();
      }
      const std::vector<std::string> shown = store.labels(block);
      ASSERT_FALSE(shown.empty()) << block;
      EXPECT_EQ(shown.front(), "answer") << block;
      if (pins == 0) {
        // The premise: every memory holding the words is shown, some of
        // them from outside the cut, beside others that hold none.
        without_pins = shown;
        EXPECT_EQ(only(shown, holds_the_words).size(), std::size(kWordHolders)) << block;
        EXPECT_LT(only(shown, holds_the_words).size(), shown.size()) << block;
        if (c.budget != 0) {
          EXPECT_GT(shown.size(), c.cut) << block;
        }
        continue;
      }
      std::vector<std::string> want = without_pins;
      want.resize(want.size() + pins, "pin");
      EXPECT_EQ(shown, want) << block;
    }
  }
}

// Thousands of pinned rules reach the prompt, through the daemon's retrieve
// and through the hook. 1,000 and 4,000 rules of 150 characters fit in one
// reply: every one is shown whole, once, behind the answer. 1,100 rules of
// 1,000 characters (as long as a memory line shows a text) of four bytes
// each pass what one reply carries (4,000,000 bytes): the reply stays
// within it, the block holds the answer and the rules that fit, whole, with
// no room left for one more, and one last line saying how many more are
// pinned and where to see them, which the hook shows too; the daemon says
// that once in its log. Every block shown leaves a co-use row of all its
// ids, so each later prompt reads rows of thousands of ids.
TEST_F(InjectedBlock, ThousandsOfPinnedMemoriesReachThePromptAndThosePastOneReplyAreCounted) {
  struct Row {
    std::size_t pinned, chars;
    std::string_view fill;
  };
  const Row rows[] = {{1000, 150, kRuleWords}, {4000, 150, kRuleWords}, {1100, 1000, "\U00020000\U00020001\U00020002"}};
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  rd::DaemonChild& d = *daemon;

  static const base::Regex note(
      R"(^\((\d+) more pinned memories are not shown: this block holds what one reply can carry; )"
      R"(the list tool shows every memory\)$)");
  constexpr std::string_view logged = "its pinned memories take more than one reply can carry (4000000 bytes)";
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.pinned << " rules of " << row.chars << " characters");
    RulesProject project(tmp.file(fmt::format("proj{}x{}", row.pinned, row.chars)));
    project.pin_rules(row.pinned, row.chars, row.fill);
    const std::set<std::string> pinned(project.pinned_lines().begin(), project.pinned_lines().end());
    std::size_t longest = 0;
    for (const std::string& line : pinned) longest = std::max(longest, base::kept_string_size(line));
    const bool past_one_reply = row.pinned * longest > socket_shim::REPLY_CAP;
    // The rules shown, and how many the block says it left out.
    auto check = [&](const std::string& block) {
      std::vector<std::string> lines = base::split_lf(block);
      ASSERT_GE(lines.size(), 3u) << block.substr(0, 2000);
      EXPECT_EQ(lines.front(), project.answer_line());
      std::size_t left_out = 0;
      if (const std::optional<base::Match> m = note.search(lines.back())) {
        left_out = std::stoul(m->str(1));
        lines.pop_back();
      }
      EXPECT_EQ(left_out > 0, past_one_reply) << lines.back();
      const std::set<std::string> shown(lines.begin() + 1, lines.end());
      EXPECT_EQ(shown.size(), lines.size() - 1);
      for (const std::string& line : shown) EXPECT_TRUE(pinned.contains(line)) << line;
      EXPECT_EQ(shown.size() + left_out, row.pinned);
    };

    const std::string reply = rd::raw_exchange(
        d.sock(),
        socket_shim::request_line(
            {{"op", "retrieve"}, {"root", project.root()}, {"query", kRateQuestion}, {"context", "standard"}}),
        false, 120.0);
    EXPECT_LE(reply.size(), socket_shim::REPLY_CAP);
    if (past_one_reply) {
      EXPECT_GT(reply.size() + longest + 2048, socket_shim::REPLY_CAP);  // no room for one more rule
    }
    ASSERT_TRUE(reply.ends_with("\n")) << reply.size();
    const std::optional<Json> parsed = base::parse_json(reply);
    ASSERT_TRUE(parsed && parsed->contains("block")) << reply.substr(0, 2000);
    check((*parsed)["block"].get<std::string>());
    check(answered(d, project.root(), [&] { return hook_block(d, home, project.root(), kRateQuestion); }));

    const std::string said = "project " + project.root() + ": " + std::string(logged);
    if (past_one_reply) {
      ASSERT_TRUE(d.wait_err(said, 60.0)) << d.err();
    }
    const std::string err = d.err();
    EXPECT_EQ(tamberlow::testing::count_of(err, said), past_one_reply ? 1u : 0u) << err;
  }
}

}  // namespace
}  // namespace tamberlow::prompt_hook
