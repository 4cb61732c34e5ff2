// Model servers whose answers are far larger than what was asked, or come a
// byte at a time (a loaded machine, a proxy, a network share), through a
// real daemon child and the stand-in model server named by URL: such an
// answer is none, the daemon never holds it, a remembered fact is stored
// after one call's deadline at most, and a prompt's block is made as
// without a reranker that has not answered in time. Each case says it in
// the daemon's log once.
#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/_model_runtime/call_bounds.h"
#include "engine/hooks/_model_runtime/standin_process.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon {
namespace {

namespace rd = testing;
using base::Json;
using Clock = std::chrono::steady_clock;
using StandIn = model_runtime::testing::StandInProcess;

// An answer no daemon could hold without it showing in its memory.
constexpr long long kHugeBytes = 256LL << 20;
// A byte a second: an answer of a few hundred bytes takes minutes whole.
constexpr const char* kTricklePaceMs = "1000";

const std::vector<std::string> kKettleFacts = {
    "The kettle in the kitchen is electric and boils water in two minutes.",
    "The kettle in the office is broken since Monday; use the one upstairs.",
    "The kettle upstairs has a limescale filter that needs cleaning weekly.",
    "Tea bags are kept in the drawer under the kettle in the kitchen.",
    "The office coffee machine is broken too and waits for a technician.",
};
constexpr const char* kQuestion = "which kettle is broken";

// The daemon's peak resident memory in KiB (VmHWM), 0 when unreadable.
long long peak_rss_kib(pid_t pid) {
  const std::string status = base::read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
  const std::size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + 6);
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// How often the daemon's log says `what`, once it has said it (its
// standard error is read on a thread of the test's own).
int said(rd::DaemonChild& d, const std::string& what) {
  return d.wait_err(what, 60.0) ? occurrences(d.err(), what) : 0;
}

// Every fact in one remember request; its reply.
Json remember_all(const rd::DaemonChild& d, const std::string& root) {
  Json facts = Json::array();
  for (const std::string& f : kKettleFacts) facts.push_back(Json{{"text", f}});
  return d.call({{"op", "remember"}, {"root", root}, {"facts", facts}});
}

// The block of a prompt (the prompt hook names its context size) or of
// the recall tool.
std::string kettle_block(const rd::DaemonChild& d, const std::string& root, bool prompt = true) {
  Json req = {{"op", "retrieve"}, {"root", root}, {"query", kQuestion}};
  if (prompt) req["context"] = "standard";
  return d.call(req).value("block", "");
}

// A block with its memories' ids and dates taken out: blocks of two stores
// of the same facts compare equal.
std::string without_ids(const std::string& block) {
  static const std::regex id(R"(\[m:[^\]]*\])");
  static const std::regex date(R"(\[[A-Z][a-z]+ [0-9]+, [0-9]+\])");
  return std::regex_replace(std::regex_replace(block, id, "[m:]"), date, "[date]");
}

class ModelBounds : public ::testing::Test {
 protected:
  // A daemon of its own for `env`, with a project folder.
  std::unique_ptr<rd::DaemonChild> daemon(const std::map<std::string, std::string>& env, std::string* root) {
    *root = tmp.file("proj" + std::to_string(++projects_));
    EXPECT_TRUE(base::make_dirs(*root));
    rd::DaemonOptions opts = rd::real_daemon(env);
    opts.product_rerank_wait = true;  // a late reranker is this suite's subject
    auto d = std::make_unique<rd::DaemonChild>(opts);
    EXPECT_TRUE(d->wait_embedder()) << d->err();
    return d;
  }

  tamberlow::testing::TempDir tmp;

