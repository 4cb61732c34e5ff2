/*
 * Checks the extraction flow against a scripted extractor that records its requests, so no model
 * is needed. The tests choose replies by piece, by call count or by token limit, then compare the
 * recorded calls, the surviving candidates, the two window counts and, in several cases, the exact
 * text on standard error. The long inputs have no line breaks, which makes the window count easy
 * to predict: 3500 characters give one window, 7000 give two and 7001 give three. The last test
 * covers the building of the prompt instead.
 */
#include "engine/hooks/recall_daemon/extract/transcript_extraction.h"

#include "engine/base/text.h"
#include "engine/inhouse/_llm_instructions/extraction_prompts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace tamberlow::recall_daemon {
namespace {

using ::testing::HasSubstr;

// One recorded request, held by value so that it can be examined after the run.
struct Call {
  std::string piece;
  CompletionCall args;
};

// A scripted extractor: `reply` maps the transcript piece of each request to
// an answer; every call is recorded.
class Fake {
 public:
  std::function<std::optional<std::string>(const std::string& piece)> reply;
  bool up = true;
  int workers = 2;

  // The callables capture this object, so it has to outlive the returned access and stay where it
  // is. fit_window is left unset and window_sec stays 0: windows go out whole and without a time
  // bound.
  ExtractorAccess access() {
    ExtractorAccess a;
    a.complete = [this](const std::string& head, const std::string& piece,
                        const CompletionCall& call) -> std::optional<std::string> {
      // Ties the tests to the prompt "PROMPT"; a test that passes another one fails here on its
      // first request.
      EXPECT_EQ(head, "PROMPT\n\nTRANSCRIPT:\n");
      {
        // The lock covers only the recording. reply() runs outside it and may be entered by two
        // workers at once, so a script that changes its own state is fit for single-window tests
        // only.
        std::lock_guard<std::mutex> hold(mu_);
        calls.push_back({piece, call});
      }
      return reply(piece);
    };
    a.extractor_up = [this] { return up; };
    a.workers = [this] { return workers; };
    a.parse_failed = [](const std::optional<std::string>& r) {
      if (!r) return true;
      // With exceptions turned off, bad JSON yields a discarded value, which is not an array and
      // so counts as a failed parse.
      Json j = Json::parse(*r, nullptr, false);
      return !j.is_array();
    };
    a.parse_candidates = [](const std::optional<std::string>& r) {
      std::vector<Json> out;
      // This parse does throw on bad JSON; the flow asks parse_failed first, so only readable
      // arrays get here.
      for (auto& c : Json::parse(*r)) out.push_back(c);
      return out;
    };
    // Uses the prompt module's real check, so the echo test depends on the examples in the actual
    // prompt.
    a.example_like = [](std::string_view t) { return llm_instructions::_example_like(t); };
    return a;
  }

  // In order of arrival, which with several workers need not be window order. Tests read it after
  // the extraction has returned, when the workers are joined and the lock is no longer needed.
  std::vector<Call> calls;

 private:
  std::mutex mu_;
};

// Builds a well-formed reply: facts({"A"}) gives [{"text":"A"}].
std::string facts(std::initializer_list<const char*> texts) {
  Json arr = Json::array();
  for (const char* t : texts) arr.push_back({{"text", t}});
  return arr.dump();
}

std::vector<std::string> texts(const std::vector<Json>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c["text"].get<std::string>());
  return out;
}

// Both counts must be unset, not 0, because no window was ever formed.
TEST(TranscriptExtraction, EmptyTranscriptAsksNothing) {
  Fake f;
  f.reply = [](const std::string&) { return std::string("[]"); };
  auto r = extract_transcript_text("", "PROMPT", f.access());
  EXPECT_TRUE(r.candidates.empty());
  EXPECT_FALSE(r.failed);
  EXPECT_FALSE(r.unparseable);
  EXPECT_TRUE(f.calls.empty());
}

