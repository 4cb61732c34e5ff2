#include "engine/base/line_rewrite.h"

#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/line_reader.h"
#include "engine/base/path_locks.h"
#include "engine/base/text.h"
#include "engine/testing/testing.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tamberlow::base {
namespace {

// Drops lines starting with "-", writes lines starting with "~" without it.
LineEdit marks(std::string_view line) {
  if (line.starts_with('-')) return LineEdit::drop();
  if (line.starts_with('~')) return LineEdit::replace(std::string(line.substr(1)));
  return LineEdit::keep();
}

long long inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_ino) : -1;
}

// An append as the entry store makes it.
void append(const std::string& path, const std::string& line) {
  PathLock lock(path);
  ASSERT_TRUE(append_locked(path, line + "\n"));
}

TEST(RewriteLines, EditsEveryLineAndWritesOnlyWhenSomethingChanged) {
  struct Case {
    const char* before;
    RewriteResult result;
    const char* after;
  };
  const Case cases[] = {
      {"a\n-b\n~c\n\nd", RewriteResult::kRewritten, "a\nc\n\nd\n"},  // a torn last line gains its "\n"
      {"-a\n-b\n", RewriteResult::kRewritten, ""},                    // no line left: an empty file
      {"a\n~a\n", RewriteResult::kRewritten, "a\na\n"},
      {"a\n\nb\r\n", RewriteResult::kUnchanged, "a\n\nb\r\n"},
      {"", RewriteResult::kUnchanged, ""},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.write("f.jsonl", c.before);
    const long long before = inode(path);
    EXPECT_EQ(rewrite_lines(path, marks), c.result) << c.before;
    EXPECT_EQ(read_file(path), c.after) << c.before;
    if (c.result == RewriteResult::kUnchanged) {
      EXPECT_EQ(inode(path), before) << "not rewritten: " << c.before;
    }
    EXPECT_EQ(testing::tmp_files(dir.path()), std::vector<std::string>{});
  }
  EXPECT_EQ(rewrite_lines(dir.file("missing.jsonl"), marks), RewriteResult::kMissing);
  EXPECT_FALSE(file_exists(dir.file("missing.jsonl")));
}

TEST(RewriteLines, AFailingEditLeavesTheFileAsItWas) {
  testing::TempDir dir;
  const std::string path = dir.write("f.jsonl", "a\n-b\nbad\n");
  EXPECT_THROW(rewrite_lines(path,
                             [](std::string_view line) {
                               if (line == "bad") throw std::runtime_error("bad line");
                               return marks(line);
                             }),
               std::runtime_error);
  EXPECT_EQ(read_file(path), "a\n-b\nbad\n");

  // The same failure on a line appended while the first lines were edited,
  // after they were written ahead: the file is as it was, the written-ahead
  // copy gone.
  const std::string later = dir.write("g.jsonl", "a\n-b\n");
  bool appended = false;
  EXPECT_THROW(rewrite_lines(later,
                             [&](std::string_view line) {
                               if (!appended) {
                                 appended = true;
                                 append(later, "bad");
                               }
                               if (line == "bad") throw std::runtime_error("bad line");
                               return marks(line);
                             }),
               std::runtime_error);
  EXPECT_EQ(read_file(later), "a\n-b\nbad\n");
  EXPECT_EQ(testing::tmp_files(dir.path()), std::vector<std::string>{});
}

TEST(RewriteLines, AFileReplacedDuringTheEditIsEditedAgainFromItsStart) {
  // Through a new file, or in place: a new file can get the old one's inode
  // back, and the rewrite must not take it for the old file grown.
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "new file");
    testing::TempDir dir;
    const std::string path = dir.write("f.jsonl", "old\n-old\n");
    int calls = 0;
    EXPECT_EQ(rewrite_lines(path,
                            [&](std::string_view line) {
                              // Another writer replaces the file (as a compaction would) while
                              // the first lines are edited outside the lock.
                              if (++calls == 1) {
                                if (in_place) {
                                  std::ofstream(path, std::ios::binary | std::ios::trunc) << "new\n-new\nnew 2\n";
                                } else {
                                  EXPECT_TRUE(atomic_write(path, "new\n-new\nnew 2\n"));
                                }
                              }
                              return marks(line);
                            }),
              RewriteResult::kRewritten);
    EXPECT_EQ(read_file(path), "new\nnew 2\n");
    EXPECT_EQ(testing::tmp_files(dir.path()), std::vector<std::string>{});
  }
}

// Takes the lines starting with "+" into the head.
class PlusFold : public LineFold {
 public:
  void start() override { head_.clear(); }
  bool take(std::string_view line) override {
    if (!line.starts_with('+')) return false;
    head_.append(line);
    head_.push_back('\n');
    return true;
  }
  std::string head() override { return head_; }

 private:
  std::string head_;
};

