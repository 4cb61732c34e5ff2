// A memory folder replaced after a request reached it, through the router
// in process: the project's memory folder is exchanged for another memory
// folder of the user's right after the request's first walk into it (as a
// branch switch of a memory folder kept in git replaces it). A request that
// only reads answers from the folder it read, as it would have had nothing
// moved, and the uses it records after its reply fail alone, said once in
// the log; a write is refused naming the folder, and neither folder changes.
#include "engine/base/files.h"
#include "engine/base/held_folder.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/recall_daemon/common/pending_traces.h"
#include "engine/hooks/recall_daemon/daemon/router.h"
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/testing/stderr_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace lines = event_journal::test_lines;

// Exchanges the memory folder and the other one at the second walk into
// the memory folder, once.
std::string g_mem, g_other;
int g_walks = 0, g_exchanges = 0;

void exchange_at_second_walk(const std::string& dir) {
  if (dir != g_mem && !dir.starts_with(g_mem + "/")) return;
  if (++g_walks == 2 && ::renameat2(AT_FDCWD, g_mem.c_str(), AT_FDCWD, g_other.c_str(), RENAME_EXCHANGE) == 0) {
    ++g_exchanges;
  }
}

class ReplacedFolderTest : public StoreTest {
 protected:
  // The project's memory folder holds `a`, the other folder `b`, each with
  // a fact of its own and the calls of a turn of its own.
  void SetUp() override {
    StoreTest::SetUp();
    bind_hashing(engine);
    g_mem = mem_dir();
    g_other = root() + "/.tamberlow/memory-b";
    b_ = add("The zorblax cache is kept in /srv/zorblax-b and flushed hourly");
    ingest(lines::call("t1", "Bash", {{"command", "cargo build"}}) + lines::result("t1"));
    ASSERT_EQ(std::rename(g_mem.c_str(), g_other.c_str()), 0);
    a_ = add("The zorblax cache is kept in /var/cache/zorblax-a and flushed nightly");
    ingest(lines::call("t1", "Bash", {{"command", "make"}}) + lines::result("t1") +
           lines::call("t2", "Read", {{"file_path", "README.md"}}) + lines::result("t2"));
  }

  void ingest(const std::string& transcript) {
    ASSERT_EQ(route(engine, in_project({{"op", "ingest_events"}, {"transcript", transcript}})).value("ok", false), true);
  }

  Json in_project(Json req) const {
    req["ws"] = "w1";
    req["root"] = root();
    return req;
  }

  // The reply, or {"error": <what>} for a failure it threw, as the
  // connection handler answers it; the request's traces are written after
  // its reply, as the connection handler writes them.
  Json answer(const Json& req, bool exchange) {
    g_walks = 0;
    g_exchanges = 0;
    if (exchange) base::set_walk_seam_for_testing(exchange_at_second_walk);
    Json reply;
    {
      PendingTraces traces;
      try {
        reply = route(engine, in_project(req));
      } catch (const std::exception& e) {
        reply = Json{{"error", e.what()}};
      }
      base::set_walk_seam_for_testing(nullptr);
      traces.run();
    }
    // Each folder back at its own path.
    if (g_exchanges % 2 != 0) {
      EXPECT_EQ(::renameat2(AT_FDCWD, g_mem.c_str(), AT_FDCWD, g_other.c_str(), RENAME_EXCHANGE), 0);
    }
    return reply;
  }

  // The data files of a memory folder: its caches and lock file aside.
  static std::map<std::string, std::string> data_of(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const char* name : {"memory.jsonl", "core.md", "ledger.jsonl"}) {
      out[name] = base::read_file(dir + "/" + name).value_or("<none>");
    }
    return out;
  }

  std::string a_, b_;
};

