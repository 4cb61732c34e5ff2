// Texts sent to a model server in a form it takes: against the stand-in
// model server run with a real server's limits (its physical batch, its
// context, its tokenizer and its refusals), and, for what the stand-in
// never does, a small in-process server.

#include "engine/hooks/_model_runtime/embed_faults.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_model_runtime/prompt_fit.h"
#include "engine/hooks/_model_runtime/rerank_pairs.h"
#include "engine/hooks/_model_runtime/server_sizes.h"
#include "engine/hooks/_model_runtime/standin_process.h"
#include "engine/hooks/_model_runtime/token_cut.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/standins/model_server/features.h"
#include "engine/standins/model_server/tokenizer.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <thread>

namespace tamberlow::model_runtime {
namespace {

using base::Json;

std::string prose(std::size_t bytes) {
  static const char* words[] = {"the",   "billing", "service", "keeps",  "its",    "invoices", "in",
                                "a",     "ledger",  "that",    "nobody", "writes", "twice",    "because"};
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += std::string(out.empty() ? "" : " ") + words[i % 14];
  out.resize(bytes);
  return out;
}

using StandIn = testing::StandInProcess;

// The stand-in's count of an embedding input: its tokens and two marks.
long long embed_count(std::string_view text) { return static_cast<long long>(standin::count_tokens(text)) + 2; }

TEST(SizeRefusal, ReadsTheServersWords) {
  struct Case {
    int status;
    std::string body;
    bool is_size;
    std::optional<long long> counted, limit;
    bool context;
    bool whole = false;
  } cases[] = {
      {500,
       R"J({"error": {"code": 500, "message": "input (1902 tokens) is too large to process. increase the physical batch size (current batch size: 512)", "type": "server_error"}})J",
       true, 1902, 512, false},
      {500,
       R"J({"error": {"code": 500, "message": "input (700 tokens) exceeds the available context size (256 tokens), try increasing it", "type": "exceed_context_size_error"}})J",
       true, 700, 256, true},
      {400,
       R"J({"error": {"code": 400, "message": "request (52495 tokens) exceeds the available context size (32768 tokens), try increasing it", "type": "exceed_context_size_error", "n_prompt_tokens": 52495, "n_ctx": 32768}})J",
       true, 52495, 32768, true},
      {400, R"J({"error": {"code": 400, "message": "the request exceeds the available context size", "type": "exceed_context_size_error"}})J",
       true, std::nullopt, std::nullopt, true},
      // The words of older builds, without numbers, and a count alone.
      {500, R"J({"error": {"code": 500, "message": "input is too large to process. increase the physical batch size", "type": "server_error"}})J",
       true, std::nullopt, std::nullopt, false},
      {400, R"J({"error": {"code": 400, "message": "the request exceeds the available context size, try increasing the context size or enable context shift", "type": "invalid_request_error"}})J",
       true, std::nullopt, std::nullopt, true},
      {500, R"J({"error": {"code": 500, "message": "input (1902 tokens) is too large to process. increase the physical batch size", "type": "server_error"}})J",
       true, 1902, std::nullopt, false},
      // A limit named is read as said; whether it is believed is what the
      // server did (server_sizes.h).
      {500, R"J({"error": {"code": 500, "message": "input (65 tokens) is too large to process. increase the physical batch size (current batch size: 1)", "type": "server_error"}})J",
       true, 65, 1, false},
      // A limit no smaller than the count refused is no size at all.
      {500, R"J({"error": {"code": 500, "message": "input (100 tokens) is too large to process. increase the physical batch size (current batch size: 512)", "type": "server_error"}})J",
       true, std::nullopt, std::nullopt, false},
      // A proxy's page: the request as a whole.
      {413, "<html><head><title>413 Request Entity Too Large</title></head><body>nope</body></html>", true,
       std::nullopt, std::nullopt, false, true},
      {413, "", true, std::nullopt, std::nullopt, false, true},
      {502, "<html>Bad Gateway</html>", false, {}, {}, false},
      {500, R"J({"error": {"code": 500, "message": "failed to decode the batch: out of memory", "type": "server_error"}})J", false, {}, {}, false},
      {503, R"J({"error": {"code": 503, "message": "Loading model", "type": "unavailable_error"}})J", false, {}, {}, false},
      {500, R"J({"error": {"code": 500, "message": "stand-in forced failure", "type": "server_error"}})J", false, {}, {}, false},
      {200, R"J({"data": []})J", false, {}, {}, false},
      {500, "not json", false, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::optional<SizeRefusal> r = size_refusal(c.status, c.body);
    ASSERT_EQ(r.has_value(), c.is_size);
    if (!r) continue;
    EXPECT_EQ(r->counted, c.counted);
    EXPECT_EQ(r->limit, c.limit);
    EXPECT_EQ(r->context, c.context);
    EXPECT_EQ(r->whole_request, c.whole);
  }
}

// Every text reaches the server in a form it takes, across physical
// batches, on both sides of the limit: a text that fits goes whole, a
// longer one is cut on the server's tokens as close to the limit as its
// tokens allow, and the server refuses for size once, when it first says
// its limit, never again.
TEST(Fitting, EmbeddingInputsAreCutToThePhysicalBatchTheServerSays) {
  for (int ub : {64, 128, 512}) {
    SCOPED_TRACE("ub " + std::to_string(ub));
    forget_server_sizes_for_test();
    StandIn server({"--embeddings", "-c", "4096", "-ub", std::to_string(ub)});
    ASSERT_FALSE(server.url().empty());

    // A passage exactly at the limit, and one a token over it.
    std::string at_limit = prose(static_cast<std::size_t>(ub) * 8);
    while (embed_count(at_limit) > ub) at_limit.pop_back();
    std::string over = at_limit + " x";
    ASSERT_GT(embed_count(over), ub);
    const std::vector<std::string> texts = {"short one", at_limit, over, testing::service_log(6000), prose(9000), "short two"};
    const std::optional<std::vector<std::vector<double>>> got = _llm_embed(server.url(), texts);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), texts.size());
    for (const auto& v : *got) EXPECT_EQ(v.size(), 16u);
    EXPECT_EQ(server.refused_for_size(), 1);

    // What was sent, text by text: each input within the limit, the one at
    // the limit whole, every cut a beginning of its text close to the
    // limit, and the same vector as in the call of all of them.
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::optional<std::vector<std::vector<double>>> one = _llm_embed(server.url(), {texts[i]});
      ASSERT_TRUE(one) << i;
      EXPECT_EQ(one->front(), (*got)[i]) << i;
      const std::string s = server.last_request()["input"][0].get<std::string>();
      EXPECT_LE(embed_count(s), ub) << i;
      EXPECT_TRUE(texts[i].starts_with(s)) << i;
      if (s != texts[i]) {
        EXPECT_GE(embed_count(s), ub - 8) << i;
      }
      if (i == 1) {
        EXPECT_EQ(s, at_limit);
      }
    }

