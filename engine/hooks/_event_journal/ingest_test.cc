/*
 * Feeds built transcript text through ingest_raw and ingest_file, then reads the ledger back from
 * disk to check which lines were added. The order of calls inside a test matters: an ingest is
 * judged against the lines earlier ones left, so a repeated call that returns 0 shows the ledger
 * was found to hold it already. Some tests first bring the ledger into a given state by hand, from
 * a child process or from several threads.
 */
#include "engine/hooks/_event_journal/ingest.h"

#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_event_journal/compaction.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/testing/fault_injection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <stdexcept>
#include <thread>

namespace tamberlow::event_journal {
namespace {

using base::Json;
namespace tl = test_lines;

class IngestTest : public HomeFixture {
 protected:
  // The base SetUp must run first, as it sets tmp_. Only the project folder is created here, so a
  // test that writes the ledger itself has to make mem_ first.
  void SetUp() override {
    HomeFixture::SetUp();
    root_ = tmp_ + "/proj";
    ASSERT_TRUE(base::make_dirs(root_));
    mem_ = root_ + "/.tamberlow/mem/project";
    lpath_ = ledger_path(mem_);
  }
  // A missing ledger reads as no lines. The empty piece after the final newline is dropped, while
  // a torn last line without its newline still counts as a line.
  std::vector<std::string> ledger_lines() const {
    std::vector<std::string> lines = base::split_lf(base::read_file(lpath_).value_or(""));
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  std::string root_, mem_, lpath_;
};

TEST_F(IngestTest, AppendsExactLinesOnceAndCreatesTheDirectory) {
  // The builder's second argument is is_error, the reverse of the ledger's "ok": true here is
  // stored as false.
  const std::string text = tl::call("t1", "Bash", {{"command", "pytest tests/test_a.py"}}) + tl::result("t1", true) +
                           tl::call("t2", "Edit", {{"file_path", root_ + "/src/a.py"}, {"old_string", "a"},
                                                   {"new_string", "é"}});
  EXPECT_EQ(ingest_raw(mem_, text), 2);
  const std::vector<std::string> lines = ledger_lines();
  ASSERT_EQ(lines.size(), 2u);
  // "at" is the call's time, 10:20:30.123Z cut to whole seconds, not the result's 10:20:31.
  EXPECT_EQ(lines[0],
            R"({"ev": "test_run", "at": "2025-06-01T10:20:30", "tool": "Bash", "ok": false, "tid": "t1", )"
            R"("cmd": "pytest tests/test_a.py"})");
  // t2 has no result in the text, so its "ok" is null. The path is stored relative to the project
  // root, and é stays as it is instead of becoming an escape.
  EXPECT_EQ(lines[1],
            R"({"ev": "file_edit", "at": "2025-06-01T10:20:30", "tool": "Edit", "ok": null, "tid": "t2", )"
            R"("path": "./src/a.py", "old": "a", "new": "é"})");

  EXPECT_EQ(ingest_raw(mem_, text), 0);  // nothing new
  EXPECT_EQ(ledger_lines().size(), 2u);
}

TEST_F(IngestTest, NothingToAppendTouchesNothing) {
  EXPECT_EQ(ingest_raw(mem_, R"({"type":"user","message":{"content":"hello"}})"), 0);
  // The folder is made only when there is an event to write, so a transcript without tool calls
  // leaves no trace in the project.
  EXPECT_FALSE(base::file_exists(root_ + "/.tamberlow"));
}

TEST_F(IngestTest, OutcomeThatArrivesInALaterTurn) {
  const std::string use = tl::call("t1", "Bash", {{"command", "make"}});
  EXPECT_EQ(ingest_raw(mem_, use), 1);
  // The outcome goes on a second line; the first is not rewritten and keeps its null, as the
  // checks below show.
  EXPECT_EQ(ingest_raw(mem_, use + tl::result("t1", false)), 1);
  EXPECT_EQ(ingest_raw(mem_, use + tl::result("t1", false)), 0);
  const std::vector<std::string> lines = ledger_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("ok": null)"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("ok": true)"), std::string::npos);

