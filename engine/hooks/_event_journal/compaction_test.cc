#include "engine/hooks/_event_journal/compaction.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_event_journal/ingest.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/base/path_locks.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/testing/fault_injection.h"
#include "engine/testing/testing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <future>
#include <thread>

namespace tamberlow::event_journal {
namespace {

using base::Json;

// A command event whose "at" may be left out (null) or be of any type.
Json raw_event(const std::string& tid, const Json& at, const Json& ok) {
  Json e = {{"ev", "command"}};
  if (!at.is_null()) e["at"] = at;
  e["tool"] = "Bash";
  e["ok"] = ok;
  e["tid"] = tid;
  return e;
}

class CompactionTest : public ::testing::Test {
 protected:
  void SetUp() override { _clear_ledger_memo(); }
  void TearDown() override { _clear_ledger_memo(); }

  std::string read() { return base::read_file(lpath_).value_or("<missing>"); }
  void append(const std::string& text) {
    const int fd = ::open(lpath_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  testing::TempDir dir_;
  std::string lpath_ = dir_.file("ledger.jsonl");
  std::string tmp_ = lpath_ + ".tmp";
};

TEST_F(CompactionTest, OneLinePerToolCallInTimeOrder) {
  const std::string before = line(raw_event("a", "2025-01-01T10:00:00", nullptr)) + "not json\n" +
                             line(raw_event("b", "2025-01-01T09:00:00", true)) +
                             line(raw_event("a", "2025-01-01T10:00:00", true)) + line(raw_event("c", nullptr, false));
  dir_.write("ledger.jsonl", before);
  const std::string after =
      "{\"ev\": \"command\", \"tool\": \"Bash\", \"ok\": false, \"tid\": \"c\"}\n"
      "{\"ev\": \"command\", \"at\": \"2025-01-01T09:00:00\", \"tool\": \"Bash\", \"ok\": true, \"tid\": \"b\"}\n"
      "{\"ev\": \"command\", \"at\": \"2025-01-01T10:00:00\", \"tool\": \"Bash\", \"ok\": true, \"tid\": \"a\"}\n";
  EXPECT_EQ(rewrite_ledger(dir_.path()), static_cast<long long>(before.size() - after.size()));
  EXPECT_EQ(read(), after);
  EXPECT_FALSE(base::file_exists(tmp_));

  // Compact already: nothing to save, the file is not touched.
  struct stat st0 {}, st1 {};
  ::stat(lpath_.c_str(), &st0);
  EXPECT_EQ(rewrite_ledger(dir_.path()), 0);
  ::stat(lpath_.c_str(), &st1);
  EXPECT_EQ(st0.st_ino, st1.st_ino);
  EXPECT_EQ(read(), after);
}

// A compacted ledger numbers as it did before, and a call older than all of
// it appended afterwards still gets its own step: no place was frozen into a
// line. A step a line held already stays.
TEST_F(CompactionTest, StepsAreNotFrozenByACompaction) {
  Json kept = raw_event("k", "2025-01-01T12:00:00", true);
  kept["step"] = 40;
  dir_.write("ledger.jsonl", line(raw_event("b", "2025-01-01T11:00:00", nullptr)) +
                                 line(raw_event("a", "2025-01-01T10:00:00", true)) +
                                 line(raw_event("b", "2025-01-01T11:00:00", true)) + line(kept));
  auto steps = [&] {
    std::vector<std::pair<std::string, long long>> out;
    for (const LedgerRecord* e : *_parsed_ledger(lpath_).all) {
      out.emplace_back(e->at("tid").get<std::string>(), e->at("step").get<long long>());
    }
    return out;
  };
  using Steps = std::vector<std::pair<std::string, long long>>;
  EXPECT_EQ(steps(), (Steps{{"a", 0}, {"b", 1}, {"k", 40}}));
  EXPECT_GT(rewrite_ledger(dir_.path()), 0);
  EXPECT_EQ(steps(), (Steps{{"a", 0}, {"b", 1}, {"k", 40}}));
  EXPECT_EQ(read().find("\"step\": 0"), std::string::npos) << read();
  append(line(raw_event("early", "2025-01-01T09:00:00", true)));
  EXPECT_EQ(steps(), (Steps{{"early", 0}, {"a", 1}, {"b", 2}, {"k", 40}}));
}

TEST_F(CompactionTest, NothingToRewrite) {
  EXPECT_EQ(rewrite_ledger(dir_.path()), 0);
  EXPECT_FALSE(base::file_exists(lpath_));

  dir_.write("ledger.jsonl", "garbage\n[1]\n{\"tid\": \"\"}\n");
  EXPECT_EQ(rewrite_ledger(dir_.path()), 0);
  EXPECT_EQ(read(), "garbage\n[1]\n{\"tid\": \"\"}\n");
  EXPECT_FALSE(base::file_exists(tmp_));
}

TEST_F(CompactionTest, LeftoverTemporaryFileIsReused) {
  dir_.write("ledger.jsonl.tmp", std::string(10000, 'z'));
  dir_.write("ledger.jsonl", line(raw_event("a", "x", nullptr)) + line(raw_event("a", "x", true)));
  EXPECT_GT(rewrite_ledger(dir_.path()), 0);
  EXPECT_EQ(read(), "{\"ev\": \"command\", \"at\": \"x\", \"tool\": \"Bash\", \"ok\": true, \"tid\": \"a\"}\n");
  EXPECT_FALSE(base::file_exists(tmp_));
}

// An append that comes while a rewrite runs waits for it and lands in the
// new ledger.
TEST_F(CompactionTest, AppendDuringTheRewriteIsKept) {
  dir_.write("ledger.jsonl", line(raw_event("a", "x", nullptr)) + line(raw_event("a", "x", true)));
  std::future<long long> result;
  {
    base::PathLock held(lpath_);
    result = std::async(std::launch::async, [&] { return rewrite_ledger(dir_.path()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    append(line(raw_event("b", "y", true)));
  }
  EXPECT_GT(result.get(), 0);
  _clear_ledger_memo();
  const ParsedLedger p = _parsed_ledger(lpath_);
  ASSERT_EQ(p.all->size(), 2u);
  EXPECT_EQ(p.all->at(1)->at("tid"), "b");
}

// Compactions of one ledger running at once, with an appender beside them:
// the ledger is never seen empty, and every call appended is there at the end.
TEST_F(CompactionTest, ConcurrentCompactionsAndAppendsLoseNothing) {
  namespace tl = test_lines;
  constexpr int kCalls = 60;
  ASSERT_EQ(ingest_raw(dir_.path(), tl::call("t0", "Bash", {{"command", "ls"}})), 1);
  std::atomic<bool> done{false};
  std::atomic<int> seen_empty{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      while (!done.load()) rewrite_ledger(dir_.path());
    });
  }
  threads.emplace_back([&] {
    while (!done.load()) {
      if (base::file_size(lpath_).value_or(0) == 0) ++seen_empty;
    }
  });
  for (int i = 1; i < kCalls; ++i) {
    const std::string tid = fmt::format("t{}", i);
    // Each call twice (started, then with its outcome) so compaction has lines to drop.
    ingest_raw(dir_.path(), tl::call(tid, "Bash", {{"command", "ls"}}));
    ingest_raw(dir_.path(), tl::call(tid, "Bash", {{"command", "ls"}}) + tl::result(tid));
  }
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen_empty.load(), 0);
  _clear_ledger_memo();
  std::set<std::string> tids;
  for (const LedgerRecord* e : *_parsed_ledger(lpath_).all) tids.insert(e->at("tid").get<std::string>());
  EXPECT_EQ(tids.size(), static_cast<std::size_t>(kCalls));
}

// A compaction killed at any instant leaves the whole ledger and no
// temporary file once the next compaction has run.
TEST_F(CompactionTest, KilledCompactionsLeaveTheWholeLedger) {
  std::string text;
  for (int i = 0; i < 400; ++i) {
    text += line(raw_event(fmt::format("t{}", i), "x", nullptr)) + line(raw_event(fmt::format("t{}", i), "x", true));
  }
  tamberlow::testing::KillDelays delays(7, std::chrono::microseconds(1500));
  for (int round = 0; round < 30; ++round) {
    dir_.write("ledger.jsonl", text);
    tamberlow::testing::run_child_killed_after([&] { rewrite_ledger(dir_.path()); }, delays.next());
    _clear_ledger_memo();
    ASSERT_EQ(_parsed_ledger(lpath_).all->size(), 400u) << "round " << round;
  }
  rewrite_ledger(dir_.path());
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

// A line that was still being written when the ledger was last read is
// written back once complete, not dropped.
TEST_F(CompactionTest, LineCompletedAfterAReadIsKept) {
  const std::string last = line(raw_event("c", "z", true));
  dir_.write("ledger.jsonl", line(raw_event("a", "x", nullptr)) + line(raw_event("a", "x", true)) + line(raw_event("b", "y", true)) +
                                 last.substr(0, 30));
  EXPECT_EQ(_parsed_ledger(lpath_).all->size(), 2u);
  append(last.substr(30));
  EXPECT_GT(rewrite_ledger(dir_.path()), 0);
  _clear_ledger_memo();
  const ParsedLedger p = _parsed_ledger(lpath_);
  ASSERT_EQ(p.all->size(), 3u);
  EXPECT_EQ(p.all->at(2)->at("tid"), "c");
}

}  // namespace
}  // namespace tamberlow::event_journal