    // Told once: a new long text, alone or among others, is cut before it
    // is sent.
    ASSERT_TRUE(_llm_embed(server.url(), {testing::service_log(20000)}));
    ASSERT_TRUE(_llm_embed(server.url(), {"a", prose(3000), testing::service_log(3000)}));
    EXPECT_EQ(server.refused_for_size(), 1);
  }
}

// A query keeps its beginning and its end: the question of a prompt with a
// pasted log is in what is sent whether it stands first or last.
TEST(Fitting, AQueryKeepsItsQuestionFirstOrLast) {
  forget_server_sizes_for_test();
  StandIn server({"--embeddings", "-c", "2048", "-ub", "512"});
  ASSERT_FALSE(server.url().empty());
  const std::string question = "How do I deploy the billing service?";
  for (const std::string& prompt : {question + "\n" + testing::service_log(5600), testing::service_log(5600) + "\n" + question}) {
    const std::string query = _e5_query(prompt);
    ASSERT_TRUE(_llm_embed(server.url(), {query}));
    const std::string sent = server.last_request()["input"][0].get<std::string>();
    EXPECT_LE(embed_count(sent), 512);
    EXPECT_TRUE(sent.starts_with(kEmbedInstruct));
    EXPECT_NE(sent.find(question), std::string::npos) << sent.substr(0, 200);
    EXPECT_NE(sent.find(kCutMarker), std::string::npos);
  }
  EXPECT_LE(server.refused_for_size(), 1);
}

// The rerank pairs fit the server's batch: the query within half of it,
// each document within the rest.
TEST(Fitting, RerankPairsFitTheServer) {
  forget_server_sizes_for_test();
  StandIn server({"--reranking", "-c", "512"});
  ASSERT_FALSE(server.url().empty());
  const std::string question = "which module keeps fixtures for the mailer?";
  const std::string query = testing::service_log(4000) + "\n" + question;
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {query, "The mailer keeps its fixtures in tests/mailer/fixtures."},
      {query, prose(8000)},
      {query, "Lunch is at noon."},
      {query, "Deploys go out from the release branch on Mondays. " + prose(3000)}};
  for (int round = 0; round < 3; ++round) {
    const std::vector<double> scores = _llm_rerank(server.url(), pairs);
    ASSERT_EQ(scores.size(), pairs.size()) << round;
    EXPECT_EQ(scores[0], 1.0) << round;
  }
  // The server's /props says a slot's context, which bounds a pair.
  EXPECT_LE(server.refused_for_size(), 1);
  const Json sent = server.last_request();
  const long long q = static_cast<long long>(standin::count_tokens(sent["query"].get<std::string>()));
  EXPECT_NE(sent["query"].get<std::string>().find(question), std::string::npos);
  for (const Json& d : sent["documents"]) {
    EXPECT_LE(q + static_cast<long long>(standin::count_tokens(d.get<std::string>())) + 4, 512);
  }
}

// The stand-in's count of `text`.
long long count(std::string_view text) { return static_cast<long long>(standin::count_tokens(text)); }

// `text` cut at a word or grown by one-token words (" a") to `tokens` of
// the stand-in's.
std::string to_tokens(std::string text, long long tokens) {
  while (count(text) > tokens) text.resize(text.rfind(' '));
  while (count(text) < tokens) text += " a";
  EXPECT_EQ(count(text), tokens);
  return text;
}

// Requests to the stand-in's /tokenize so far.
std::size_t tokenize_calls(const StandIn& server) {
  std::size_t n = 0;
  for (const Json& r : server.requests()) n += r["path"] == "/tokenize" ? 1 : 0;
  return n;
}

