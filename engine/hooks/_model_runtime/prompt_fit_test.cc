// Completion prompts fit to the context of the server that answers them:
// against the stand-in model server run with a real server's context, its
// tokenizer and its refusals, and, for a server that says nothing of its
// sizes and cannot count, a small in-process server.

#include "engine/hooks/_model_runtime/prompt_fit.h"

#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_model_runtime/server_sizes.h"
#include "engine/hooks/_model_runtime/standin_process.h"

#include "engine/base/json_text.h"
#include "engine/standins/model_server/tokenizer.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace tamberlow::model_runtime {
namespace {

using base::Json;

// Words of prose, `words` of them.
std::string prose_words(int words) {
  static const char* w[] = {"the", "mailer", "keeps", "its", "fixtures", "in", "a", "folder", "of", "tests"};
  std::string out;
  for (int i = 0; i < words; ++i) out += std::string(i == 0 ? "" : " ") + w[i % 10];
  return out;
}

long long tokens(std::string_view text) { return static_cast<long long>(standin::count_tokens(text)); }

using StandIn = testing::StandInProcess;

// Requests to `path` the stand-in has had so far.
int requests_to(const StandIn& server, const std::string& path) {
  int n = 0;
  for (const Json& r : server.requests()) n += r["path"] == path ? 1 : 0;
  return n;
}

constexpr const char* kIntro = "Answer the question from the notes.\n\nQUESTION: ";
constexpr const char* kOutro = "\n\nANSWER:";

PromptParts question_prompt(const std::string& question) {
  return {fixed_part(kIntro), cut_part(question, CutKeep::kHeadAndTail), fixed_part(kOutro)};
}

// A prompt goes whole up to the room its server's context leaves with the
// answer, and is cut one token past it, keeping its fixed parts whole and
// its question's beginning and end; the server takes both. A prompt of
// fewer bytes than the room asks the server nothing.
TEST(PromptFit, APromptGoesWholeUpToTheRoomAndIsCutPastIt) {
  forget_server_sizes_for_test();
  StandIn server({"-c", "2048", "-np", "2"});  // a slot of 1024
  ASSERT_FALSE(server.url().empty());
  FitCall call;
  call.max_tokens = 200;
  const long long room = 1024 - 200 - server_sizes(server.url()).chat_extra - 3;

  const FittedPrompt small = fit_prompt(server.url(), question_prompt("Where do the fixtures live?"), call);
  EXPECT_FALSE(small.cut);
  EXPECT_EQ(requests_to(server, "/tokenize"), 0) << "its bytes are within the room";

  // A question that makes the prompt exactly the room, and one a token
  // longer.
  const long long fixed = tokens(std::string(kIntro) + kOutro);
  std::string at_room = "Where do the fixtures live? " + prose_words(2000);
  while (fixed + tokens(at_room) > room) at_room.resize(at_room.rfind(' '));
  while (fixed + tokens(at_room) < room) at_room += " a";
  ASSERT_EQ(fixed + tokens(at_room), room);
  const std::string past = at_room + " a";

  const FittedPrompt whole = fit_prompt(server.url(), question_prompt(at_room), call);
  EXPECT_FALSE(whole.cut);
  EXPECT_EQ(whole.text, joined(question_prompt(at_room)));
  EXPECT_EQ(whole.tokens, room);

  const std::string question = "How do I deploy the billing service?";
  for (const std::string& q : {past, question + "\n" + testing::service_log(40000), testing::service_log(40000) + "\n" + question}) {
    const FittedPrompt cut = fit_prompt(server.url(), question_prompt(q), call);
    EXPECT_TRUE(cut.cut);
    EXPECT_TRUE(cut.text.starts_with(kIntro) && cut.text.ends_with(kOutro)) << cut.text.substr(0, 200);
    EXPECT_LE(tokens(cut.text), room);
    EXPECT_NE(cut.text.find(kCutMarker), std::string::npos);
    if (q != past) {
      EXPECT_NE(cut.text.find(question), std::string::npos);
      EXPECT_GE(tokens(cut.text), room - 40) << "cut close to the room";
    }
  }

  for (const std::string& q : {at_room, past, question + "\n" + testing::service_log(40000)}) {
    const FittedCompletion got = complete_fitted(server.url(), question_prompt(q), call);
    ASSERT_TRUE(got.answer) << got.failure;
    EXPECT_TRUE(got.answer->starts_with("ok: ")) << *got.answer;
    EXPECT_EQ(got.cut, q != at_room);
  }
  EXPECT_EQ(server.refused_for_size(), 0);
}

// A list of memory texts: the short ones stay whole, the long ones share
// what is left equally, each keeping its beginning, and the server takes
// the prompt.
TEST(PromptFit, AListKeepsShortPartsWholeAndSharesTheRest) {
  forget_server_sizes_for_test();
  StandIn server({"-c", "2048"});
  ASSERT_FALSE(server.url().empty());
  FitCall call;
  call.max_tokens = 300;
  PromptParts parts{fixed_part("Write the core block from these facts.\n\nFACTS:\n")};
  std::vector<std::string> texts;
  for (int i = 0; i < 35; ++i) {
    texts.push_back(i % 7 == 0 ? "short fact " + std::to_string(i)
                               : "long fact " + std::to_string(i) + ": " + testing::service_log(1500 + 40 * i));
    parts.push_back(fixed_part(i == 0 ? "- " : "\n- "));
    parts.push_back(cut_part(texts.back()));
  }
  const long long room = 2048 - 300 - server_sizes(server.url()).chat_extra - static_cast<long long>(parts.size());
  const FittedPrompt fitted = fit_prompt(server.url(), parts, call);
  ASSERT_TRUE(fitted.cut);
  EXPECT_LE(tokens(fitted.text), room);
  // Short parts are reckoned at their bytes, which bound their counts.
  EXPECT_GE(tokens(fitted.text), room - 3 * 35) << "the room is used";
  ASSERT_TRUE(fitted.text.starts_with("Write the core block from these facts.\n\nFACTS:\n- short fact 0\n- long fact 1: "));
  std::vector<long long> long_kept;
  std::size_t at = fitted.text.find("FACTS:\n") + 7;
  for (int i = 0; i < 35; ++i) {
    ASSERT_EQ(fitted.text.compare(at, 2, "- "), 0) << i;
    at += 2;
    const std::size_t end = i == 34 ? fitted.text.size() : fitted.text.find("\n- ", at);
    const std::string kept = fitted.text.substr(at, end - at);
    if (i % 7 == 0) {
      EXPECT_EQ(kept, texts[i]);
    } else {
      EXPECT_TRUE(texts[i].starts_with(kept) && kept.size() < texts[i].size()) << i;
      long_kept.push_back(tokens(kept));
    }
    at = end + 1;
  }
  const auto [lo, hi] = std::minmax_element(long_kept.begin(), long_kept.end());
  EXPECT_LE(*hi - *lo, 2) << "equal shares";

  const FittedCompletion got = complete_fitted(server.url(), parts, call);
  EXPECT_TRUE(got.answer) << got.failure;
  EXPECT_EQ(server.refused_for_size(), 0);
}

// Fixed parts that leave no room: nothing is sent, and the words say the
// context and what the prompt needs.
TEST(PromptFit, APromptWhoseFixedPartsPassTheRoomIsNotSent) {
  forget_server_sizes_for_test();
  StandIn server({"-c", "1024"});
  ASSERT_FALSE(server.url().empty());
  FitCall call;
  call.max_tokens = 800;
  const std::string instructions = "Extract the facts. " + prose_words(300);
  const PromptParts parts{fixed_part(instructions), cut_part(testing::service_log(3000))};
  const FittedCompletion got = complete_fitted(server.url(), parts, call);
  EXPECT_FALSE(got.answer);
  EXPECT_TRUE(got.too_long);
  EXPECT_EQ(got.failure, "its context of 1024 tokens a slot cannot hold the prompt's " +
                             std::to_string(tokens(instructions)) + " tokens that cannot be cut and an answer of 800");
  ASSERT_TRUE(got.needed);
  EXPECT_GT(*got.needed, 1024);
  EXPECT_EQ(requests_to(server, "/v1/chat/completions"), 0);
}

// A server that says nothing of its context and cannot count: its first
// refusal teaches the context (and what its template adds), the prompt is
// cut on bytes and taken, and no later prompt is refused.
TEST(PromptFit, AServerThatSaysNothingIsFitByItsRefusal) {
  forget_server_sizes_for_test();
  constexpr long long kCtx = 700;
  constexpr long long kTemplate = 90;
  std::atomic<int> refusals{0};
  std::atomic<int> answered{0};
  httplib::Server svr;
  svr.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    const Json doc = base::parse_json(req.body).value_or(Json());
    const long long n = tokens(doc["messages"][0]["content"].get<std::string>()) + kTemplate;
    if (n > kCtx) {
      ++refusals;
      res.status = 400;
      res.set_content(base::dump_spaced(Json{
                          {"error",
                           {{"code", 400},
                            {"message", "request (" + std::to_string(n) +
                                            " tokens) exceeds the available context size (700 tokens), try increasing it"},
                            {"type", "exceed_context_size_error"},
                            {"n_prompt_tokens", n},
                            {"n_ctx", kCtx}}}}),
                      "application/json");
      return;
    }
    ++answered;
    res.set_content(R"({"choices": [{"message": {"role": "assistant", "content": "fine"}}]})", "application/json");
  });
  const int port = svr.bind_to_any_port("127.0.0.1");
  std::thread t([&] { svr.listen_after_bind(); });
  ASSERT_TRUE(tamberlow::testing::wait_until([&] { return svr.is_running(); }, 30.0));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  FitCall call;
  call.max_tokens = 100;
  const std::string question = "Which host runs the mailer?";
  const FittedCompletion first = complete_fitted(url, question_prompt(question + "\n" + testing::service_log(12000)), call);
  EXPECT_EQ(first.answer, "fine") << first.failure;
  EXPECT_EQ(refusals.load(), 1);
  const FittedCompletion second = complete_fitted(url, question_prompt(testing::service_log(30000) + "\n" + question), call);
  EXPECT_EQ(second.answer, "fine") << second.failure;
  EXPECT_TRUE(second.cut);
  EXPECT_EQ(refusals.load(), 1) << "told once";
  svr.stop();
  t.join();
}

