// Hard erase in process: which directory it works on, missing side files,
// and what it does beside concurrent writers and a compaction in flight.
#include "engine/base/files.h"
#include "engine/base/held_folder.h"
#include "engine/base/json_text.h"
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <stdio.h>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace ev = entry_vault;

class EraseTest : public StoreTest {
 protected:
  bool erase(const std::string& id) { return static_cast<bool>(engine.erase("w", root(), id)); }
};

TEST_F(EraseTest, AnIdInBothDirectoriesIsErasedFromTheProjectDirectoryOnly) {
  const std::string x = add("in both", Json{{"id", "shared-id-0001"}});
  add("in both", Json{{"id", x}}, user_dir());
  ASSERT_TRUE(ev::append_use(jp(user_dir()), x));
  const std::vector<std::string> user_log = lines(jp(user_dir()));

  EXPECT_TRUE(erase(x));
  EXPECT_TRUE(lines(jp(mem_dir())).empty());
  EXPECT_EQ(lines(jp(user_dir())), user_log);
  EXPECT_EQ(lines(ev::uses_path(jp(user_dir()))).size(), 1u);

  // Now only the user directory holds it.
  EXPECT_TRUE(erase(x));
  EXPECT_TRUE(lines(jp(user_dir())).empty());
  EXPECT_TRUE(lines(ev::uses_path(jp(user_dir()))).empty());
  EXPECT_FALSE(erase(x));
}

TEST_F(EraseTest, MissingSideFilesAreSkipped) {
  const std::string x = add("alone");
  const std::string y = add("stays");
  EXPECT_TRUE(erase(x));
  for (const std::string& path : {ev::uses_path(jp(mem_dir())), ev::assoc_path(mem_dir()), mem_dir() + "/graph.jsonl"}) {
    EXPECT_FALSE(base::file_exists(path)) << path;
  }
  ASSERT_EQ(lines(jp(mem_dir())).size(), 1u);
  EXPECT_EQ(base::parse_json(lines(jp(mem_dir()))[0])->at("id"), y);
  // A log left without lines is empty, not a lone line feed.
  EXPECT_TRUE(erase(y));
  EXPECT_EQ(base::read_file(jp(mem_dir())), "");
}

// Two memory folders of the user's, the project's and one moved aside
// beside it, exchanged before every walk into the project's (as a co-user
// of a shared checkout can exchange them): an erase works in one folder.
// Once it answers ok, no copy of the entry is left in either, and the other
// folder's entry is as it was.
// An erase walks on helper threads too, so the seam counts atomically.
std::string g_state, g_aside;
int g_every = 1;
std::atomic<int> g_walks{0}, g_exchanges{0};

// Exchanges the two folders at every g_every-th walk into the project's.
void exchange_at_walks(const std::string& dir) {
  if (dir.starts_with(g_state) && ++g_walks % g_every == 0 &&
      ::renameat2(AT_FDCWD, g_state.c_str(), AT_FDCWD, g_aside.c_str(), RENAME_EXCHANGE) == 0) {
    ++g_exchanges;
  }
}

TEST_F(EraseTest, AnEraseWorksInOneFolderWhateverItsPathLeadsToMeanwhile) {
  g_state = root() + "/.tamberlow";
  g_aside = root() + "/.tm-A";
  const std::string x = add("erased in its own folder");
  ASSERT_TRUE(ev::write_view(mem_dir()));
  ASSERT_EQ(::rename(g_state.c_str(), g_aside.c_str()), 0);
  const std::string y = add("kept in the other folder");
  ASSERT_TRUE(ev::write_view(mem_dir()));
  const auto files = [&](const std::string& state) {
    return std::vector<std::string>{base::read_file(state + "/memory/memory.jsonl").value_or(""),
                                    base::read_file(state + "/memory/memory.md").value_or("")};
  };
  const auto holding = [&](const std::string& id) {
    for (const std::string& state : {g_state, g_aside}) {
      if (base::read_file(state + "/memory/memory.jsonl").value_or("").find(id) != std::string::npos) return state;
    }
    return std::string();
  };
  const std::vector<std::string> with_y = files(holding(y));

  // Whichever folder the erase finds at each step, it answers ok only once
  // it erased the entry where it lives. Asked again with the folders
  // exchanged at every walk, then every second one, and so on, one erase
  // meets its entry's folder when it takes it: its answer is ok, though the
  // folders were exchanged while it ran.
  bool erased = false;
  for (g_every = 1; g_every < 40 && !erased; ++g_every) {
    g_walks = 0;
    g_exchanges = 0;
    base::set_walk_seam_for_testing(exchange_at_walks);
    erased = erase(x);
    base::set_walk_seam_for_testing(nullptr);
    EXPECT_FALSE(holding(x).empty() && !erased) << "an erase answered no while its entry went";
  }
  ASSERT_TRUE(erased);
  EXPECT_GT(g_exchanges.load(), 0);
  for (const std::string& state : {g_state, g_aside}) {
    for (const std::string& text : files(state)) {
      EXPECT_EQ(text.find(x), std::string::npos) << state;
      EXPECT_EQ(text.find("erased in its own folder"), std::string::npos) << state;
    }
  }
  EXPECT_EQ(files(holding(y)), with_y);
}