// A line too long to be a record is damage no editor reads: the rewrite
// never holds it, and keeps it in its place, one without its "\n" at the
// end ended by one, or drops it when told to. A line appended after it is
// its own line. A fold moves it when the lines before it go into the head.
TEST(RewriteLines, ALineTooLongToBeARecordIsKeptUnreadOrDropped) {
  testing::TempDir dir;
  const std::string junk(RECORD_LINE_MAX + 1, 'x');
  const std::string path = dir.write("f.jsonl", "a\n" + junk + "\n-b\n~c\n" + junk);
  std::size_t longest = 0;
  const auto edit = [&](std::string_view line) {
    longest = std::max(longest, line.size());
    return marks(line);
  };
  EXPECT_EQ(rewrite_lines(path, edit), RewriteResult::kRewritten);
  EXPECT_TRUE(read_file(path) == "a\n" + junk + "\nc\n" + junk + "\n");
  append(path, "-d");
  EXPECT_EQ(rewrite_lines(path, edit), RewriteResult::kRewritten);
  EXPECT_TRUE(read_file(path) == "a\n" + junk + "\nc\n" + junk + "\n");
  EXPECT_EQ(rewrite_lines(path, edit, LongLines::kDrop), RewriteResult::kRewritten);
  EXPECT_EQ(read_file(path), "a\nc\n");
  EXPECT_EQ(longest, 2u);

  PlusFold fold;
  for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
           {junk + "\n+h\nz\n", "+h\n" + junk + "\nz\n"},
           {"+h\n" + junk + "\n", "+h\n" + junk + "\n"},
       }) {
    dir.write("f.jsonl", before);
    EXPECT_EQ(fold_lines(path, fold), before == after ? RewriteResult::kUnchanged : RewriteResult::kRewritten);
    EXPECT_TRUE(read_file(path) == after) << after.substr(0, 8);
  }
}

// Bytes of the file on disk: a hole takes none.
long long on_disk(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : -1;
}

// A hole (the zeros a crash or a truncate leaves) in a line too long to be
// a record stays a hole through every rewrite that keeps the line: in the
// middle of the file and at its end, with the line's other bytes as they
// stood, and never read or written as zeros.
TEST(RewriteLines, AHoleInALineTooLongToReadStaysAHole) {
  testing::TempDir dir;
  const std::string path = dir.file("f.jsonl");
  constexpr off_t kHole = off_t{RECORD_LINE_MAX} + 1;
  const std::string head = "a\n-b\nstart of junk";
  const std::string rest = "end of junk\n~c\n";
  // "a", "-b", a line of junk around a hole, "~c", a hole not ended.
  {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_EQ(::pwrite(fd.get(), head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    const off_t at = static_cast<off_t>(head.size()) + kHole;
    ASSERT_EQ(::pwrite(fd.get(), rest.data(), rest.size(), at), static_cast<ssize_t>(rest.size()));
    ASSERT_EQ(::ftruncate(fd.get(), at + static_cast<off_t>(rest.size()) + kHole), 0);
  }
  // The file, by the bytes outside its holes: each piece and where it lies.
  const auto pieces = [&](const std::string& before) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY));
    const std::int64_t junk = static_cast<std::int64_t>(before.size());
    const std::int64_t end_of_junk = junk + 13 + kHole;
    return std::vector<std::string>{
        read_range(fd.get(), 0, junk + 13).value_or(""),
        read_range(fd.get(), end_of_junk, end_of_junk + 14).value_or(""),
        read_range(fd.get(), end_of_junk + 14 + kHole, end_of_junk + 16 + kHole).value_or(""),
        std::to_string(*file_size(path) - (end_of_junk + 15 + kHole)),
    };
  };
  EXPECT_EQ(rewrite_lines(path, marks), RewriteResult::kRewritten);
  EXPECT_EQ(pieces("a\n"), (std::vector<std::string>{"a\nstart of junk", "end of junk\nc\n", "\n", "0"}));
  EXPECT_LT(on_disk(path), 1 << 20);

  PlusFold fold;
  append(path, "+h");
  EXPECT_EQ(fold_lines(path, fold), RewriteResult::kRewritten);
  EXPECT_EQ(pieces("+h\na\n"), (std::vector<std::string>{"+h\na\nstart of junk", "end of junk\nc\n", "\n", "0"}));
  EXPECT_LT(on_disk(path), 1 << 20);
}

TEST(RewriteLines, LinesAppendedDuringRewritesAreNeverLost) {
  testing::TempDir dir;
  const std::string path = dir.file("uses.jsonl");
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::atomic<int> writing{kThreads};
  std::atomic<int> rewrites{0};
  std::thread rewriter([&] {
    while (writing.load() > 0) {
      if (rewrite_lines(path, marks) == RewriteResult::kRewritten) ++rewrites;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        append(path, fmt::format("k{}.{}", t, i));
        append(path, "-d" + std::to_string(t) + "." + std::to_string(i));
      }
      --writing;
    });
  }
  for (std::thread& w : writers) w.join();
  rewriter.join();
  rewrite_lines(path, marks);

  std::vector<std::string> expect;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) expect.push_back(fmt::format("k{}.{}", t, i));
  }
  std::vector<std::string> got = split_lf(read_file(path).value_or(""));
  ASSERT_EQ(got.back(), "");
  got.pop_back();
  std::sort(expect.begin(), expect.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expect);  // every kept line once, every dropped one gone
  EXPECT_GT(rewrites.load(), 0);
}

}  // namespace
}  // namespace tamberlow::base
