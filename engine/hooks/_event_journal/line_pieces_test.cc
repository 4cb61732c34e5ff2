#include "engine/hooks/_event_journal/line_pieces.h"

#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_event_journal/transcript_follow.h"
#include "engine/testing/stderr_capture.h"
#include "engine/testing/testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace tamberlow::event_journal {
namespace {

namespace tl = test_lines;

// Small pieces and a small cap, so every turn of the reader shows in a few
// bytes.
TEST(LinePieces, WholeLinesAndLinesPassedOver) {
  struct Case {
    const char* what;
    std::string content;
    std::int64_t from;
    bool last_line;
    std::string text;
    std::int64_t start, end, passed_over;
  };
  const std::string x30(30, 'x');
  const Case cases[] = {
      {"lines in one piece", "ab\ncd\nef", 0, false, "ab\ncd\n", 0, 6, -1},
      {"a line longer than a piece, read whole", "0123456789abc\nxy\n", 0, false, "0123456789abc\n", 0, 14, -1},
      {"a line over the cap, passed over", x30 + "\ncd\n", 0, false, "cd\n", 31, 34, 0},
      {"a line over the cap just past a piece", std::string(20, 'x') + "\nab\ncd\n", 0, false, "ab\ncd\n", 21,
       27, 0},
      {"a line over the cap with no end yet", "ab\n" + x30, 3, false, "", 33, 33, 3},
      {"a read from inside a line passed over", x30 + "\ncd\n", 10, false, "cd\n", 31, 34, -1},
      {"inside a line with no end yet", "ab\n" + x30, 10, false, "", 33, 33, -1},
      {"a last line without its end waits", "ab\ncd", 3, false, "", 3, 3, -1},
      {"unless the file is read to its end", "ab\ncd", 3, true, "cd", 3, 5, -1},
  };
  tamberlow::testing::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.write("t.jsonl", c.content);
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY));
    const std::optional<LinePiece> got =
        read_line_piece(fd.get(), c.from, static_cast<std::int64_t>(c.content.size()), 8, c.last_line, 20);
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->text, c.text) << c.what;
    EXPECT_EQ(got->start, c.start) << c.what;
    EXPECT_EQ(got->end, c.end) << c.what;
    EXPECT_EQ(got->passed_over, c.passed_over) << c.what;
  }
}

// Kilobytes of the process's resident memory ("VmRSS"), or of its peak
// since the last reset_peak() ("VmHWM").
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// A transcript a crashed writer left: a line of 100 MB of nothing, and a
// last line that runs into a 2 GB hole. The follower appends the calls
// around them, says each once in the log, holds neither, and reads neither
// again on its next passes.
class PassOverTest : public HomeFixture {
 protected:
  void TearDown() override {
    _clear_ledger_memo();
    HomeFixture::TearDown();
  }
};

TEST_F(PassOverTest, AFollowerPassesOverEndlessLinesOnce) {
  const std::string tp = tmp_ + "/session.jsonl";
  const std::string mem = tmp_ + "/proj/.tamberlow/mem";
  ASSERT_TRUE(base::make_dirs(tmp_ + "/proj"));
  const std::string open_line = R"({"type":"user","message":{"role":"user","content":")";
  std::string head = tl::call("a1", "Bash", {{"command", "make"}}) + tl::result("a1") + open_line;
  ASSERT_TRUE(base::atomic_write(tp, head));
  {
    const base::UniqueFd fd(::open(tp.c_str(), O_WRONLY));
    const auto hole_end = static_cast<off_t>(head.size()) + (100 << 20);
    const std::string after = "\"}}\n" + tl::call("a2", "Bash", {{"command", "make test"}}) + tl::result("a2") + open_line;
    ASSERT_EQ(::pwrite(fd.get(), after.data(), after.size(), hole_end), static_cast<ssize_t>(after.size()));
    ASSERT_EQ(::ftruncate(fd.get(), hole_end + static_cast<off_t>(after.size()) + (off_t{2} << 30)), 0);
  }
  const std::int64_t size = base::file_size(tp).value();

  tamberlow::testing::StderrCapture err;
  auto said = [&] {
    const std::string text = err.text();
    std::size_t n = 0;
    for (std::size_t at = text.find("passed over"); at != std::string::npos; at = text.find("passed over", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(reset_peak());
  const long before_kb = status_kb("VmRSS");
  TranscriptFollow follow(mem, {});
  EXPECT_EQ(follow.catch_up(tp), 2);
  const long grown_mb = (status_kb("VmHWM") - before_kb) / 1024;
  EXPECT_LT(grown_mb, TRANSCRIPT_LINE_CAP >> 20) << "the reader held what it passed over";
  EXPECT_EQ(follow.cursor().read, size);
  EXPECT_EQ(said(), 2u) << err.text();

  EXPECT_EQ(follow.catch_up(tp), 0);
  // The line ends at last, and the host goes on: only the new call is read.
  const std::string rest = "\"}}\n" + tl::call("a3", "Read", {{"file_path", "/p/a"}});
  {
    const base::UniqueFd fd(::open(tp.c_str(), O_WRONLY | O_APPEND));
    ASSERT_EQ(::write(fd.get(), rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  }
  EXPECT_EQ(follow.catch_up(tp), 1);
  EXPECT_EQ(TranscriptFollow(mem, follow.cursor()).catch_up(tp), 0);  // a restarted follower too
  EXPECT_EQ(said(), 2u) << err.text();
}

}  // namespace
}  // namespace tamberlow::event_journal
