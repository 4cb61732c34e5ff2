// The bounds of a model call, against the stand-in model server run as a
// real child process with the switches that make its answers oversized or
// trickled: an answer past its cap or its deadline is none, at the bound
// and one byte past it; a request's deadline bounds the calls made for it,
// and a call made after it has passed is not sent.

#include "engine/hooks/_model_runtime/call_bounds.h"

#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_model_runtime/server_sizes.h"
#include "engine/hooks/_model_runtime/standin_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace tamberlow::model_runtime {
namespace {

using Clock = std::chrono::steady_clock;
using StandIn = testing::StandInProcess;

// Far below what a trickled answer takes whole (minutes), far above what a
// call cut at its bound takes on a loaded machine.
constexpr auto kCutCap = std::chrono::seconds(10);

int calls_to_path(const StandIn& server, const std::string& path) {
  int n = 0;
  for (const base::Json& r : server.requests()) n += r.value("path", "") == path ? 1 : 0;
  return n;
}

// Each model endpoint's answer padded to its cap is read; one byte more is
// no answer, and nothing of it is kept.
TEST(CallBounds, AnAnswerPastItsCapIsNone) {
  struct Case {
    std::string path;                          // the padded endpoint
    std::size_t cap;                           // what the daemon takes of its answer here
    std::function<bool(const std::string&)> answered;  // the call through the runtime, on the server's URL
  };
  const std::vector<Case> cases = {
      {"/props", kFixedAnswerBytes,
       [](const std::string& url) {
         forget_server_sizes_for_test();
         return server_sizes(url).context.has_value();
       }},
      {"/v1/embeddings", embed_answer_cap(1),
       [](const std::string& url) { return _llm_embed(url, {"the kettle lives in the kitchen"}).has_value(); }},
      {"/v1/chat/completions", chat_answer_cap(800),
       [](const std::string& url) {
         std::string failure;
         const bool got = _llm_complete(url, "where is the kettle?", 30.0, 800, nullptr, &failure).has_value();
         EXPECT_TRUE(got || failure.find("larger than") != std::string::npos) << failure;
         return got;
       }},
  };
  for (const Case& c : cases) {
    for (const std::size_t pad : {c.cap, c.cap + 1}) {
      StandIn server({"-c", "4096"}, {{"STANDIN_PAD_BYTES", std::to_string(pad)}, {"STANDIN_PAD_PATHS", c.path}});
      ASSERT_FALSE(server.url().empty());
      EXPECT_EQ(c.answered(server.url()), pad == c.cap) << c.path << " padded to " << pad;
      EXPECT_EQ(calls_to_path(server, c.path), 1) << c.path;
    }
  }
  // A rerank answer holds a score a document and may repeat the texts:
  // one far past that is none, one a little longer is taken.
  const std::vector<std::pair<std::string, std::string>> pairs = {{"kettle", "the kettle is in the kitchen"},
                                                                  {"kettle", "the garden has a shed"}};
  for (const std::size_t pad : {std::size_t{4096}, rerank_answer_cap(2, 4096)}) {
    StandIn server({"--reranking"}, {{"STANDIN_PAD_BYTES", std::to_string(pad)}, {"STANDIN_PAD_PATHS", "/v1/rerank"}});
    ASSERT_FALSE(server.url().empty());
    bool failed = false;
    const std::vector<double> scores = _llm_rerank(server.url(), pairs, &failed);
    EXPECT_EQ(scores.size(), pad == 4096 ? 2u : 0u) << pad;
    EXPECT_EQ(failed, pad != 4096) << pad;
  }
}

// An answer sent a byte at a time ends at the call's own deadline or at the
// request's, whichever comes first, long before it would be whole; once
// the request's has passed, nothing more is sent.
TEST(CallBounds, ATrickledAnswerEndsAtTheFirstDeadline) {
  StandIn server({"-c", "4096"},
                 {{"STANDIN_TRICKLE_MS", "200"}, {"STANDIN_TRICKLE_PATHS", "/v1/embeddings,/v1/rerank,/v1/chat/completions"}});
  ASSERT_FALSE(server.url().empty());
  const std::string body = R"({"input": ["the kettle lives in the kitchen"]})";
  struct Case {
    const char* name;
    double call_sec;      // the call's own deadline
    double request_sec;   // the request's (0: none)
    double outer_sec;     // an enclosing request's (0: none)
    bool for_request;     // which one ends it
  } cases[] = {
      {"its own", 0.4, 0.0, 0.0, false},
      {"the request's", 30.0, 0.4, 0.0, true},
      {"the outer request's", 30.0, 30.0, 0.4, true},
      {"its own, before the request's", 0.4, 30.0, 0.0, false},
  };
  for (const Case& c : cases) {
    std::optional<RequestDeadline> outer, inner;
    if (c.outer_sec > 0) outer.emplace(c.outer_sec, "an outer request");
    if (c.request_sec > 0) inner.emplace(c.request_sec, "a test's request");
    const auto start = Clock::now();
    const ModelReply r = model_call(server.url(), {"POST", "/v1/embeddings", body, c.call_sec, embed_answer_cap(1), nullptr});
    EXPECT_LT(Clock::now() - start, kCutCap) << c.name;
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.over_time) << c.name;
    EXPECT_EQ(r.request_deadline, c.for_request) << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_TRUE(r.body.empty()) << c.name;
    EXPECT_NE(r.error.find(c.for_request ? "in time for" : "within 0.4 s"), std::string::npos) << c.name << ": " << r.error;
  }
  const int sent = calls_to_path(server, "/v1/embeddings");
  EXPECT_EQ(sent, 4);

  // The runtime's own calls under a request's deadline: none answers, none
  // waits its own 15 s, and none is sent once the deadline has passed.
  {
    const RequestDeadline request(0.4, "a test's request");
    const auto start = Clock::now();
    EXPECT_FALSE(_llm_embed(server.url(), {"the kettle lives in the kitchen"}).has_value());
    bool failed = false;
    EXPECT_TRUE(_llm_rerank(server.url(), {{"kettle", "the kettle"}, {"kettle", "a shed"}}, &failed).empty());
    EXPECT_TRUE(failed);
    std::string failure;
    EXPECT_FALSE(_llm_complete(server.url(), "where is the kettle?", 30.0, 800, nullptr, &failure).has_value());
    EXPECT_EQ(failure, "no time was left for it before a test's request");
    EXPECT_LT(Clock::now() - start, kCutCap);
  }
  EXPECT_EQ(calls_to_path(server, "/v1/embeddings"), sent + 1);
  EXPECT_EQ(calls_to_path(server, "/v1/rerank"), 0);
  EXPECT_EQ(calls_to_path(server, "/v1/chat/completions"), 0);

  // A completion's own time-out ends it whole, with the words a user reads.
  std::string failure;
  EXPECT_FALSE(_llm_complete(server.url(), "where is the kettle?", 0.4, 800, nullptr, &failure).has_value());
  EXPECT_EQ(failure, "no whole answer within 0.4 s");
}

}  // namespace
}  // namespace tamberlow::model_runtime