// A prompt with a question wherever it stands, and pastes of any kind
// around it: the query sent to the embedder holds the question's lines,
// its beginning and its end, within the server's input and close to it.
// A prompt without typed lines in its middle is cut as before, around one
// marker; a prompt that fits goes whole, byte for byte.
TEST(Fitting, AQueryKeepsItsQuestionWhereverItStands) {
  forget_server_sizes_for_test();
  StandIn server({"--embeddings", "-c", "2048", "-ub", "512"});
  ASSERT_FALSE(server.url().empty());
  auto trace = [](std::size_t bytes) {
    std::string out = "Traceback (most recent call last):\n";
    for (int i = 0; out.size() < bytes; ++i) {
      out += "  File \"app/worker_" + std::to_string(i) + ".py\", line " + std::to_string(10 + i) + ", in run\n";
      out += "    return ship(batch_" + std::to_string(i) + ", retries=3)\n";
    }
    return out;
  };
  auto stack = [](std::size_t bytes) {
    std::string out = "ERROR [billing-worker-3] java.lang.IllegalStateException: retry 0x4096\n";
    for (int i = 0; out.size() < bytes; ++i) out += "\tat com.acme.Ship.run" + std::to_string(i) + "(Ship.java:" + std::to_string(40 + i) + ")\n";
    return out;
  };
  const std::string one = "How do I deploy the billing service?";
  const std::string two = "The release failed again last night.\nWhy does the worker stop after a retry?";
  const struct {
    const char* name;
    std::function<std::string(std::size_t)> paste;
  } pastes[] = {{"log", testing::service_log}, {"trace", trace}, {"stack", stack}};
  for (const auto& p : pastes) {
    for (std::size_t bytes : {1500, 40000}) {
      for (const std::string& question : {one, two}) {
        // First, a third of the way, half way, two thirds, last.
        for (int at : {0, 1, 2, 3, 4}) {
          SCOPED_TRACE(std::string(p.name) + " " + std::to_string(bytes) + " at " + std::to_string(at) + ": " + question);
          const std::string before = at == 0 ? "" : p.paste(bytes * static_cast<std::size_t>(at) / 4);
          const std::string after = at == 4 ? "" : p.paste(bytes - before.size());
          const std::string prompt = (before.empty() ? "" : before + "\n") + question + (after.empty() ? "" : "\n" + after);
          ASSERT_TRUE(_llm_embed(server.url(), {_e5_query(prompt)}));
          const std::string sent = server.last_request()["input"][0].get<std::string>();
          EXPECT_LE(embed_count(sent), 512);
          EXPECT_GE(embed_count(sent), 512 - 48) << "the input is used";
          EXPECT_TRUE(sent.starts_with(_e5_query(prompt.substr(0, 40))));
          EXPECT_TRUE(sent.ends_with(prompt.substr(prompt.size() - 20)));
          EXPECT_NE(sent.find(question), std::string::npos) << sent;
        }
      }
      // Nothing typed between the ends: one cut in the middle, as ever.
      const std::string paste = p.paste(bytes * 2);
      ASSERT_TRUE(_llm_embed(server.url(), {_e5_query(paste)}));
      const std::string sent = server.last_request()["input"][0].get<std::string>();
      const std::size_t marker = sent.find(kCutMarker);
      ASSERT_NE(marker, std::string::npos);
      EXPECT_EQ(sent.find(kCutMarker, marker + 1), std::string::npos);
      EXPECT_TRUE(_e5_query(paste).starts_with(sent.substr(0, marker)));
      EXPECT_TRUE(paste.ends_with(sent.substr(marker + kCutMarker.size())));
    }
  }
  // Both sides of the input: a query that fits is sent as it is, one a
  // token longer is cut.
  std::string at_limit = to_tokens(_e5_query(testing::service_log(600) + "\n" + one + "\n"), 510 - 40);
  at_limit = to_tokens(at_limit + testing::service_log(60), 510);
  while (embed_count(at_limit) > 512) at_limit.pop_back();
  for (const std::string& query : {_e5_query(one), at_limit, at_limit + "\nx"}) {
    ASSERT_TRUE(_llm_embed(server.url(), {query}));
    const std::string sent = server.last_request()["input"][0].get<std::string>();
    EXPECT_EQ(sent == query, embed_count(query) <= 512) << embed_count(query);
    EXPECT_NE(sent.find(one), std::string::npos);
  }
  EXPECT_LE(server.refused_for_size(), 1);
}

// A question of 20 to 400 bytes typed between two pasted logs whose lines
// read as sentences reaches each use whole, wherever the cut falls: the
// embedding input at a physical batch of 512 tokens, the rerank query at
// the daemon's -c 512 reranker (half a pair), and a completion's prompt at
// a small context. The room it has is counted on each server's tokens,
// and the logs' sentences, however short, never take it from the
// question; a line of one or two words typed there is kept too. Each use
// stays within what its server takes.
TEST(Fitting, AQuestionBetweenLogsOfSentencesReachesEveryUse) {
  forget_server_sizes_for_test();
  StandIn embedder({"--embeddings", "-c", "2048", "-ub", "512"});
  StandIn reranker({"--reranking", "-c", "512"});
  StandIn reader({"-c", "1024"});
  ASSERT_FALSE(embedder.url().empty());
  ASSERT_FALSE(reranker.url().empty());
  ASSERT_FALSE(reader.url().empty());
  // The reranker's and the reader's limits known before the calls, as the
  // daemon knows them once it has read each server's /props.
  ASSERT_TRUE(tamberlow::testing::wait_until(
      [&] { return text_budget(server_sizes(reranker.url()), InputKind::kRerank).has_value(); }, 60.0));
  ASSERT_TRUE(tamberlow::testing::wait_until([&] { return server_sizes(reader.url()).context.has_value(); }, 60.0));

  const std::string asked =
      "Since the ledger change went in early this morning the billing worker stops after the second retry, although "
      "the staging replica is healthy and the migration check passed, and the cache warmup is skipped because "
      "the flag is off, which I think is fine; which memory do we have about how the billing service is "
      "deployed from the release host, and what exactly does that host do with the build once it has it there";
  // Its last words, up to `bytes` bytes with the question mark.
  std::vector<std::string> questions;
  for (std::size_t bytes : {22, 60, 115, 160, 240, 320, 402}) {
    std::string q = asked.substr(asked.size() - bytes + 1);
    q = q.substr(q.find(' ') + 1);
    q[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(q[0])));
    questions.push_back(q + "?");
  }
  ASSERT_LE(questions.front().size(), 22u);
  ASSERT_GE(questions.front().size(), 18u);
  ASSERT_GE(questions.back().size(), 390u);
  questions.push_back("Fix the retry loop in the billing worker so that it stops after three attempts and says why");
  questions.push_back("continue");
  questions.push_back("Implement spotter-gqc");

  const std::vector<std::pair<std::string, std::string>> memories = {
      {"", "The billing service is deployed with scripts/ship-billing.sh from the release host."},
      {"", "Lunch is at noon."}};
  FitCall call;
  call.max_tokens = 200;
  const long long reader_room = 1024 - 200 - server_sizes(reader.url()).chat_extra - 3;
  unsigned seed = 0;
  for (const std::string& question : questions) {
    // Logs before it of a few hundred tokens (it stands where a kept
    // beginning may end), and of thousands.
    for (const auto& [before, after] :
         {std::pair<std::size_t, std::size_t>{1200, 10800}, {2000, 10000}, {9000, 3000}}) {
      SCOPED_TRACE(std::to_string(question.size()) + " bytes, logs of " + std::to_string(before) + " and " +
                   std::to_string(after) + ": " + question);
      seed += 2;
      const std::string prompt = testing::sentence_log(before, seed) + "\n" + question + "\n" +
                                 testing::sentence_log(after, seed + 1);

      ASSERT_TRUE(_llm_embed(embedder.url(), {_e5_query(prompt)}));
      const std::string input = embedder.last_request()["input"][0].get<std::string>();
      EXPECT_LE(embed_count(input), 512);
      EXPECT_NE(input.find("\n" + question + "\n"), std::string::npos) << input;

      std::vector<std::pair<std::string, std::string>> pairs;
      for (const auto& m : memories) pairs.emplace_back(prompt, m.second);
      EXPECT_EQ(_llm_rerank(reranker.url(), pairs).size(), pairs.size());
      const Json sent = reranker.last_request();
      const std::string query = sent["query"].get<std::string>();
      EXPECT_NE(query.find("\n" + question + "\n"), std::string::npos) << query;
      for (const Json& d : sent["documents"]) EXPECT_LE(count(query) + count(d.get<std::string>()) + 4, 512);

      const FittedPrompt fitted = fit_prompt(
          reader.url(), {fixed_part("Answer from the notes.\n\nQUESTION: "), cut_part(prompt, CutKeep::kHeadAndTail),
                         fixed_part("\n\nANSWER:")},
          call);
      EXPECT_TRUE(fitted.cut);
      EXPECT_LE(count(fitted.text), reader_room);
      EXPECT_NE(fitted.text.find("\n" + question + "\n"), std::string::npos) << fitted.text;
    }
  }
  // The marks the embedder adds to an input are learnt from its first
  // refusal.
  EXPECT_LE(embedder.refused_for_size(), 1);
  EXPECT_EQ(reranker.refused_for_size(), 0);
}