// A transcript too long for one prompt goes in pieces that each fit after
// the instructions, none of it left out, pieces ending before a line feed.
TEST(PromptFit, ATextIsSplitIntoPiecesThatEachFit) {
  forget_server_sizes_for_test();
  StandIn server({"-c", "1024"});
  ASSERT_FALSE(server.url().empty());
  FitCall call;
  call.max_tokens = 300;
  const std::string head = "Extract the facts of this transcript.\n\nTRANSCRIPT:\n";
  const std::string text = testing::service_log(9000);
  const std::vector<std::string> pieces = split_to_fit(server.url(), head, text, call);
  ASSERT_GT(pieces.size(), 2u);
  std::string back;
  const long long room = 1024 - 300 - server_sizes(server.url()).chat_extra - 2;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    back += pieces[i];
    EXPECT_LE(tokens(head + pieces[i]), room) << i;
    if (i + 1 < pieces.size()) {
      EXPECT_TRUE(pieces[i + 1].starts_with("\n")) << i;
    }
  }
  EXPECT_EQ(back, text);
  for (const std::string& piece : pieces) {
    const FittedCompletion got = complete_fitted(server.url(), {fixed_part(head), cut_part(piece)}, call);
    EXPECT_TRUE(got.answer) << got.failure;
    EXPECT_FALSE(got.cut);
  }
  EXPECT_EQ(server.refused_for_size(), 0);
  const std::vector<std::string> one = split_to_fit(server.url(), head, "a short turn", call);
  EXPECT_EQ(one, std::vector<std::string>{"a short turn"});
}

