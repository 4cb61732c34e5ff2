#include "engine/hooks/_event_journal/ingest.h"

#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/_event_journal/journal_test_support.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <thread>

namespace tamberlow::event_journal {
namespace {

using base::Json;
namespace tl = test_lines;

class IngestTest : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    root_ = tmp_ + "/proj";
    mem_ = root_ + "/.tamberlow/mem/project";
    lpath_ = ledger_path(mem_);
  }
  std::vector<std::string> ledger_lines() const {
    std::vector<std::string> lines = base::split_lf(base::read_file(lpath_).value_or(""));
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  std::string root_, mem_, lpath_;
};

TEST_F(IngestTest, AppendsExactLinesOnceAndCreatesTheDirectory) {
  const std::string text = tl::call("t1", "Bash", {{"command", "pytest tests/test_a.py"}}) + tl::result("t1", true) +
                           tl::call("t2", "Edit", {{"file_path", root_ + "/src/a.py"}, {"old_string", "a"},
                                                   {"new_string", "é"}});
  EXPECT_EQ(ingest_raw(mem_, text), 2);
  const std::vector<std::string> lines = ledger_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"ev": "test_run", "at": "2025-06-01T10:20:30", "tool": "Bash", "ok": false, "tid": "t1", )"
            R"("cmd": "pytest tests/test_a.py"})");
  EXPECT_EQ(lines[1],
            R"({"ev": "file_edit", "at": "2025-06-01T10:20:30", "tool": "Edit", "ok": null, "tid": "t2", )"
            R"("path": "./src/a.py", "old": "a", "new": "é"})");

  EXPECT_EQ(ingest_raw(mem_, text), 0);  // nothing new
  EXPECT_EQ(ledger_lines().size(), 2u);
}

TEST_F(IngestTest, NothingToAppendTouchesNothing) {
  EXPECT_EQ(ingest_raw(mem_, R"({"type":"user","message":{"content":"hello"}})"), 0);
  EXPECT_FALSE(base::file_exists(root_));
}

TEST_F(IngestTest, OutcomeThatArrivesInALaterTurn) {
  const std::string use = tl::call("t1", "Bash", {{"command", "make"}});
  EXPECT_EQ(ingest_raw(mem_, use), 1);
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

TEST_F(IngestTest, GivenKnownMapIsConsultedAndUpdated) {
  KnownTids known = {{"t1", true}};
  const std::string text = tl::call("t1", "Read", {}) + tl::call("t2", "Read", {}) + tl::call("t2", "Read", {});
  EXPECT_EQ(ingest_raw(mem_, text, false, &known), 1);  // the second t2 is judged against the first
  EXPECT_EQ(known.size(), 2u);
  EXPECT_TRUE(known.at("t2").is_null());
}

TEST_F(IngestTest, KnownTidsReadOnlyTheTail) {
  ASSERT_TRUE(base::make_dirs(mem_));
  std::string ledger;
  ledger += R"({"ev": "command", "tid": "old", "ok": true})" "\n";
  const std::string filler = R"({"ev": "command", "tid": "fill", "cmd": ")" + std::string(1000, 'x') + "\"}\n";
  while (ledger.size() < LEDGER_TAIL_CAP + 5000) ledger += filler;
  ledger += "not json\n[1, 2]\n{\"tid\": \"\", \"ok\": true}\n{\"tid\": 7}\n";
  ledger += "{\"ev\": \"command\", \"tid\": \"u\", \"ok\": false, \"cmd\": \"a\u2028b\u2029c\u0085\"}\n";
  ledger += "{\"ev\": \"command\", \"tid\": \"n\"}\n";
  ASSERT_TRUE(base::atomic_write(lpath_, ledger));
  ASSERT_NE((ledger.size() - LEDGER_TAIL_CAP) % filler.size(), 0u);  // the tail starts inside a line

  const KnownTids known = _known_tids(lpath_);
  EXPECT_FALSE(known.contains("old"));
  EXPECT_FALSE(known.contains(""));
  EXPECT_EQ(known.at("u"), false);
  EXPECT_TRUE(known.at("n").is_null());
  EXPECT_EQ(known.size(), 3u);  // fill, u, n
  EXPECT_TRUE(_known_tids(dir_.file("missing.jsonl")).empty());

  // A call whose lines lie before the tail counts as new again.
  EXPECT_EQ(ingest_raw(mem_, tl::call("old", "Read", {}) + tl::call("u", "Read", {})), 1);
}

TEST_F(IngestTest, NewLedgerModeFollowsTheMask) {
  const mode_t old = ::umask(027);
  const int n = ingest_raw(mem_, tl::call("t1", "Read", {}));
  ::umask(old);
  ASSERT_EQ(n, 1);
  struct stat st {};
  ASSERT_EQ(::stat(lpath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(IngestTest, TornLastLineNeverSwallowsTheNextAppend) {
  ASSERT_TRUE(base::make_dirs(mem_));
  ASSERT_TRUE(base::atomic_write(lpath_, R"({"ev": "command", "tid": "a", "ok": true})" "\n" R"({"ev": "comm)"));
  EXPECT_EQ(ingest_raw(mem_, tl::call("t1", "Read", {})), 1);
  const std::vector<std::string> lines = ledger_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"ev": "comm)");
  EXPECT_EQ(Json::parse(lines[2])["tid"], "t1");
}

TEST_F(IngestTest, ConcurrentAppendsLandWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string tid = "t" + std::to_string(t) + "-" + std::to_string(i);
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
  for (int i = 402; i <= 800; ++i) text += "\r";
  text += tl::call("x2", "Edit", {{"file_path", root_ + "/a.py"}, {"old_string", "q"}});
  text.pop_back();  // last line without its end
  const std::string path = dir_.write("session.jsonl", text);

  EXPECT_EQ(ingest_file(mem_, path), 3);
  const std::vector<std::string> lines = ledger_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("ok": null, "tid": "x1")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("ok": false, "tid": "x1")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("tid": "x2", "path": "./a.py")"), std::string::npos);
  EXPECT_EQ(lines[2].find("symbol"), std::string::npos);

  EXPECT_EQ(ingest_file(mem_, path), 0);
  EXPECT_EQ(ingest_file(mem_, dir_.file("missing.jsonl")), 0);
}

}  // namespace
}  // namespace tamberlow::event_journal