  // A recorded outcome is final.
  const std::string other = tl::call("t2", "Bash", {{"command", "ls"}});
  EXPECT_EQ(ingest_raw(mem_, other + tl::result("t2", true)), 1);
  EXPECT_EQ(ingest_raw(mem_, other + tl::result("t2", false)), 0);
}

TEST_F(IngestTest, AnEventIsJudgedAfterTheOnesBeforeIt) {
  ASSERT_EQ(ingest_raw(mem_, tl::call("t1", "Read", {}) + tl::result("t1")), 1);
  // t1 comes back without an outcome while the ledger has one, so it is dropped; the first t2 is
  // new. That leaves one append out of three events.
  const std::string text = tl::call("t1", "Read", {}) + tl::call("t2", "Read", {}) + tl::call("t2", "Read", {});
  EXPECT_EQ(ingest_raw(mem_, text), 1);  // the second t2 is judged against the first
  EXPECT_EQ(ledger_lines().size(), 2u);
}

// However far back a call's line stands, the call is known: a re-read of
// an old stretch of transcript (a restart, a lost cursor, a backfill) adds
// only outcomes that are new.
TEST_F(IngestTest, EveryLineOfTheLedgerCountsHoweverOld) {
  ASSERT_TRUE(base::make_dirs(mem_));
  std::string ledger;
  ledger += R"({"ev": "command", "tid": "old", "ok": true})" "\n";
  // No "ok" key at all counts the same as a null one: the call is known, its outcome still open.
  ledger += R"({"ev": "command", "tid": "waits"})" "\n";
  // Each filler line is a little over 1000 bytes, and the loop runs to 8 MiB, so "old" and "waits"
  // end up that far from the end of the file.
  const std::string filler = R"({"ev": "command", "tid": "fill", "cmd": ")" + std::string(1000, 'x') + "\"}\n";
  while (ledger.size() < (8u << 20)) ledger += filler;
  // None of these lines makes a call known: broken JSON, an array, an empty id, and a numeric id,
  // which must not match the string "7".
  ledger += "not json\n[1, 2]\n{\"tid\": \"\", \"ok\": true}\n{\"tid\": 7}\n";
  // U+2028, U+2029 and U+0085 are line breaks to some splitters. Only "\n" may end a ledger line,
  // or this record would fall apart and "u" would be lost.
  ledger += "{\"ev\": \"command\", \"tid\": \"u\", \"ok\": false, \"cmd\": \"a\u2028b\u2029c\u0085\"}\n";
  ASSERT_TRUE(base::atomic_write(lpath_, ledger));

  EXPECT_EQ(_call_records(lpath_, {"old", "waits", "u", "", "7", "nowhere"}),
            (std::vector<CallRecord>{CallRecord::kOutcome, CallRecord::kNoOutcome, CallRecord::kOutcome,
                                     CallRecord::kAbsent, CallRecord::kAbsent, CallRecord::kAbsent}));
  // A ledger that does not exist answers "absent" and is not an error.
  EXPECT_EQ(_call_records(dir_.file("missing.jsonl"), {"old"}), std::vector<CallRecord>{CallRecord::kAbsent});

  const std::string again = tl::call("old", "Read", {}) + tl::result("old") + tl::call("u", "Read", {}) +
                            tl::call("waits", "Bash", {{"command", "make"}});
  EXPECT_EQ(ingest_raw(mem_, again), 0);
  EXPECT_EQ(ingest_raw(mem_, again + tl::result("waits")), 1);  // its outcome, once
  EXPECT_EQ(ingest_raw(mem_, again + tl::result("waits")), 0);
  // One line more than the prepared ledger had: the outcome of "waits".
  EXPECT_EQ(ledger_lines().size(), std::count(ledger.begin(), ledger.end(), '\n') + 1);
}

// The memo another process never saw: lines it appends, and a ledger it
// compacts (a new file in the old one's place), count for this one.
TEST_F(IngestTest, LinesOfAnotherProcessCount) {
  const std::string a = tl::call("a", "Bash", {{"command", "make"}});
  const std::string b = tl::call("b", "Bash", {{"command", "make test"}}) + tl::result("b");
  ASSERT_EQ(ingest_raw(mem_, a), 1);
  // The child adds two lines, a's outcome and b. This process last saw a ledger holding only a
  // without an outcome, so the 0 below depends on reading the new lines.
  ASSERT_EQ(tamberlow::testing::run_child([&] {
              if (ingest_raw(mem_, a + tl::result("a") + b) != 2) throw std::runtime_error("not appended");
            }),
            tamberlow::testing::ChildEnd::kExited);
  EXPECT_EQ(ingest_raw(mem_, a + tl::result("a") + b), 0);
  ASSERT_EQ(ledger_lines().size(), 3u);

  ASSERT_EQ(tamberlow::testing::run_child([&] {
              if (rewrite_ledger(mem_) <= 0) throw std::runtime_error("not compacted");
            }),
            tamberlow::testing::ChildEnd::kExited);
  // Three lines become two, as the two lines of a are joined into one. The outcome must survive
  // that, or the next ingest would add a again beside c.
  ASSERT_EQ(ledger_lines().size(), 2u);
  EXPECT_EQ(ingest_raw(mem_, a + tl::result("a") + b + tl::call("c", "Read", {})), 1);
  EXPECT_EQ(ledger_lines().size(), 3u);
}