// With or without a cancel, a completion that got no answer says why: the
// status the server answered, its words of a refusal for size, or the
// cancel.
TEST(PromptFit, ACompletionWithoutAnAnswerSaysWhyOnEitherRoad) {
  forget_server_sizes_for_test();
  StandIn failing({}, {{"STANDIN_FAIL_STATUS", "500"}});
  StandIn small({"-c", "256"});
  ASSERT_FALSE(failing.url().empty());
  ASSERT_FALSE(small.url().empty());
  CancelEvent cancel;
  for (const CancelEvent* c : {static_cast<const CancelEvent*>(nullptr), static_cast<const CancelEvent*>(&cancel)}) {
    SCOPED_TRACE(c ? "with a cancel" : "without");
    std::string failure;
    EXPECT_EQ(_llm_complete(failing.url(), "hi", 30.0, 100, c, &failure), std::nullopt);
    EXPECT_EQ(failure, "it answered with HTTP status 500");
    EXPECT_EQ(_llm_complete(small.url(), testing::service_log(4000), 30.0, 100, c, &failure), std::nullopt);
    EXPECT_TRUE(failure.starts_with("it refused the prompt as longer than its context: request (")) << failure;
    EXPECT_NE(failure.find("exceeds the available context size (256 tokens)"), std::string::npos) << failure;
  }
  cancel.set();
  std::string failure;
  EXPECT_EQ(_llm_complete(small.url(), "hi", 30.0, 100, &cancel, &failure), std::nullopt);
  EXPECT_EQ(failure, "the call was cancelled");
}

}  // namespace
}  // namespace tamberlow::model_runtime
