// The lines of a prompt its writer typed, told from pasted logs, traces
// and code by their form.

#include "engine/hooks/_model_runtime/typed_lines.h"

#include "engine/hooks/_model_runtime/standin_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tamberlow::model_runtime {
namespace {

TEST(TypedLines, ALineIsTypedWhenItReadsAsASentence) {
  const struct {
    const char* line;
    bool typed;
  } cases[] = {
      {"How do I deploy the billing service?", true},
      {"which module keeps fixtures for the mailer?", true},
      {"why does the job on port 8080 fail at 2am?", true},
      {"What does `scripts/ship-billing.sh` do on the release host?", true},
      {"The release failed again last night, and I don't know why.\r", true},
      {"- and where are the fixtures kept?", true},
      {"> the deploy failed again, why?", true},
      {"Wie deploye ich den Dienst für Rechnungen?", true},
      {"請問如何部署計費服務？", true},
      {"2026-12-16T10:22:10.123Z ERROR [billing-worker-3] java.lang.IllegalStateException: retry 0x4096", false},
      {"ERROR [billing-worker-3] java.lang.IllegalStateException: retry 0x4096 at com.acme.Ship(Ship.java:40)", false},
      {"\tat com.acme.Ship.run(Ship.java:40)", false},
      {"  File \"app/main.py\", line 12, in <module>", false},
      {"def run(rows): return fold(rows, key=tenant_id)", false},
      {"{\"level\": \"error\", \"msg\": \"retry\"}", false},
      {"[2026-12-16 10:22:10] worker started", false},
      {"    indented prose is code or a quote", false},
      {"Deploy it", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_typed_line(c.line), c.typed) << c.line;
}

// Only whole lines within the range count, each without its line feed.
TEST(TypedLines, TheTypedLinesOfARangeAreItsWholeLines) {
  const std::string text =
      "How do I deploy the billing service?\n"       // 0..36
      "2026-12-16T10:22:10.123Z E4096 abcdefgh\n"   // 37..76
      "Why does the worker stop after a retry?\n"    // 77..116
      "\tat com.acme.Ship.run(Ship.java:40)\n"
      "And where do its logs go then?";
  const std::size_t second = text.find("Why");
  const std::size_t last = text.find("And");
  struct Want {
    std::size_t from, to;
    std::vector<std::size_t> begins;
  } cases[] = {
      {0, text.size(), {0, second, last}},
      {1, text.size(), {second, last}},          // the first line is not whole in it
      {0, last + 5, {0, second}},                // nor the last
      {second, second + 10, {}},
      {text.size(), text.size(), {}},
  };
  for (const Want& w : cases) {
    std::vector<std::size_t> begins;
    for (const LineSpan& l : typed_lines_first(text, w.from, w.to)) {
      begins.push_back(l.begin);
      EXPECT_TRUE(l.end == text.size() || text[l.end] == '\n');
    }
    std::sort(begins.begin(), begins.end());
    EXPECT_EQ(begins, w.begins) << w.from << ".." << w.to;
  }
}

// Of the lines a writer may have typed between two pasted logs whose lines
// read as sentences, what was typed comes first, however long or short
// it is: a line that asks or speaks to someone, with the passage it
// stands in; else a line that opens as no other line does. A log's
// messages open alike.
TEST(TypedLines, WhatWasTypedComesBeforeALogsSentences) {
  const std::string log_before = testing::sentence_log(3000, 1);
  const std::string log_after = testing::sentence_log(3000, 2);
  const std::string long_question =
      "I merged the ledger change this morning and since then the billing worker stops after the second retry, "
      "although the staging replica is healthy and the migration check passed; the cache warmup is skipped "
      "because the flag is off, which should be fine. Which memory do we have about how the billing service is "
      "deployed, and what does the release host do with it right after the build?";
  ASSERT_GE(long_question.size(), 380u);
  const std::vector<std::string> typed[] = {
      {"Why does the billing worker stop?"},
      {long_question},
      {"I merged the ledger change and the deploy broke again"},
      {"Fix the retry loop in the billing worker so that it stops after three attempts"},
      {"The release failed again last night.", "Why does the worker stop after a retry?"},
      {"continue"},
      {"Implement spotter-gqc"},
  };
  for (const std::vector<std::string>& lines : typed) {
    std::string passage;
    for (const std::string& l : lines) passage += l + "\n";
    SCOPED_TRACE(passage);
    const std::string text = log_before + "\n" + passage + log_after;
    const std::vector<LineSpan> first = typed_lines_first(text, 0, text.size());
    ASSERT_GT(first.size(), lines.size() + 10) << "the logs' lines read as typed too";
    std::vector<std::string> got;
    for (std::size_t i = 0; i < lines.size(); ++i) got.push_back(text.substr(first[i].begin, first[i].end - first[i].begin));
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = lines;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  // Of two lines alike in all else, the one nearer the end, where a
  // question is typed last.
  const std::string text = "Rename the ledger crate\n" + log_before + "\nMove the mailer templates\n" + log_after;
  const std::vector<LineSpan> first = typed_lines_first(text, 0, text.size());
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(text.substr(first[0].begin, first[0].end - first[0].begin), "Move the mailer templates");
  EXPECT_EQ(text.substr(first[1].begin, first[1].end - first[1].begin), "Rename the ledger crate");
}

}  // namespace
}  // namespace tamberlow::model_runtime