// A server that cannot count: the share of the bytes kept holds the
// question's lines too, wherever they stand.
TEST(Fitting, ACutByShareKeepsTheQuestionsLines) {
  const std::string question = "The release failed again last night.\nWhy does the worker stop after a retry?";
  for (int at : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(at);
    const std::string before = at == 0 ? "" : testing::service_log(static_cast<std::size_t>(at) * 5000);
    const std::string after = at == 4 ? "" : testing::service_log(static_cast<std::size_t>(4 - at) * 5000);
    const std::string prompt = (before.empty() ? "" : before + "\n") + question + (after.empty() ? "" : "\n" + after);
    const std::string cut = cut_by_share(prompt, 500, count(prompt), CutKeep::kHeadAndTail);
    EXPECT_LE(count(cut), 500);
    EXPECT_LE(cut.size(), prompt.size() * 500 / static_cast<std::size_t>(count(prompt)) + kCutMarker.size());
    EXPECT_NE(cut.find(question), std::string::npos) << cut;
    EXPECT_TRUE(cut.starts_with(prompt.substr(0, 30)));
    EXPECT_TRUE(cut.ends_with(prompt.substr(prompt.size() - 30)));
  }
}

// The rerank pairs, against the reranker the daemon starts (-c 512): a
// pair that fits goes whole, on both sides of the bound, the prompt
// counted on the server's tokens (a prompt of 0.5-1 KB leaves its
// memories whole); a pair that does not gives the prompt at most half and
// the memory the rest, each close to it. Pairs that fit with the whole
// prompt and pairs that need it cut go in two requests, and the scores
// come back in the caller's order, even when the server lists them out of
// order.
TEST(Fitting, RerankPairsGoWholeWhenTheyFit) {
  const long long kPair = 512 - 4;
  const std::string question = "which module keeps fixtures for the mailer?";
  const std::string fact = "The mailer module keeps its test fixtures in tests/mailer/fixtures.";
  std::vector<std::string> facts;
  for (int i = 0; i < 22; ++i) facts.push_back("Fact " + std::to_string(i) + ": the staging host " + prose(60 + 7 * i));
  const std::string talk = prose(560) + " " + question;  // 0.5-1 KB, fewer tokens than half a pair
  ASSERT_GT(static_cast<long long>(talk.size()), kPair / 2);
  ASSERT_LT(count(talk), kPair / 2);
  const std::string long_talk = to_tokens(question + " " + prose(3000), 400);
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> docs;
    std::size_t requests;
  };
  std::vector<std::string> mixed = {to_tokens(fact, 108), to_tokens(fact, 109), "short", to_tokens(fact + prose(3000), 600)};
  const Case cases[] = {
      {"short prompt, short memories", question, {fact, "Lunch is at noon."}, 1},
      {"a prompt of 0.5-1 KB", talk, facts, 1},
      {"a long prompt, short memories", long_talk, facts, 1},
      {"a long prompt, pairs on both sides of the bound", long_talk, mixed, 2},
      {"a prompt within half, long memories", to_tokens(question, 100), {fact, to_tokens(fact + prose(3000), 600)}, 1},
      {"a prompt past a pair", testing::service_log(3000) + "\n" + question + "\n" + testing::service_log(3000), facts, 1},
  };
  forget_server_sizes_for_test();
  StandIn server({"--reranking", "-c", "512"});
  ASSERT_FALSE(server.url().empty());
  // The server's /props read (a loaded machine may let the first read
  // time out; it is read again a few seconds on).
  std::optional<long long> budget;
  ASSERT_TRUE(tamberlow::testing::wait_until(
      [&] { return (budget = text_budget(server_sizes(server.url()), InputKind::kRerank)).has_value(); }, 60.0));
  ASSERT_EQ(budget, kPair);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t counted_before = tokenize_calls(server);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& d : c.docs) pairs.emplace_back(c.query, d);
    const std::vector<RerankRequest> requests = rerank_requests(server.url(), pairs, budget);
    EXPECT_EQ(requests.size(), c.requests);
    std::vector<int> seen(c.docs.size());
    for (const RerankRequest& r : requests) {
      ASSERT_EQ(r.places.size(), r.documents.size());
      EXPECT_TRUE(std::is_sorted(r.places.begin(), r.places.end()));
      // What a refusal or an answer teaches is bounded by the largest
      // pair sent: at least what was counted, at most the bound.
      long long largest = 0;
      for (const std::string& sent : r.documents) largest = std::max(largest, count(r.query) + count(sent));
      EXPECT_LE(r.taken.value_or(0), largest);
      EXPECT_GE(r.bound, largest);
      for (std::size_t k = 0; k < r.places.size(); ++k) {
        const std::string& whole = c.docs[r.places[k]];
        const std::string& sent = r.documents[k];
        ++seen[r.places[k]];
        EXPECT_LE(count(r.query) + count(sent), kPair);
        if (count(c.query) + count(whole) <= kPair) {
          EXPECT_EQ(r.query, c.query) << "a pair that fits goes whole";
          EXPECT_EQ(sent, whole);
          continue;
        }
        EXPECT_LE(count(r.query), kPair / 2);
        EXPECT_GE(count(r.query), std::min(count(c.query), kPair / 2 - 16)) << "the prompt keeps half";
        if (sent != whole) {
          EXPECT_TRUE(whole.starts_with(sent));
          EXPECT_GE(count(r.query) + count(sent), kPair - 8) << "the memory keeps the rest";
        }
        EXPECT_NE(r.query.find(question), std::string::npos);
      }
    }
    EXPECT_EQ(seen, std::vector<int>(c.docs.size(), 1));
    if (c.query == question) {
      EXPECT_EQ(tokenize_calls(server), counted_before) << "bytes within a pair: nothing asked";
    }
  }

  // Scored in the caller's order across two requests, listed in order or
  // not.
  for (const bool shuffled : {false, true}) {
    SCOPED_TRACE(shuffled ? "listed out of order" : "listed in order");
    forget_server_sizes_for_test();
    StandIn scorer({"--reranking", "-c", "512"}, shuffled ? std::map<std::string, std::string>{{"STANDIN_SHUFFLE", "1"}}
                                                          : std::map<std::string, std::string>{});
    ASSERT_FALSE(scorer.url().empty());
    const std::vector<std::string> docs = {"Lunch is at noon.", to_tokens("The staging host " + prose(2500), 500),
                                           to_tokens(fact + " " + prose(2500), 600), "The office plants get water."};
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& d : docs) pairs.emplace_back(long_talk, d);
    // Its limit known before the call, as the daemon knows it once it
    // has read the server's /props: a pair is never refused for size.
    ASSERT_TRUE(tamberlow::testing::wait_until(
        [&] { return text_budget(server_sizes(scorer.url()), InputKind::kRerank).has_value(); }, 60.0));
    ASSERT_EQ(rerank_requests(scorer.url(), pairs, kPair).size(), 2u);
    const std::vector<double> scores = _llm_rerank(scorer.url(), pairs);
    ASSERT_EQ(scores.size(), docs.size());
    EXPECT_EQ(scores[2], 1.0);
    EXPECT_EQ(scorer.refused_for_size(), 0);
  }
  EXPECT_EQ(server.refused_for_size(), 0);
}