TEST(TranscriptExtraction, OneWindowOnTheCallersThreadWithSpawnAndFilters) {
  Fake f;
  f.reply = [](const std::string&) {
    return facts({"Use pnpm, not npm.", "USE PNPM not npm!!", "...", "Run tests with ctest -j3.",
                  "The project builds with `cmake --build build -j3`; plain make is not used.",
                  "The cache lives in /tmp/x."});
  };
  // The last scripted fact matches the user's line although it lacks the speaker label and ends in
  // a full stop, so the comparison is on normalized text.
  auto r = extract_transcript_text("user: The cache lives in /tmp/x\nassistant: ok", "PROMPT", f.access());
  ASSERT_EQ(f.calls.size(), 1u);
  EXPECT_TRUE(f.calls[0].args.spawn);
  // A literal instead of the constant, so a change to the configured token limit shows up here.
  EXPECT_EQ(f.calls[0].args.max_tokens, 1600);
  EXPECT_FALSE(f.calls[0].args.timeout);
  // Duplicate (first wins), punctuation only, example echo and line copy go.
  EXPECT_EQ(texts(r.candidates), (std::vector<std::string>{"Use pnpm, not npm.", "Run tests with ctest -j3."}));
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.unparseable, 0);
}

TEST(TranscriptExtraction, SeveralWindowsRunOnThePoolAndDeduplicateAcrossWindows) {
  for (int workers : {0, 1, 4}) {  // fewer than one worker still works
    Fake f;
    f.workers = workers;
    // "Shared fact." and "shared FACT" normalize to the same key. The first window's spelling must
    // survive whichever worker finishes first.
    f.reply = [](const std::string& piece) {
      return piece.find('b') != std::string::npos ? facts({"Second window fact.", "shared FACT"})
                                                  : facts({"Shared fact.", "First window fact."});
    };
    std::string text = std::string(3500, 'a') + std::string(3500, 'b');
    auto r = extract_transcript_text(text, "PROMPT", f.access());
    ASSERT_EQ(f.calls.size(), 2u);
    // Pool requests must not start the extractor; that question was settled before the first was
    // sent.
    for (const auto& c : f.calls) EXPECT_FALSE(c.args.spawn);
    EXPECT_EQ(texts(r.candidates),
              (std::vector<std::string>{"Shared fact.", "First window fact.", "Second window fact."}));
  }
}

TEST(TranscriptExtraction, SeveralWindowsWithTheExtractorDownSkipEverything) {
  Fake f;
  f.up = false;
  f.reply = [](const std::string&) { return std::string("[]"); };
  ::testing::internal::CaptureStderr();
  // One character beyond two full windows makes a third, and all three are reported as failed.
  auto r = extract_transcript_text(std::string(7001, 'a'), "PROMPT", f.access());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(f.calls.empty());
  EXPECT_EQ(r.failed, 3);
  EXPECT_FALSE(r.unparseable);
  // The "tamberlow-memory: " prefix is not part of the message in the extraction code; the logger
  // adds it.
  EXPECT_EQ(err,
            "tamberlow-memory: extraction skipped \u2014 extractor unavailable (gated or failed to spawn); backfill "
            "will resume when it loads\n");
}

TEST(TranscriptExtraction, NoReplyIsCountedAndNotRepaired) {
  Fake f;
  f.reply = [](const std::string& piece) -> std::optional<std::string> {
    if (piece.find('b') != std::string::npos) return std::nullopt;
    return facts({"Kept fact."});
  };
  ::testing::internal::CaptureStderr();
  // The window of b's is never answered while the window of a's is, so one failure must not cost
  // the other window its candidate.
  auto r = extract_transcript_text(std::string(3500, 'a') + std::string(3500, 'b'), "PROMPT", f.access());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.unparseable, 0);
  EXPECT_EQ(f.calls.size(), 3u);  // a once, b twice (first try and retry), no repair
  EXPECT_EQ(texts(r.candidates), std::vector<std::string>{"Kept fact."});
  EXPECT_EQ(err, "tamberlow-memory: extraction FAILED for 1/2 windows\n");
}