// A ledger made again under the same status (inode, size and time stamp
// alike, as a removed file's successor can be) is not taken for the one the
// memo read: a call only the old one held is written.
TEST_F(IngestTest, AnotherLedgerUnderTheSameStatusIsReadAfresh) {
  ASSERT_EQ(ingest_raw(mem_, tl::call("aa", "Read", {})), 1);
  ASSERT_EQ(_parsed_ledger(lpath_).all->size(), 1u);  // in the memo
  struct stat before {};
  ASSERT_EQ(::stat(lpath_.c_str(), &before), 0);
  std::string text = base::read_file(lpath_).value();
  // Both ids have the same length, so the file size does not change.
  text.replace(text.find("\"aa\""), 4, "\"bb\"");
  {
    // Truncating in place keeps the inode, which a rename over the file would not.
    const int fd = ::open(lpath_.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // futimens takes the access time first, then the modification time.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  // The ledger now holds only bb. An answer from the old memo would give 0 here and lose the call.
  EXPECT_EQ(ingest_raw(mem_, tl::call("aa", "Read", {})), 1);
  EXPECT_EQ(ingest_raw(mem_, tl::call("bb", "Read", {})), 0);
  EXPECT_EQ(ledger_lines().size(), 2u);
}

// It holds every command the agent ran: its user's alone, whatever the mask.
TEST_F(IngestTest, NewLedgerIsTheUsersAlone) {
  // Under 022 a file created with the usual 0666 would end up 0644, so 0600 below shows that the
  // mode is chosen explicitly.
  const mode_t old = ::umask(022);
  // The count is kept and asserted only after the mask is restored: the mask belongs to the whole
  // process, and a failed ASSERT returns at once.
  const int n = ingest_raw(mem_, tl::call("t1", "Read", {}));
  ::umask(old);
  ASSERT_EQ(n, 1);
  struct stat st {};
  ASSERT_EQ(::stat(lpath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IngestTest, TornLastLineNeverSwallowsTheNextAppend) {
  ASSERT_TRUE(base::make_dirs(mem_));
  // The second record breaks off without a newline, as after an interrupted write.
  ASSERT_TRUE(base::atomic_write(lpath_, R"({"ev": "command", "tid": "a", "ok": true})" "\n" R"({"ev": "comm)"));
  EXPECT_EQ(ingest_raw(mem_, tl::call("t1", "Read", {})), 1);
  const std::vector<std::string> lines = ledger_lines();
  ASSERT_EQ(lines.size(), 3u);
  // The fragment stays as it was, on a line of its own; the new record starts after it.
  EXPECT_EQ(lines[1], R"({"ev": "comm)");
  EXPECT_EQ(Json::parse(lines[2])["tid"], "t1");
}

TEST_F(IngestTest, ConcurrentAppendsLandWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string tid = fmt::format("t{}-{}", t, i);
        // ingest_raw returns 0 on failure and the count is ignored here, so a lost append shows
        // only in the total of 4 × 20 = 80 lines. Mixed writes would show as lines that are not
        // JSON.
        ingest_raw(mem_, tl::call(tid, "Bash", {{"command", std::string(3000, 'c')}}));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const std::vector<std::string> lines = ledger_lines();
  ASSERT_EQ(lines.size(), 80u);
  for (const std::string& line : lines) EXPECT_TRUE(Json::accept(line));
}

TEST_F(IngestTest, FileInBatchesKeepsOutcomesAcrossBatches) {
  // 801 lines: batches of 400, 400 and 1. The call on line 400 gets its
  // result on line 401, in the next batch.
  std::string text;
  for (int i = 1; i <= 399; ++i) text += R"({"type":"progress","n":1})" "\r\n";
  text += tl::call("x1", "Bash", {{"command", "make"}});
  text += tl::result("x1", true);
  // Reaching 801 lines takes "\r\n" as one line end and a lone "\r" as another: 399 + 1 + 1 + 399
  // + 1.
  for (int i = 402; i <= 800; ++i) text += "\r";
  text += tl::call("x2", "Edit", {{"file_path", root_ + "/a.py"}, {"old_string", "q"}});
  text.pop_back();  // last line without its end
  const std::string path = dir_.write("session.jsonl", text);

  // x1 counts twice, without an outcome from the first batch and with one from the second; x2 is
  // the third.
  EXPECT_EQ(ingest_file(mem_, path), 3);
  const std::vector<std::string> lines = ledger_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("ok": null, "tid": "x1")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("ok": false, "tid": "x1")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("tid": "x2", "path": "./a.py")"), std::string::npos);
  EXPECT_EQ(lines[2].find("symbol"), std::string::npos);

  // The first batch again sees x1 without its result, but the ledger already has the outcome, so
  // no line is added.
  EXPECT_EQ(ingest_file(mem_, path), 0);
  EXPECT_EQ(ingest_file(mem_, dir_.file("missing.jsonl")), 0);
}

}  // namespace
}  // namespace tamberlow::event_journal