 private:
  int projects_ = 0;
};

// A /props or an embedding answer of 256 MiB is no answer: facts are still
// remembered, prompts still get blocks with them, and the daemon's memory
// never holds the answer.
TEST_F(ModelBounds, AHugeAnswerIsNoneAndNeverHeld) {
  for (const std::string path : {"/props", "/v1/embeddings"}) {
    StandIn server({"-c", "4096"}, {{"STANDIN_PAD_BYTES", std::to_string(kHugeBytes)}, {"STANDIN_PAD_PATHS", path}});
    ASSERT_FALSE(server.url().empty());
    std::string root;
    const auto d = daemon({{"TAMBERLOW_EMBED_URL", server.url()}}, &root);
    const Json stored = remember_all(*d, root);
    EXPECT_EQ(stored.value("added", 0), static_cast<int>(kKettleFacts.size())) << path << ": " << stored.dump();
    for (int prompt = 0; prompt < 2; ++prompt) {
      EXPECT_NE(kettle_block(*d, root).find(kKettleFacts[1]), std::string::npos) << path;
    }
    EXPECT_LT(peak_rss_kib(d->pid()), kHugeBytes / 1024) << path;
    EXPECT_EQ(said(*d, "sent an answer to " + path + " larger than what was asked of it can need"), 1)
        << path << ": " << d->err();
  }
}

// An embedder that sends its answers a byte a second costs a remember one
// embedding call's deadline at most, however many facts it holds: every
// fact is stored, to be compared once an embedder answers.
TEST_F(ModelBounds, ATrickledEmbedderCostsARememberOneDeadline) {
  StandIn server({"-c", "4096"}, {{"STANDIN_TRICKLE_MS", kTricklePaceMs}, {"STANDIN_TRICKLE_PATHS", "/v1/embeddings"}});
  ASSERT_FALSE(server.url().empty());
  std::string root;
  const auto d = daemon({{"TAMBERLOW_EMBED_URL", server.url()}}, &root);
  const auto start = Clock::now();
  const Json stored = remember_all(*d, root);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(stored.value("added", 0), static_cast<int>(kKettleFacts.size())) << stored.dump();
  // The deadline, and far less than the minutes the answers take whole.
  EXPECT_LT(took, model_runtime::kEmbedCallSec + 30.0);
  const Json listed = d->call({{"op", "list"}, {"root", root}});
  EXPECT_EQ(listed.value("entries", Json::array()).size(), kKettleFacts.size()) << listed.dump();
  EXPECT_EQ(said(*d, "gave no whole answer to /v1/embeddings in time for a remembered fact"), 1) << d->err();
}

// A reranker that sends its answer a byte a second leaves a prompt's block
// as a daemon without a reranker makes it, in time for the prompt hook,
// where one that answers orders it otherwise; so does one whose best
// result's index names no document, or another result's document.
TEST_F(ModelBounds, ATrickledOrBrokenRerankerLeavesTheBlockAsWithoutOne) {
  StandIn embedder({"-c", "4096"});
  StandIn fast({"--reranking"});
  StandIn trickled({"--reranking"}, {{"STANDIN_TRICKLE_MS", kTricklePaceMs}, {"STANDIN_TRICKLE_PATHS", "/v1/rerank"}});
  // Answers whose best result names no document, or another's.
  StandIn out_of_range({"--reranking"}, {{"STANDIN_RERANK_INDEX", "out"}});
  StandIn repeated({"--reranking"}, {{"STANDIN_RERANK_INDEX", "repeat"}});
  ASSERT_FALSE(embedder.url().empty());
  ASSERT_FALSE(fast.url().empty());
  ASSERT_FALSE(trickled.url().empty());
  ASSERT_FALSE(out_of_range.url().empty());
  ASSERT_FALSE(repeated.url().empty());
  struct Run {
    std::string reranker;  // its URL, "" for none
    std::string block = "";
    double took = 0.0;
    int late_said = 0;  // log lines of a rerank not answered in time
  } runs[] = {{.reranker = ""},
              {.reranker = fast.url()},
              {.reranker = trickled.url()},
              {.reranker = out_of_range.url()},
              {.reranker = repeated.url()}};
  const std::string late_rerank = "gave no whole answer to /v1/rerank in time for a prompt's block";
  for (Run& run : runs) {
    std::map<std::string, std::string> env = {{"TAMBERLOW_EMBED_URL", embedder.url()}};
    if (!run.reranker.empty()) env["TAMBERLOW_RERANK_URL"] = run.reranker;
    std::string root;
    const auto d = daemon(env, &root);
    ASSERT_EQ(remember_all(*d, root).value("added", 0), static_cast<int>(kKettleFacts.size()));
    const auto start = Clock::now();
    run.block = without_ids(kettle_block(*d, root));
    run.took = std::chrono::duration<double>(Clock::now() - start).count();
    if (run.reranker == trickled.url()) run.late_said = said(*d, late_rerank);
  }
  const Run& none = runs[0];
  const Run& answered = runs[1];
  const Run& late = runs[2];
  ASSERT_NE(none.block, "");
  EXPECT_NE(answered.block, none.block);  // the reranker matters to this block
  EXPECT_EQ(late.block, none.block);
  EXPECT_LT(late.took, 30.0);  // the rerank's deadline, not the minutes of the answer
  EXPECT_EQ(late.late_said, 1);
  EXPECT_EQ(runs[3].block, none.block);
  EXPECT_EQ(runs[4].block, none.block);
}

// A reranker that answers in 2.5 s, past the prompt hook's 2 s, leaves a
// prompt's block as a daemon without a reranker makes it, where the recall
// tool, whose client waits a minute, waits for it: its block is ordered as
// a prompt's with a reranker that answers at once.
TEST_F(ModelBounds, TheRecallToolWaitsForASlowReranker) {
  StandIn embedder({"-c", "4096"});
  StandIn fast({"--reranking"});
  StandIn slow({"--reranking"}, {{"STANDIN_DELAY_MS", "2500"}});
  ASSERT_FALSE(embedder.url().empty());
  ASSERT_FALSE(fast.url().empty());
  ASSERT_FALSE(slow.url().empty());
  auto block = [&](const std::string& reranker, bool prompt) {
    std::map<std::string, std::string> env = {{"TAMBERLOW_EMBED_URL", embedder.url()}};
    if (!reranker.empty()) env["TAMBERLOW_RERANK_URL"] = reranker;
    std::string root;
    const auto d = daemon(env, &root);
    if (!reranker.empty()) {
      rd::call_until(*d, {{"op", "ping"}}, [](const Json& r) { return r["status"].value("reranker", false); });
    }
    EXPECT_EQ(remember_all(*d, root).value("added", 0), static_cast<int>(kKettleFacts.size()));
    return without_ids(kettle_block(*d, root, prompt));
  };
  const std::string none = block("", true);
  const std::string answered = block(fast.url(), true);
  ASSERT_NE(none, "");
  ASSERT_NE(answered, none);  // the reranker matters to this block
  EXPECT_EQ(block(slow.url(), true), none);
  EXPECT_EQ(block(slow.url(), false), answered);
}

}  // namespace
}  // namespace tamberlow::recall_daemon