// Ingestion holds the directory's write lock from its load of the log to its
// last append; an erase waits for it, so it never works between the two.
TEST_F(EraseTest, AnEraseWaitsForTheDirectoryWriteLock) {
  const std::string x = add("held");
  const std::vector<std::string> before = lines(jp(mem_dir()));
  std::atomic<bool> erased{false};
  std::thread eraser;
  {
    ev::DirWriteLock hold(mem_dir());
    eraser = std::thread([&] { erased = erase(x); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(erased.load());
    EXPECT_EQ(lines(jp(mem_dir())), before);
  }
  eraser.join();
  EXPECT_TRUE(erased.load());
  EXPECT_TRUE(lines(jp(mem_dir())).empty());
}

TEST_F(EraseTest, ConcurrentAppendsSurviveErases) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  constexpr int kErased = 16;
  const std::string jpath = jp(mem_dir());
  std::vector<std::string> doomed;
  for (int i = 0; i < kErased; ++i) {
    doomed.push_back(add("doomed " + std::to_string(i)));
    ASSERT_TRUE(ev::append_use(jpath, doomed.back()));
    ASSERT_TRUE(ev::append_assoc(ev::assoc_path(mem_dir()), {doomed.back(), "keep-a", "keep-b"}));
  }

  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = "kept-" + std::to_string(t) + "-" + std::to_string(i);
        Json e = ev::new_entry("written meanwhile", "semantic");
        e["id"] = id;
        EXPECT_TRUE(ev::append_entry(jpath, e));
        EXPECT_TRUE(ev::append_use(jpath, id));
        EXPECT_TRUE(ev::append_assoc(ev::assoc_path(mem_dir()), {id, "keep-a"}));
      }
    });
  }
  std::thread eraser([&] {
    go = true;
    for (const std::string& id : doomed) EXPECT_TRUE(erase(id));
  });
  for (std::thread& w : writers) w.join();
  eraser.join();

  std::set<std::string> entries, uses, co;
  for (const std::string& l : lines(jpath)) entries.insert(base::parse_json(l)->at("id").get<std::string>());
  for (const std::string& l : lines(ev::uses_path(jpath))) uses.insert(base::parse_json(l)->at("use").get<std::string>());
  for (const std::string& l : lines(ev::assoc_path(mem_dir()))) co.insert(base::parse_json(l)->at("co")[0].get<std::string>());
  std::set<std::string> expect;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) expect.insert("kept-" + std::to_string(t) + "-" + std::to_string(i));
  }
  EXPECT_EQ(entries, expect);
  EXPECT_EQ(uses, expect);
  std::set<std::string> co_expect = expect;
  co_expect.insert("keep-a");  // what is left of the doomed rows: ["keep-a", "keep-b"]
  EXPECT_EQ(co, co_expect);
  EXPECT_EQ(lines(ev::assoc_path(mem_dir())).size(), expect.size() + kErased);
}

TEST_F(EraseTest, ACompactionThatReadTheLogBeforeAnEraseIsRefused) {
  const std::string x = add("erased while a compaction was in flight");
  add("kept");
  const ev::FileIdent measured = ev::_file_ident(jp(mem_dir()));
  std::vector<Json> records;
  for (const ev::Record& r : ev::current_entries(ev::load_entries(jp(mem_dir())))) records.push_back(*r);

  ASSERT_TRUE(erase(x));
  for (int i = 0; i < 4; ++i) add("appended after the erase " + std::to_string(i));
  ASSERT_GT(ev::_file_ident(jp(mem_dir())).log_size, measured.log_size);
  const std::vector<std::string> before = lines(jp(mem_dir()));

  EXPECT_FALSE(ev::rewrite_log(jp(mem_dir()), records, measured));
  EXPECT_EQ(lines(jp(mem_dir())), before);
  for (const std::string& l : before) EXPECT_EQ(l.find(x), std::string::npos);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
