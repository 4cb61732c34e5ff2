#include "engine/base/regex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tamberlow::base {
namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

Spans spans(const Regex& re, std::string_view subject) {
  Spans out;
  for (const Match& m : re.find_all(subject)) out.emplace_back(m.start(), m.end());
  return out;
}

std::vector<std::string> texts(const Regex& re, std::string_view subject) {
  std::vector<std::string> out;
  for (const Match& m : re.find_all(subject)) out.push_back(m.str());
  return out;
}

TEST(RegexTest, UnicodeWordAndBoundary) {
  const std::string s = "naïve café";  // ï and é are two bytes each
  Regex word(R"(\w+)");
  EXPECT_EQ(texts(word, s), (std::vector<std::string>{"naïve", "café"}));
  EXPECT_EQ(spans(word, s), (Spans{{0, 6}, {7, 12}}));
  // \b sits only at the word edges, never inside "naïve" around the ï.
  EXPECT_EQ(spans(Regex(R"(\b)"), s), (Spans{{0, 0}, {6, 6}, {7, 7}, {12, 12}}));
  EXPECT_TRUE(Regex(R"(\bcafé\b)").contains("un café."));
  EXPECT_FALSE(Regex(R"(\bcaf\b)").contains("café"));
  EXPECT_EQ(texts(Regex(R"(\d+)"), "a ٣٤ b 12"), (std::vector<std::string>{"٣٤", "12"}));
}

TEST(RegexTest, CaseInsensitiveBeyondAscii) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool found;
  } cases[] = {
      {"ÉTÉ", "un été chaud", true},
      {"σ", "Σ", true},
      {"ς", "Σ", true},
      {"привет", "ПРИВЕТ мир", true},
      {"abc", "ABX", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Regex(c.pattern, kIgnoreCase).contains(c.subject), c.found) << c.pattern << " in " << c.subject;
  }
  EXPECT_FALSE(Regex("ÉTÉ").contains("un été chaud"));  // case matters by default
  auto m = Regex("ÉTÉ", kIgnoreCase).search("un été chaud");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 3u);
  EXPECT_EQ(m->str(), "été");
}