// A server that counts tokens but has no /tokenize: what it refuses is cut
// on the share of bytes its count allows, and taken.
TEST(Fitting, AServerWithoutTokenizeIsFitByItsOwnCount) {
  forget_server_sizes_for_test();
  httplib::Server svr;
  std::atomic<int> refusals{0};
  constexpr long long kLimit = 300;
  svr.Post("/v1/embeddings", [&](const httplib::Request& req, httplib::Response& res) {
    const Json doc = base::parse_json(req.body).value_or(Json());
    Json data = Json::array();
    int i = 0;
    for (const Json& t : doc["input"]) {
      const long long n = static_cast<long long>(standin::count_tokens(t.get<std::string>())) + 2;
      if (n > kLimit) {
        ++refusals;
        res.status = 500;
        res.set_content(R"J({"error": {"code": 500, "message": "input ()J" + std::to_string(n) +
                            R"J( tokens) is too large to process. increase the physical batch size (current batch size: 300)", "type": "server_error"}})J",
                        "application/json");
        return;
      }
      data.push_back({{"index", i++}, {"embedding", {1.0, 0.5}}});
    }
    res.set_content(base::dump_spaced(Json{{"data", data}}), "application/json");
  });
  const int port = svr.bind_to_any_port("127.0.0.1");
  std::thread t([&] { svr.listen_after_bind(); });
  ASSERT_TRUE(tamberlow::testing::wait_until([&] { return svr.is_running(); }, 30.0));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const auto got = _llm_embed(url, {testing::service_log(5000), "fine", prose(4000)});
  ASSERT_TRUE(got);
  for (const auto& v : *got) EXPECT_EQ(v.size(), 2u);
  EXPECT_LE(refusals.load(), 2);
  const int after_first = refusals.load();
  ASSERT_TRUE(_llm_embed(url, {testing::service_log(9000)}));
  EXPECT_EQ(refusals.load(), after_first);
  svr.stop();
  t.join();
}

// A text the server refuses for another cause than its size costs no other
// text its vector: the others of its call get theirs, it gets none. So
// does one it refuses in words of size that what it took contradicts (it
// took a longer input before): they shorten nothing, a long text of the
// call goes whole.
TEST(Fitting, ATextRefusedOnItsOwnCostsTheOthersNothing) {
  const std::string older_batch = "input is too large to process. increase the physical batch size";
  for (const std::string& message : {std::string("tokenizer failed"), older_batch}) {
    SCOPED_TRACE(message);
    forget_server_sizes_for_test();
    httplib::Server svr;
    std::atomic<std::size_t> longest{0};
    svr.Post("/v1/embeddings", [&](const httplib::Request& req, httplib::Response& res) {
      const Json doc = base::parse_json(req.body).value_or(Json());
      Json data = Json::array();
      int i = 0;
      for (const Json& t : doc["input"]) {
        if (t.get<std::string>().find("POISON") != std::string::npos) {
          res.status = 500;
          res.set_content(base::dump_spaced(Json{{"error", {{"code", 500}, {"message", message}, {"type", "server_error"}}}}),
                          "application/json");
          return;
        }
        data.push_back({{"index", i++}, {"embedding", {static_cast<double>(i), 1.0}}});
      }
      for (const Json& t : doc["input"]) longest = std::max(longest.load(), t.get<std::string>().size());
      res.set_content(base::dump_spaced(Json{{"data", data}}), "application/json");
    });
    // It counts as the stand-in does, in a slot of 800 tokens.
    svr.Post("/tokenize", [&](const httplib::Request& req, httplib::Response& res) {
      const Json doc = base::parse_json(req.body).value_or(Json());
      Json tokens = Json::array();
      const std::string content = doc.value("content", "");
      for (std::string_view piece : standin::token_pieces(content)) {
        tokens.push_back({{"id", standin::token_id(piece)}, {"piece", std::string(piece)}});
      }
      res.set_content(base::dump_spaced(Json{{"tokens", tokens}}), "application/json");
    });
    svr.Get("/props", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"default_generation_settings": {"n_ctx": 800}, "total_slots": 1})", "application/json");
    });
    const int port = svr.bind_to_any_port("127.0.0.1");
    std::thread t([&] { svr.listen_after_bind(); });
    ASSERT_TRUE(tamberlow::testing::wait_until([&] { return svr.is_running(); }, 30.0));
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    // It took an input of 702 tokens before.
    note_taken(url, InputKind::kEmbed, 702);
    const std::vector<std::string> texts = {"a", "b", "POISON c", "d", prose(2500), "e", "f", "POISON g"};
    for (int round = 0; round < 3; ++round) {
      longest = 0;
      const auto got = _llm_embed(url, texts);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), texts.size());
      for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ((*got)[i].empty(), texts[i].starts_with("POISON")) << i;
      }
      EXPECT_EQ(longest.load(), 2500u) << round;
      EXPECT_EQ(cut_tokens_of_last_embed(texts), (std::vector<std::optional<long long>>(texts.size())));
      EXPECT_EQ(text_budget(known_server_sizes(url), InputKind::kEmbed), 798) << round;
    }
    // A call in which no text got a vector gave nothing: alone, or with
    // others refused too, as for a server that answers no embedding.
    EXPECT_FALSE(_llm_embed(url, {"POISON"}));
    EXPECT_FALSE(_llm_embed(url, {"POISON a", "POISON b", "POISON c"}));
    svr.stop();
    t.join();
  }
}

