#include "engine/base/line_reader.h"

#include "engine/base/fd_read.h"
#include "engine/base/open_file.h"
#include "engine/testing/testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlow::base {
namespace {

using Span = PassedOver::Span;

// Lines longer than the bound in every place a chunk of the reader can put
// them: inside one chunk, across chunks, at the start, at the end with and
// without their "\n". The reader holds the others, knows where the long ones
// stood, and a copy with them put back is the file (a "\n" added to one
// that had none).
TEST(LineReader, PassesOverLongLinesWhereverTheChunksFallAndKeepsTheirPlaces) {
  constexpr std::size_t kMax = 100 * 1024;
  const std::string big(300 * 1024, 'x'), over(kMax + 1, 'y'), at_max(kMax, 'z');
  struct Case {
    std::string name, file, text;
    std::vector<Span> spans;
    std::int64_t whole_end;
  };
  const std::int64_t b = static_cast<std::int64_t>(big.size()), o = static_cast<std::int64_t>(over.size());
  const std::int64_t m = static_cast<std::int64_t>(at_max.size());
  const std::vector<Case> cases = {
      {"none", "a\nb\ntorn", "a\nb\ntorn", {}, 4},
      {"between lines", "a\n" + over + "\n" + at_max + "\n", "a\n" + at_max + "\n", {{2, 2, 2 + o + 1, true}},
       2 + o + 1 + m + 1},
      {"first, across chunks", big + "\n" + big + "\nb\n", "b\n", {{0, 0, b + 1, true}, {0, b + 1, 2 * b + 2, true}},
       2 * b + 4},
      {"last, not ended", "a\n" + big, "a\n", {{2, 2, 2 + b, false}}, 2 + b},
      {"before a torn line", "a\n" + over + "\ntorn", "a\ntorn", {{2, 2, 2 + o + 1, true}}, 2 + o + 1},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UniqueFd fd(open_file(dir.write("f", c.file), O_RDONLY));
    LinesText read;
    ASSERT_TRUE(read_lines_text(fd.get(), 0, static_cast<std::int64_t>(c.file.size()), kMax, read));
    EXPECT_EQ(read.text, c.text);
    EXPECT_EQ(read.passed.spans, c.spans);
    EXPECT_EQ(read.whole_end, c.whole_end);
    std::string copy;
    ASSERT_TRUE(copy_kept(
        fd.get(), read.text, read.passed.spans, [&](std::string_view s) { copy.append(s); },
        [&](std::int64_t n) { copy.append(static_cast<std::size_t>(n), '\0'); }));
    EXPECT_EQ(copy, c.file + (c.spans.empty() || c.spans.back().ended ? "" : "\n"));
  }
}

// A reader that goes on later from where it stopped, the file read in
// pieces that end anywhere, sees what one read sees: a long line that has
// not ended yet stays passed over until it does.
TEST(LineReader, AReaderThatGoesOnSeesWhatOneReadSees) {
  constexpr std::size_t kMax = 8;
  const std::string file = "a\nnot a short line\nbb\nccc\n0123456789abcdef\nd\n";
  testing::TempDir dir;
  const UniqueFd fd(open_file(dir.write("f", file), O_RDONLY));
  std::vector<std::string> lines;
  std::vector<Span> spans;
  const LineFn line = [&](std::string_view l, std::int64_t from) { lines.push_back(std::to_string(from) + ":" + std::string(l)); };
  const PassedFn passed = [&](const Span& s) { spans.push_back(s); };
  LineCursor cur;
  for (std::int64_t to = 1; to <= static_cast<std::int64_t>(file.size()); to += 3) {
    ASSERT_TRUE(read_lines(fd.get(), to, kMax, cur, line, passed, /*at_end=*/false));
  }
  ASSERT_TRUE(read_lines(fd.get(), static_cast<std::int64_t>(file.size()), kMax, cur, line, passed, false));
  EXPECT_EQ(lines, (std::vector<std::string>{"0:a", "19:bb", "22:ccc", "43:d"}));
  EXPECT_EQ(spans, (std::vector<Span>{{0, 2, 19, true}, {0, 26, 43, true}}));
  EXPECT_EQ(cur.line_from, static_cast<std::int64_t>(file.size()));
}

// A reader that goes on from a place inside a line finds where the line
// began, looking no further back than the bound: a line that began further
// back is too long to be read, and its rest is passed over.
TEST(LineReader, AReaderThatGoesOnFromInsideALineFindsItsStartOrPassesOverItsRest) {
  constexpr std::size_t kMax = 8;
  const std::string file = "a\nshort\n0123456789abcdef\nb\nc";
  testing::TempDir dir;
  const UniqueFd fd(open_file(dir.write("f", file), O_RDONLY));
  const std::int64_t size = static_cast<std::int64_t>(file.size());
  EXPECT_EQ(line_start_before(fd.get(), 0, kMax), 0);
  EXPECT_EQ(line_start_before(fd.get(), 2, kMax), 2);  // just after a "\n"
  EXPECT_EQ(line_start_before(fd.get(), 1, kMax), 0);  // inside the first line
  EXPECT_EQ(line_start_before(fd.get(), 5, kMax), 2);
  EXPECT_EQ(line_start_before(fd.get(), 10, kMax), 8);  // 2 bytes into the long line
  EXPECT_EQ(line_start_before(fd.get(), 17, kMax), -1);  // 9 bytes into it: longer than the bound
  {
    // Starts far back are found however many reads back they lie.
    const std::string big = "x\n" + std::string(10000, 'y') + "\n" + std::string(300000, 'z') + "\nw";
    const UniqueFd bfd(open_file(dir.write("big", big), O_RDONLY));
    struct Case {
      std::int64_t at;
      std::size_t max;
      std::int64_t want;
    } cases[] = {
        {2 + 5000, 20000, 2}, {2 + 10000, 20000, 2}, {2 + 10001, 20000, 10003}, {2 + 7000, 6000, -1},
        {10003 + 299999, 1 << 20, 10003}, {10003 + 300001, 1 << 20, 310004}, {10003 + 299999, 290000, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(line_start_before(bfd.get(), c.at, c.max), c.want) << c.at << " " << c.max;
  }
  LinesText rest;
  ASSERT_TRUE(read_lines_text(fd.get(), 17, size, kMax, rest, /*passing=*/true));
  EXPECT_EQ(rest.text, "b\nc");
  EXPECT_EQ(rest.whole_end, size - 1);

  // Every line, the last one without its "\n" too; the long one noted.
  std::vector<std::string> lines;
  PassedOver passed;
  ASSERT_TRUE(each_line(fd.get(), 0, size, kMax, [&](std::string_view l, std::int64_t) { lines.emplace_back(l); }, passed));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "short", "b", "c"}));
  EXPECT_EQ(passed.spans, (std::vector<Span>{{0, 8, 25, true}}));
}

}  // namespace
}  // namespace tamberlow::base