TEST_F(ReplacedFolderTest, AReadAnswersFromTheFolderItReadAndOnlyItsTracesFail) {
  const std::vector<Json> reads = {
      {{"op", "retrieve"}, {"query", "Where is the zorblax cache kept?"}},
      {{"op", "deep_recall"}, {"query", "Where is the zorblax cache kept?"}},
      {{"op", "search"}, {"query", "zorblax cache"}},
      {{"op", "list"}},
      {{"op", "all"}},
      {{"op", "get"}, {"id", a_}},
      {{"op", "briefing"}},
      {{"op", "recap"}},
      {{"op", "related"}, {"query", "zorblax cache"}},
      {{"op", "history"}, {"subject", "zorblax cache"}},
      {{"op", "timeline"}},
      {{"op", "file_brief"}, {"file", "README.md"}},
      {{"op", "events"}},
      {{"op", "events"}, {"story", true}},
      {{"op", "file_at"}, {"file", "README.md"}, {"step", 2}},
      {{"op", "stats"}},
      {{"op", "sessions"}},
      {{"op", "rebuild"}},
      {{"op", "ask"}, {"question", "Where is the zorblax cache kept?"}},
  };
  const std::map<std::string, std::string> a = data_of(g_mem), b = data_of(g_other);
  tamberlow::testing::StderrCapture err;
  // The reads that reached the memory folder again after it was replaced;
  // one that reads it in one walk is done before it can be.
  std::set<std::string> replaced_under;
  for (const Json& read : reads) {
    SCOPED_TRACE(read.dump());
    const Json still = answer(read, false);
    const Json moved = answer(read, true);
    if (g_exchanges == 1) replaced_under.insert(read.dump());
    EXPECT_EQ(moved.dump().find("was replaced"), std::string::npos) << moved.dump();
    EXPECT_EQ(moved.dump().find(b_), std::string::npos) << "read from the other folder: " << moved.dump();
    if (still.dump().find(a_) != std::string::npos) {
      EXPECT_NE(moved.dump().find(a_), std::string::npos) << moved.dump();
    } else {
      EXPECT_EQ(moved, still);
    }
  }
  for (const char* op : {"retrieve", "search", "list", "get", "briefing", "stats"}) {
    EXPECT_TRUE(std::any_of(replaced_under.begin(), replaced_under.end(), [&](const std::string& r) {
      return r.find(std::string("\"op\":\"") + op + "\"") != std::string::npos;
    })) << op << " never met its folder replaced";
  }
  // The uses of what a read showed, asked to be written in the folder it
  // read after another took its place, are not written in either.
  EXPECT_EQ(data_of(g_other), b);
  EXPECT_FALSE(base::file_exists(g_other + "/uses.jsonl"));
  const std::string said = g_mem + " was replaced by another folder after a request that only reads had read it";
  const std::string log = err.text();
  const std::size_t at = log.find(said);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(said, at + 1), std::string::npos) << "said more than once: " << log;
  EXPECT_EQ(data_of(g_mem), a);
}

TEST_F(ReplacedFolderTest, AWriteIsRefusedNamingTheFolderAndChangesNeither) {
  const std::vector<Json> writes = {
      {{"op", "remember"}, {"text", "The zorblax cache is warmed at start"}},
      {{"op", "pin"}, {"id", a_}},
      {{"op", "forget"}, {"id", a_}},
      {{"op", "erase"}, {"id", a_}},
      {{"op", "revise"}, {"id", a_}, {"text", "The zorblax cache is kept in /var/cache/zorblax"}},
      {{"op", "edit_core"}, {"text", "The core of the project"}},
      {{"op", "ingest_events"}, {"transcript", lines::call("t9", "Bash", {{"command", "ls"}}) + lines::result("t9")}},
  };
  const std::map<std::string, std::string> a = data_of(g_mem), b = data_of(g_other);
  const std::string refusal = base::replaced_folder_problem(g_mem).what;
  for (const Json& write : writes) {
    SCOPED_TRACE(write.dump());
    const Json reply = answer(write, true);
    EXPECT_EQ(g_exchanges, 1);
    EXPECT_EQ(reply.value("error", ""), refusal) << reply.dump();
    EXPECT_EQ(data_of(g_mem), a);
    EXPECT_EQ(data_of(g_other), b);
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