// Whatever a server's words, a limit is learnt only as far as the server
// has shown it: against the stand-in at a batch of 128 with the words of
// other builds (no numbers, a count alone, a batch of 1, a proxy's 413),
// with and without /props. Every text of a call gets its vector; a short
// text is never cut; each long text keeps at least as much as the one the
// server took before it (never less than the longest taken), and within a
// few texts as much as the batch holds; refusals stay few.
TEST(Fitting, ARefusalTeachesALimitOnlyAsFarAsTheServerHasShownIt) {
  const std::vector<std::string> batch128 = {"-c", "4096", "-ub", "128"};
  struct Case {
    const char* form;
    std::vector<std::string> args;
    bool props;
    int most_refusals;
  } cases[] = {
      {"", batch128, true, 1},  // the words of current builds: the limit is said
      {"older", batch128, true, 16},
      {"older", batch128, false, 16},
      {"older", {"-c", "256", "-np", "2"}, false, 16},  // a slot's context of 128, without numbers
      {"count", batch128, false, 16},
      {"batch1", batch128, true, 16},
      {"proxy413", batch128, false, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.form) + (c.props ? " with /props" : " without /props") + " " + c.args[1]);
    forget_server_sizes_for_test();
    std::map<std::string, std::string> env;
    if (*c.form) env["STANDIN_REFUSAL"] = c.form;
    if (!c.props) env["STANDIN_NO_PROPS"] = "1";
    StandIn server(c.args, env);
    ASSERT_FALSE(server.url().empty());

    const std::vector<std::string> first = {"short one", prose(3000), "short two", testing::service_log(3000)};
    const std::optional<std::vector<std::vector<double>>> got = _llm_embed(server.url(), first);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), first.size());
    for (const auto& v : *got) EXPECT_EQ(v.size(), 16u);

    std::vector<long long> kept;
    for (int k = 0; k < 10; ++k) {
      const std::string long_text = std::to_string(k) + " " + prose(2000 + 150 * static_cast<std::size_t>(k));
      ASSERT_TRUE(_llm_embed(server.url(), {long_text})) << k;
      const std::string sent = server.last_request()["input"][0].get<std::string>();
      EXPECT_TRUE(long_text.starts_with(sent)) << k;
      EXPECT_LE(embed_count(sent), 128) << k;
      kept.push_back(embed_count(sent));
      const std::string fact = "fact " + std::to_string(k) + ": the mailer retries " + std::to_string(3 + k) + " times";
      const std::optional<std::vector<std::vector<double>>> one = _llm_embed(server.url(), {fact});
      ASSERT_TRUE(one) << k;
      EXPECT_EQ(one->front(), standin::embed_text(fact, 16)) << k;
    }
    for (std::size_t k = 1; k < kept.size(); ++k) EXPECT_GE(kept[k], kept[k - 1]) << k;
    EXPECT_GE(kept.back(), 120);
    EXPECT_LE(server.refused_for_size(), c.most_refusals);
    // What it took is known: a text cut shorter than that is worth more.
    EXPECT_GE(embed_room(server.url()).shown.value_or(0), 118);
  }
}

// What a server showed belongs to it while it runs: started again at the
// same URL with another batch, another model, after a load, or with other
// settings its /props names, it is asked afresh, and a text cut to the old
// batch is sent with as much as the new one takes.
TEST(Fitting, WhatAServerShowedIsForgottenWhenItStartsAgain) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string model;
    bool call_while_stopped;
  } cases[] = {
      {"a call finds it stopped", {"-c", "4096", "-ub", "512"}, {}, "dim=16\n", true},
      {"it loads its model", {"-c", "4096", "-ub", "512"}, {{"STANDIN_LOAD_MS", "400"}}, "dim=16\n", false},
      {"another model", {"-c", "4096", "-ub", "512"}, {}, "dim=24\n", false},
      {"its /props names other settings", {"-c", "8192", "-ub", "512"}, {}, "dim=16\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_server_sizes_for_test();
    // /props is asked at every call where its settings are the case.
    const bool by_props = std::string(c.name).find("/props") != std::string::npos;
    set_props_recheck_for_test(by_props ? std::optional<double>(0.0) : std::nullopt);
    StandIn server({"-c", "4096", "-ub", "128"});
    ASSERT_FALSE(server.url().empty());
    const std::string note = prose(4000);
    ASSERT_TRUE(_llm_embed(server.url(), {note, "short"}));
    EXPECT_EQ(cut_tokens_of_last_embed({note, "short"})[0], 126);
    EXPECT_EQ(embed_room(server.url()).shown, 126);

    if (c.call_while_stopped) {
      ASSERT_TRUE(server.stop());
      EXPECT_FALSE(_llm_embed(server.url(), {"anyone there?"}));
    }
    ASSERT_TRUE(server.start_again(c.args, c.env, c.model));
    // The first call meets the load, the new width (two vectors of it
    // tell another model), or the new /props.
    tamberlow::testing::wait_until([&] { return _llm_embed(server.url(), {"one", "two"}).has_value(); }, 30.0);
    EXPECT_NE(embed_room(server.url()).shown, 126);
    const std::optional<std::vector<std::vector<double>>> again = _llm_embed(server.url(), {note, "short"});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[0].size(), c.model == "dim=24\n" ? 24u : 16u);
    EXPECT_EQ(cut_tokens_of_last_embed({note, "short"})[0], 510);
    EXPECT_EQ(embed_room(server.url()).shown, 510);
  }
  set_props_recheck_for_test(std::nullopt);
}