TEST(RegexTest, FlagsMultilineDotAllVerbose) {
  const std::string s = "one\ntwo\n three";
  EXPECT_EQ(texts(Regex(R"(^\w+)", kMultiline), s), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(texts(Regex(R"(^\w+)"), s), (std::vector<std::string>{"one"}));
  EXPECT_FALSE(Regex("one.two").contains(s));
  EXPECT_TRUE(Regex("one.two", kDotAll).contains(s));
  EXPECT_TRUE(Regex(R"( t w o  # a comment
                      )", kVerbose).contains(s));
  // "$" without multiline also matches before a final newline, as in the original.
  EXPECT_TRUE(Regex("three$").contains("three\n"));
}

TEST(RegexTest, SearchMatchFullMatch) {
  Regex re(R"((\d+)-(\d+)?)");
  auto m = re.search("id 12- and 3-4", 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "12-");
  EXPECT_EQ(m->str(1), "12");
  EXPECT_FALSE(m->has(2));
  EXPECT_EQ(m->str(2), "");
  EXPECT_EQ(m->start(2), std::string_view::npos);
  EXPECT_EQ(re.group_count(), 2u);

  m = re.search("id 12- and 3-4", 7);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "3-4");
  EXPECT_EQ(m->start(), 11u);
  EXPECT_FALSE(re.search("12-", 99));  // a start past the end searches at the end

  EXPECT_FALSE(re.match_at_start("id 12-"));
  EXPECT_TRUE(re.match_at_start("12-x"));
  EXPECT_FALSE(re.full_match("12-x"));
  ASSERT_TRUE(re.full_match("12-34"));
  // fullmatch backtracks to find a match that spans the whole subject.
  EXPECT_TRUE(Regex("a|ab").full_match("ab"));
}

TEST(RegexTest, FindAllWithEmptyMatches) {
  struct Case {
    const char* pattern;
    const char* subject;
    Spans expected;
  } cases[] = {
      {"x*", "axb", {{0, 0}, {1, 2}, {2, 2}, {3, 3}}},
      {"", "ab", {{0, 0}, {1, 1}, {2, 2}}},
      {"", "é", {{0, 0}, {2, 2}}},  // steps over whole characters
      {"a", "aaa", {{0, 1}, {1, 2}, {2, 3}}},
      {"aa", "aaa", {{0, 2}}},
      {"z", "abc", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(spans(Regex(c.pattern), c.subject), c.expected) << c.pattern;
}

TEST(RegexTest, Split) {
  struct Case {
    const char* pattern;
    const char* subject;
    std::vector<std::string> expected;
  } cases[] = {
      {R"(,\s*)", "a, b,c", {"a", "b", "c"}},
      {R"((,)\s*)", "a, b,c", {"a", ",", "b", ",", "c"}},
      {"(,)|(;)", "a,b;c", {"a", ",", "", "b", "", ";", "c"}},  // unset group -> ""
      {R"(\s+)", " a b ", {"", "a", "b", ""}},
      {"x*", "axb", {"", "a", "", "b", ""}},
      {R"(\b)", "a b", {"", "a", " ", "b", ""}},
      {"(x)*", "axb", {"", "", "a", "x", "", "", "b", "", ""}},
      {"a", "aaa", {"", "", "", ""}},
      {",", "", {""}},
      {",", "no commas", {"no commas"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Regex(c.pattern).split(c.subject), c.expected) << c.pattern;
}

TEST(RegexTest, ReplaceIsLiteral) {
  struct Case {
    const char* pattern;
    const char* subject;
    const char* literal;
    const char* expected;
  } cases[] = {
      {R"((\w+))", "ab cd", "$1", "$1 $1"},
      {R"(\w+)", "ab cd", R"(\1 \g<0> $0)", R"(\1 \g<0> $0 \1 \g<0> $0)"},
      {"x*", "abxd", "-", "-a-b--d-"},
      {R"(sk-[A-Za-z0-9]+)", "key sk-abc123 end", "[REDACTED]", "key [REDACTED] end"},
      {"é", "été", "e", "ete"},
      {"q", "none here", "Q", "none here"},
  };
  for (const Case& c : cases) EXPECT_EQ(Regex(c.pattern).replace(c.subject, c.literal), c.expected) << c.pattern;
}

TEST(RegexTest, InvalidUtf8SubjectStillMatchesValidParts) {
  // A stray continuation byte and a truncated sequence: offsets stay byte
  // offsets into the subject and the valid words around them still match.
  const std::string s = "ok \x80 fine caf\xc3";
  EXPECT_EQ(texts(Regex(R"(\w+)"), s), (std::vector<std::string>{"ok", "fine", "caf"}));
  EXPECT_EQ(spans(Regex("fine"), s), (Spans{{5, 9}}));
  EXPECT_FALSE(Regex("^.*$").full_match(s));  // "." never matches a broken byte
  EXPECT_EQ(Regex(R"(\s+)").replace(s, "_"), "ok_\x80_fine_caf\xc3");
}

TEST(RegexTest, BadPatternThrows) {
  EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
  EXPECT_THROW(Regex("a{2,1}"), std::invalid_argument);
}

TEST(RegexTest, CatastrophicPatternGivesNoMatchQuickly) {
  const std::string as = std::string(40, 'a') + "!";
  std::string words;
  for (int i = 0; i < 30; ++i) words += "w ";
  words += "!";
  const std::pair<const char*, std::string> cases[] = {
      {"(a+)+$", as},
      {"(a|aa)+$", as},
      {R"((\w+\s?)+$)", words},
  };
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& [pattern, subject] : cases) {
    Regex re(pattern);
    EXPECT_FALSE(re.search(subject)) << pattern;
    EXPECT_FALSE(re.match_at_start(subject)) << pattern;  // the interpreter path
    EXPECT_TRUE(re.find_all(subject).empty()) << pattern;
    EXPECT_EQ(re.split(subject), std::vector<std::string>{subject}) << pattern;
    // The same pattern still works where it can succeed.
    EXPECT_TRUE(re.search(subject.substr(0, subject.size() - 1))) << pattern;
  }
  auto took = std::chrono::steady_clock::now() - t0;
  // Unbounded, these backtrack some 2^30 times or more; the budget ends each
  // call in a few milliseconds (the bound is loose for loaded sanitizer runs).
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(RegexTest, LongSubjectIsNotCutShortByTheBudget) {
  std::string subject;
  for (int i = 0; i < 20000; ++i) subject += "word" + std::to_string(i) + " ";
  EXPECT_EQ(Regex(R"(\w+)").find_all(subject).size(), 20000u);
  subject += "needle";
  EXPECT_TRUE(Regex(R"(\bneedle\b)").contains(subject));
  EXPECT_TRUE(Regex(R"((?:\w+\s)*needle)").contains(subject));
}

TEST(RegexTest, OnePatternManyThreads) {
  Regex re(R"((\w+)@(\w+)\.com)", kIgnoreCase);
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&re, &ok, t] {
      const std::string s = "mail Bob" + std::to_string(t) + "@Example.COM and ann@x.com now";
      for (int i = 0; i < 500; ++i) {
        auto all = re.find_all(s);
        if (all.size() == 2 && all[0].str(1) == "Bob" + std::to_string(t) && all[1].str(2) == "x") ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(ok[t], 500) << "thread " << t;
}

// Threads that end leave their match stacks to the threads started after
// them (a few are kept, the rest freed): waves of short threads, more than
// are kept, each needing a deep stack, all get the full answer.
TEST(RegexTest, StacksOfEndedThreadsServeLaterThreads) {
  const Regex deep(R"((?:\w+\s)*needle)");
  std::string subject;
  for (int i = 0; i < 5000; ++i) subject += "word" + std::to_string(i) + " ";
  subject += "needle";
  for (int wave = 0; wave < 3; ++wave) {
    std::vector<std::thread> threads;
    std::vector<int> ok(24, 0);
    for (int t = 0; t < 24; ++t) {
      threads.emplace_back([&, t] {
        const std::optional<Match> m = deep.search(subject);
        ok[t] = m && m->str().size() == subject.size();
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 24; ++t) EXPECT_TRUE(ok[t]) << "wave " << wave << ", thread " << t;
  }
}

TEST(RegexTest, MovedRegexKeepsWorking) {
  Regex a(R"(\d+)");
  Regex b = std::move(a);
  EXPECT_EQ(b.pattern(), R"(\d+)");
  EXPECT_TRUE(b.contains("x1"));
  Regex c("z");
  c = std::move(b);
  EXPECT_TRUE(c.contains("x1"));
}

}  // namespace
}  // namespace tamberlow::base
