// The lines of a prompt its writer typed, told from pasted logs, traces
// and code by their form.

#include "engine/hooks/_model_runtime/typed_lines.h"

#include <gtest/gtest.h>

#include <string>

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
    for (const LineSpan& l : typed_lines_within(text, w.from, w.to)) {
      begins.push_back(l.begin);
      EXPECT_TRUE(l.end == text.size() || text[l.end] == '\n');
    }
    EXPECT_EQ(begins, w.begins) << w.from << ".." << w.to;
  }
}

}  // namespace
}  // namespace tamberlow::model_runtime
