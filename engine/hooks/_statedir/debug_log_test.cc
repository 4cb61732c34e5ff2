#include "engine/hooks/_statedir/test_support.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::statedir::test {
namespace {

class CappedLogTest : public StateDirTest {
 protected:
  tamberlow::testing::TempDir tmp;
  std::string log = tmp.file("logs/sub/debug.log");
};

TEST_F(CappedLogTest, KeepsTheNewestLines) {
  // Missing file in a missing folder: both are made.
  append_capped(log, "first");
  EXPECT_EQ(slurp(log), "first\n");

  std::string big;
  for (int i = 1; i <= 150; ++i) big += fmt::format("l{}\n", i);
  std::ofstream(log) << big;
  append_capped(log, "new");
  std::string want;
  for (int i = 142; i <= 150; ++i) want += fmt::format("l{}\n", i);
  EXPECT_EQ(slurp(log), want + "new\n");

  append_capped(log, "only", 1);
  EXPECT_EQ(slurp(log), "only\n");
}

TEST_F(CappedLogTest, CapBelowOneKeepsOneLine) {
  for (long long cap : {0LL, -3LL}) {
    tmp.write("logs/sub/debug.log", "a\nb\nc\n");
    append_capped(log, "z", cap);
    EXPECT_EQ(slurp(log), "z\n") << cap;
  }
}

TEST_F(CappedLogTest, LineEndsBlankLinesAndEmbeddedBreaks) {
  tmp.write("logs/sub/debug.log", "a\r\n\r\nb\rc\n\n");
  append_capped(log, "d\ne");  // one entry for this call
  EXPECT_EQ(slurp(log), "a\nb\nc\nd\ne\n");
  append_capped(log, "f", 3);  // its pieces count separately now
  EXPECT_EQ(slurp(log), "d\ne\nf\n");
  append_capped(log, "");
  EXPECT_EQ(slurp(log), "d\ne\nf\n\n");
  append_capped(log, "g");
  EXPECT_EQ(slurp(log), "d\ne\nf\ng\n");
}

TEST_F(CappedLogTest, FailuresLeaveThingsAsTheyWere) {
  const std::string bad = tmp.write("bad.log", "ok\n\xff\xfe\n");
  EXPECT_THROW(append_capped(bad, "x"), DecodeError);
  EXPECT_EQ(slurp(bad), "ok\n\xff\xfe\n");

  // A folder at the path, a file where the folder should be, no folder part.
  std::filesystem::create_directories(tmp.file("dir.log"));
  append_capped(tmp.file("dir.log"), "x");
  EXPECT_TRUE(std::filesystem::is_directory(tmp.file("dir.log")));
  tmp.write("plain", "p");
  append_capped(tmp.file("plain/x.log"), "x");
  EXPECT_EQ(slurp(tmp.file("plain")), "p");
  append_capped("no-folder.log", "x");
  EXPECT_FALSE(exists("no-folder.log"));
}

// A log told to keep what it holds takes the line whatever bytes it holds:
// its lines kept as they are, the cap and what is said once as for any.
TEST_F(CappedLogTest, BytesThatAreNotUtf8CanBeKept) {
  const auto is_b = [](std::string_view entry) { return entry == "b\xff"; };
  tmp.write("logs/sub/debug.log", "a\xfe\r\nb\xff\n\xc3");
  append_capped(log, "c", 3, {}, NotUtf8::kKeep);
  EXPECT_EQ(slurp(log), "b\xff\n\xc3\nc\n");
  append_capped(log, "b\xff", 10, is_b, NotUtf8::kKeep);
  EXPECT_EQ(slurp(log), "b\xff\n\xc3\nc\n");
  append_capped(log, "d\xff", 10, {}, NotUtf8::kKeep);
  EXPECT_EQ(slurp(log), "b\xff\n\xc3\nc\nd\xef\xbf\xbd\n") << "its own line is still UTF-8";
}

// A link at the log's name is no log: it is not read through, and the
// rename replaces the link, never what it leads to; a pipe is left alone,
// unopened.
TEST_F(CappedLogTest, NeitherReadNorWrittenThroughALink) {
  const std::string victim = tmp.write("notes", "the user's notes\n");
  tmp.write("logs/sub/keep", "");
  for (const std::string& target : {victim, tmp.file("nothing")}) {
    std::filesystem::remove(log);
    ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
    append_capped(log, "new");
    EXPECT_EQ(slurp(log), "new\n");
    EXPECT_FALSE(std::filesystem::is_symlink(log));
  }
  EXPECT_EQ(slurp(victim), "the user's notes\n");
  EXPECT_FALSE(exists(tmp.file("nothing")));
  std::filesystem::remove(log);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  append_capped(log, "new");
  EXPECT_TRUE(std::filesystem::is_fifo(log));
}

// Only the end of a long log is read: the line its start cuts is left out
// with every line before it, on either side of the bound, and a hole of
// zeros (no line at all) leaves just the new line.
TEST_F(CappedLogTest, OnlyTheEndOfALongLogIsRead) {
  const std::string ys(LOG_TAIL_MAX - 12, 'y');
  const std::string end = fmt::format("first\n{}\nlast\n", ys);
  const std::string rest = fmt::format("{}\nlast\nnew\n", ys);
  const struct {
    const char* name;
    std::string text;  // "" for a hole of 2 GiB
    std::string want;
  } cases[] = {
      {"no longer than what is read", end, "first\n" + rest},
      {"the end begins a line", "old\n" + end, "first\n" + rest},
      {"the end begins inside a line", "old" + end, rest},
      {"one line longer than what is read", std::string(LOG_TAIL_MAX + 10, 'z'), "new\n"},
      {"a hole", "", "new\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text.empty()) {
      tmp.write("logs/sub/debug.log", "");
      std::filesystem::resize_file(log, std::uintmax_t{2} << 30);
    } else {
      tmp.write("logs/sub/debug.log", c.text);
    }
    append_capped(log, "new", 1000);
    EXPECT_EQ(slurp(log), c.want);
  }
}

TEST_F(CappedLogTest, WhatIsSaidAlreadyIsNotAddedAgain) {
  const auto is_b = [](std::string_view entry) { return entry == "b"; };
  tmp.write("logs/sub/debug.log", "a\nb\n");
  append_capped(log, "b", 10, is_b);
  EXPECT_EQ(slurp(log), "a\nb\n");
  append_capped(log, "c", 1);
  append_capped(log, "b", 10, is_b);
  EXPECT_EQ(slurp(log), "c\nb\n") << "said again once pushed out";
}

TEST_F(CappedLogTest, DebugSwitchInADevelopmentBuild) {
  // A development build logs whatever the variable holds.
  for (const char* v : {"0", "off", " 1", "1 ", "1"}) {
    env.set("TAMBERLOW_DEBUG_LOGS", v);
    EXPECT_TRUE(debug_logging_enabled()) << v;
  }
  debug_append(log, "dbg");
  EXPECT_EQ(slurp(log), "dbg\n");
}

}  // namespace
}  // namespace tamberlow::statedir::test