// A server its user starts again at the same URL with other sizes, in a
// quiet moment (its sizes change between two requests, with or without a
// /props that names them) or while a call finds it stopped, is taken as it
// now is. Started with a smaller batch, a text shorter than one the old
// server took is cut to the new batch after one refusal at most and gets
// its vector; started with a larger one, a long text goes as the new
// server takes it, and what it took says a text cut for the old one is
// worth making again.
TEST(Fitting, AServerStartedAgainIsTakenAsItNowIs) {
  const std::vector<std::string> big = {"-c", "8192", "-b", "2048", "-ub", "2048"};
  const std::vector<std::string> small = {"-c", "8192", "-b", "2048", "-ub", "512"};
  const std::vector<std::string> larger = {"-c", "8192", "-b", "8192", "-ub", "8192"};
  struct Case {
    const char* name;
    std::vector<std::string> before, after;
    bool props;
    bool call_between;
  } cases[] = {
      {"smaller, quietly, /props names it", big, small, true, false},
      {"smaller, quietly, no /props", big, small, false, false},
      {"smaller, a call finds it stopped", big, small, true, true},
      {"larger, quietly, /props names it", small, larger, true, false},
      {"larger, a call finds it stopped", small, larger, true, true},
  };
  // Only the looks at /props on the way of its calls can show a quiet
  // start within the test's time.
  set_props_recheck_for_test(3600.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_server_sizes_for_test();
    tamberlow::testing::TempDir dir;
    const std::string sizes_file = dir.file("sizes");
    std::map<std::string, std::string> env{{"STANDIN_SIZES_FILE", sizes_file}};
    if (!c.props) env["STANDIN_NO_PROPS"] = "1";
    StandIn server(c.before, env);
    ASSERT_FALSE(server.url().empty());
    const long long old_batch = std::stoll(c.before.back());
    const long long new_batch = std::stoll(c.after.back());
    // It took a text as long as its batch holds.
    const std::string log = testing::service_log(24000);
    ASSERT_TRUE(_llm_embed(server.url(), {log}));
    EXPECT_EQ(cut_tokens_of_last_embed({log})[0], old_batch - 2);

    if (c.call_between) {
      ASSERT_TRUE(server.stop());
      EXPECT_FALSE(_llm_embed(server.url(), {"anyone there?"}));
      ASSERT_TRUE(server.start_again(c.after, env));
    } else {
      std::string words;
      for (const std::string& w : c.after) words += w + " ";
      ASSERT_TRUE(base::atomic_write(sizes_file, words));
    }
    const int refused_before = server.refused_for_size();
    // Between the two batches.
    const std::string note = prose(6000);
    ASSERT_GT(embed_count(note), 512);
    ASSERT_LT(embed_count(note), 2048);
    if (new_batch < old_batch) {
      const std::optional<std::vector<std::vector<double>>> got = _llm_embed(server.url(), {note});
      ASSERT_TRUE(got);
      EXPECT_EQ(got->front().size(), 16u);
      EXPECT_EQ(cut_tokens_of_last_embed({note})[0], new_batch - 2);
      EXPECT_LE(server.refused_for_size() - refused_before, 1);
      // Learnt: the next long text is cut before it is sent.
      ASSERT_TRUE(_llm_embed(server.url(), {log}));
      EXPECT_EQ(cut_tokens_of_last_embed({log})[0], new_batch - 2);
      EXPECT_LE(server.refused_for_size() - refused_before, 1);
      continue;
    }
    // A quiet start is seen at a look at its /props (no more often than
    // every few seconds): the note goes whole then, the log cut to the new
    // batch.
    ASSERT_TRUE(tamberlow::testing::wait_until(
        [&] { return _llm_embed(server.url(), {note}) && server.last_request()["input"][0] == note; }, 60.0));
    ASSERT_TRUE(_llm_embed(server.url(), {log}));
    EXPECT_EQ(cut_tokens_of_last_embed({log})[0], new_batch - 2);
    EXPECT_EQ(server.refused_for_size(), refused_before);
    EXPECT_EQ(embed_room(server.url()).shown, new_batch - 2);
  }
  set_props_recheck_for_test(std::nullopt);
}

// A refusal that was not about size teaches no limit. A proxy's 413 for
// one request, a short text's before any long one was counted, passes when
// the text goes again as it was, and later texts go whole; a text no
// longer than one the server took, refused twice, goes without a vector
// and cuts nothing after it. A completion refused once by the proxy is
// answered, and the server's context stays what its /props says. With the
// words of older builds and no /props, a long prompt's first rerank is
// refused a few times and scored all the same.
TEST(Fitting, ARefusalNotAboutSizeTeachesNoLimit) {
  const std::string note = "The mailer module keeps its test fixtures in tests/mailer/fixtures, see README.";
  struct Case {
    const char* name;
    std::string proxy413_at;
    std::vector<std::string> texts;  // embedded one call each, in order
    std::vector<bool> vector;        // whether each gets its vector
  } cases[] = {
      {"a 413 for a short text before any long one", "1", {note, prose(1500), prose(2400)}, {true, true, true}},
      {"two 413s for a text shorter than one taken", "2,3", {prose(2400), note, prose(2000), prose(2300)},
       {true, false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_server_sizes_for_test();
    StandIn server({"-c", "4096", "-ub", "1024"}, {{"STANDIN_413_AT", c.proxy413_at}});
    ASSERT_FALSE(server.url().empty());
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      const std::optional<std::vector<std::vector<double>>> got = _llm_embed(server.url(), {c.texts[i]});
      EXPECT_EQ(got.has_value(), c.vector[i]) << i;
      if (c.vector[i]) {
        EXPECT_EQ(server.last_request()["input"][0], c.texts[i]) << i;
      }
    }
    EXPECT_EQ(known_server_sizes(server.url()).input_limit, 4096);
    EXPECT_EQ(server.refused_for_size(), 0);
  }

  {
    SCOPED_TRACE("a completion");
    forget_server_sizes_for_test();
    StandIn server({"-c", "4096"}, {{"STANDIN_413_AT", "1"}});
    ASSERT_FALSE(server.url().empty());
    const FittedCompletion got = complete_fitted(server.url(), {fixed_part("Say hi. " + prose(3000))}, FitCall{});
    EXPECT_TRUE(got.answer.has_value()) << got.failure;
    EXPECT_FALSE(got.too_long);
    EXPECT_EQ(known_server_sizes(server.url()).context, 4096);
  }

  {
    SCOPED_TRACE("a rerank in older words");
    forget_server_sizes_for_test();
    StandIn server({"--reranking", "-c", "8192", "-ub", "512"},
                   {{"STANDIN_REFUSAL", "older"}, {"STANDIN_NO_PROPS", "1"}});
    ASSERT_FALSE(server.url().empty());
    const std::string question = "which module keeps fixtures for the mailer?";
    const std::string query = testing::service_log(10000) + "\n" + question;
    ASSERT_GT(count(query), 4000);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& d : {std::string("Lunch is at noon."), note, std::string("The office plants get water.")}) {
      pairs.emplace_back(query, d);
    }
    const std::vector<double> scores = _llm_rerank(server.url(), pairs);
    ASSERT_EQ(scores.size(), pairs.size());
    EXPECT_EQ(scores[1], 1.0);
    EXPECT_GE(server.refused_for_size(), 4);
  }
}