TEST(TranscriptExtraction, RepairHalvesThenQuartersThenMakesALastLongTry) {
  Fake f;
  // Only quarters' last tries (3072 tokens) of the second half give answers.
  f.reply = [](const std::string& piece) -> std::optional<std::string> {
    if (piece.find('z') != std::string::npos) return facts({"Repaired fact."});
    return std::string("not json");
  };
  std::string text = std::string(1750, 'a') + std::string(1750, 'z');
  // Mark the last tries: answer only when the call uses the long settings.
  auto base_access = f.access();
  // A copy, so the replacement below can call the original callable without calling itself.
  auto access = base_access;
  access.complete = [&](const std::string& head, const std::string& piece,
                        const CompletionCall& call) -> std::optional<std::string> {
    // The scripted extractor is called even when its answer is thrown away, since that call
    // records the request and checks the head.
    auto r = base_access.complete(head, piece, call);
    if (call.max_tokens == 3072) return r;
    return std::string("not json");
  };
  ::testing::internal::CaptureStderr();
  auto r = extract_transcript_text(text, "PROMPT", access);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::pair<std::size_t, int>> seen;
  for (const auto& c : f.calls) seen.push_back({base::cp_len(c.piece), c.args.max_tokens});
  // Twelve calls: two for the window, then five for each half, namely one for the half itself and
  // two for each of its quarters.
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, int>>{
                      {3500, 1600}, {3500, 1600},                // first try, retry
                      {1750, 1600}, {875, 1600}, {875, 3072},    // first half, its first quarter
                      {875, 1600}, {875, 3072},                  // its second quarter
                      {1750, 1600}, {875, 1600}, {875, 3072},    // second half...
                      {875, 1600}, {875, 3072}}));
  for (std::size_t i = 0; i < f.calls.size(); ++i) {
    const auto& c = f.calls[i];
    // A lone window's first try may start the extractor; its retry and the
    // repair never do.
    EXPECT_EQ(c.args.spawn, i < 1);
    EXPECT_EQ(c.args.timeout.has_value(), c.args.max_tokens == 3072);
    if (c.args.timeout) {
      EXPECT_EQ(*c.args.timeout, 180.0);
    }
  }
  // Both quarters of the second half return this fact, and de-duplication leaves one.
  EXPECT_EQ(texts(r.candidates), std::vector<std::string>{"Repaired fact."});
  EXPECT_EQ(r.unparseable, 0);  // one good piece counts as repaired
  EXPECT_EQ(err, "");
}

TEST(TranscriptExtraction, ShortHalvesGetTheLastTryAtOnceAndFailuresAreCounted) {
  Fake f;
  f.reply = [](const std::string&) { return std::string("junk"); };
  ::testing::internal::CaptureStderr();
  auto r = extract_transcript_text(std::string(900, 'a'), "PROMPT", f.access());
  std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::size_t> lens;
  for (const auto& c : f.calls) lens.push_back(base::cp_len(c.piece));
  // Halves of 450 are below the 500 minimum, so they are not cut again although the depth would
  // allow it. Each gets a normal try and the last one: two calls for the window and four for the
  // halves.
  EXPECT_EQ(lens, (std::vector<std::size_t>{900, 900, 450, 450, 450, 450}));
  EXPECT_TRUE(r.candidates.empty());
  // Junk is still a reply, so the window counts as unparseable and not as failed.
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.unparseable, 1);
  EXPECT_EQ(err, "tamberlow-memory: extractor output unparseable for 1/1 windows even after halving (kept as empty)\n");
}

TEST(TranscriptExtraction, AnAbsentReplyInsideTheRepairEndsThatHalf) {
  Fake f;
  // A plain int is enough because a lone window is asked and repaired on the calling thread.
  int n = 0;
  f.reply = [&n](const std::string&) -> std::optional<std::string> {
    ++n;
    // The window's first try and its retry get junk, which sends it to repair; from the third call
    // on there is no reply.
    if (n <= 2) return std::string("junk");
    return std::nullopt;
  };
  ::testing::internal::CaptureStderr();
  auto r = extract_transcript_text(std::string(3500, 'a'), "PROMPT", f.access());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.calls.size(), 4u);  // two tries, then one call per half
  // The window did get a reply at first, so silence during the repair makes it unparseable, not
  // failed.
  EXPECT_EQ(r.unparseable, 1);
}

TEST(ExtractionPrompt, DatedHeaderThenTheDomainPrompt) {
  auto day = base::parse_iso("2026-12-03T01:00:00+00:00");
  std::string p = extraction_prompt(*day, "dev");
  // The date is written out with its weekday and a two-digit day.
  EXPECT_THAT(p, HasSubstr("took place on Thursday, December 03, 2026."));
  EXPECT_TRUE(base::ends_with(p, llm_instructions::EXTRACTION_PROMPT));
  EXPECT_TRUE(base::ends_with(extraction_prompt(*day, "conversational"),
                              llm_instructions::EXTRACTION_PROMPT_CONVERSATIONAL));
  // An unknown domain is an error; it does not fall back to one of the two prompts.
  EXPECT_THROW(extraction_prompt(*day, "legal"), std::out_of_range);
}

}  // namespace
}  // namespace tamberlow::recall_daemon