// Each vector of a reply is checked on its own, against the stand-in with
// a broken model's faults: a vector of nulls, one left out, one a
// component short, items listed in reverse with their "index", a text
// refused (not for size) followed in its call by one too large, refused in
// a tokenizer's words, answered with a bare NaN. Every other text gets its
// own vector, whichever call it came in, and the broken one none; a call
// of broken texts alone is no answer, though the server answered it. Once
// known bad, the broken text goes last and alone, and is no news.
TEST(Fitting, EachVectorIsCheckedOnItsOwn) {
  std::vector<std::string> texts;
  for (int i = 0; i < 15; ++i) {
    texts.push_back("memory " + std::to_string(i) + " about the billing service and its ledger");
  }
  texts[6] = "memory 6 is BROKEN for this model";
  texts[7] = prose(3000);  // too large for a batch of 128: cut
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool broken_gets_none;
  } cases[] = {
      {"a vector of nulls", {{"STANDIN_NULL_VECTOR", "BROKEN"}}, true},
      {"a vector left out", {{"STANDIN_DROP_VECTOR", "BROKEN"}}, true},
      {"a vector a component short", {{"STANDIN_SHORT_VECTOR", "BROKEN"}}, true},
      {"items in reverse order", {{"STANDIN_SHUFFLE", "1"}}, false},
      {"a text refused, one too large after it", {{"STANDIN_REJECT", "BROKEN"}, {"STANDIN_REFUSAL", "older"}}, true},
      {"all of it at once", {{"STANDIN_NULL_VECTOR", "BROKEN"}, {"STANDIN_SHUFFLE", "1"}, {"STANDIN_REFUSAL", "count"}},
       true},
      {"a text refused in a tokenizer's words", {{"STANDIN_REJECT", "BROKEN"}, {"STANDIN_REJECT_AS", "400"}}, true},
      {"a bare NaN for the call holding a text", {{"STANDIN_REJECT", "BROKEN"}, {"STANDIN_REJECT_AS", "nan"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_server_sizes_for_test();
    forget_embed_faults_for_test();
    StandIn server({"-c", "4096", "-ub", "128"}, c.env);
    ASSERT_FALSE(server.url().empty());
    // Among the others, then alone, then among the others again.
    for (int round = 0; round < 2; ++round) {
      if (round == 1) {
        EXPECT_EQ(_llm_embed(server.url(), {texts[6]}).has_value(), !c.broken_gets_none);
        EXPECT_EQ(last_embed_answer({texts[6]}).answered, true);
      }
      const std::optional<std::vector<std::vector<double>>> got = _llm_embed(server.url(), texts);
      EXPECT_EQ(last_embed_answer(texts).new_faults, c.broken_gets_none && round == 0 ? 1u : 0u) << round;
      if (round == 1 && c.broken_gets_none) {
        EXPECT_EQ(server.last_request()["input"], Json::array({texts[6]}));
      }
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), texts.size());
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i == 6 && c.broken_gets_none) {
          EXPECT_TRUE((*got)[i].empty()) << round;
        } else if (i == 7) {
          EXPECT_EQ((*got)[i].size(), 16u) << round;
        } else {
          EXPECT_EQ((*got)[i], standin::embed_text(texts[i], 16)) << i << " " << round;
        }
      }
    }
    EXPECT_LE(cut_tokens_of_last_embed(texts)[7].value_or(0), 126);
    EXPECT_GE(cut_tokens_of_last_embed(texts)[7].value_or(0), 60);
  }
}

// A server that gives no usable vector for any text it is asked (every
// vector null, one fewer than asked, every call refused) is unusable once
// two texts in a row got none, whatever they were: what it answered is
// named, a text asked again is no news, and the first usable vector of
// the same server started again ends it.
TEST(Fitting, AServerWithoutUsableVectorsIsUnusableUntilItGivesOne) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string said;
  } cases[] = {
      {{{"STANDIN_ALL_NULL", "1"}}, "a vector that is not a list of numbers"},
      {{{"STANDIN_WRONG_COUNT", "1"}}, "no vector for each text"},
      {{{"STANDIN_FAIL_STATUS", "500"}}, "HTTP status 500: stand-in forced failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    forget_server_sizes_for_test();
    forget_embed_faults_for_test();
    StandIn server({}, c.env);
    ASSERT_FALSE(server.url().empty());
    EXPECT_FALSE(_llm_embed(server.url(), {"the first prompt"}));
    EXPECT_TRUE(last_embed_answer({"the first prompt"}).answered);
    EXPECT_FALSE(unusable_embedder(server.url())) << "one text says nothing of the server";
    EXPECT_FALSE(_llm_embed(server.url(), {"the second prompt", "a memory"}));
    std::optional<UnusableEmbedder> unusable = unusable_embedder(server.url());
    ASSERT_TRUE(unusable);
    EXPECT_EQ(unusable->texts, 3u);
    EXPECT_TRUE(unusable->what.starts_with(c.said)) << unusable->what;
    EXPECT_FALSE(_llm_embed(server.url(), {"the first prompt"}));
    EXPECT_EQ(unusable_embedder(server.url())->texts, 3u);

    ASSERT_TRUE(server.stop());
    ASSERT_TRUE(server.start_again({}));
    ASSERT_TRUE(tamberlow::testing::wait_until([&] { return _llm_embed(server.url(), {"the first prompt"}).has_value(); }, 60.0));
    EXPECT_FALSE(unusable_embedder(server.url()));
  }
}

}  // namespace
}  // namespace tamberlow::model_runtime
