// Damaged files of a memory folder through a real daemon child: a line of
// hundreds of megabytes in the entries log, the core block, the event
// ledger, the caches of vectors or the sessions ledger, a marker file of
// hundreds of megabytes. Every op still serves the rest of the file, the
// daemon says once in its log what it passed over, a cache it cannot read
// is made anew, and its peak memory stays far below the size of the
// damage. A hole (the zeros a crash or a truncate leaves) stays a hole
// through every rewrite an erase makes.
#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/hooks/_embedding_cache/embedding_cache.h"
#include "engine/hooks/recall_daemon/consolidation/consolidation.h"
#include "engine/hooks/recall_daemon/consolidation/merge_compared.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/corpus/use_logs.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_event_catalog/event_catalog.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace store = entry_vault;

// The length of each damaged line: zeros that take no room on disk. Under
// ThreadSanitizer the shadow of the bounded part the daemon holds costs
// several times that part, so the damage is made larger for "far below the
// damage" to say the same.
#if defined(__SANITIZE_THREAD__)
constexpr off_t kDamage = off_t{1} << 30;
#else
constexpr off_t kDamage = off_t{256} << 20;
#endif

// Makes the file kDamage bytes longer, without a "\n".
void damage(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  ASSERT_EQ(::truncate(path.c_str(), st.st_size + kDamage), 0) << path;
}

// The file's size, and the bytes it takes on disk (a hole takes none).
std::pair<long long, long long> sizes(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {static_cast<long long>(st.st_size), static_cast<long long>(st.st_blocks) * 512};
}

// The lines of a small file.
std::size_t lines_in(const std::string& path) {
  EXPECT_LT(sizes(path).first, 1 << 20) << path;
  const std::string text = base::read_file(path).value_or("");
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The daemon's peak resident memory, in bytes.
long long peak_bytes(pid_t pid) {
  const std::string status = base::read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
  const std::size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stoll(status.substr(at + 6)) * 1024;
}

// Makes the daemon's resident memory now its peak, and returns it: what a
// case adds is measured from there, whatever a sanitizer's shadow or an
// earlier case left resident.
long long restart_peak(pid_t pid) {
  const std::string clear_refs = fmt::format("/proc/{}/clear_refs", pid);
  const int fd = ::open(clear_refs.c_str(), O_WRONLY | O_CLOEXEC);
  const bool reset = fd >= 0 && ::write(fd, "5", 1) == 1;
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(reset) << clear_refs << ": " << std::strerror(errno);
  return peak_bytes(pid);
}

class DamagedFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string& url = standin_models::server_url();
    // A sanitized daemon keeps what it frees for a while (256 MB by
    // default) to catch a late use of it: kept little, its peak memory is
    // what the daemon itself holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string quarantine = (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) +
                                   "quarantine_size_mb=16";
    // The retrieval's events found by their vectors too.
    daemon_ = new DaemonChild(real_daemon({{"TAMBERLOW_EMBED_URL", url},
                                           {"TAMBERLOW_RERANK_URL", url},
                                           {"TAMBERLOW_EVENT_RECALL", "1"},
                                           {"ASAN_OPTIONS", quarantine}}));
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->err();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void TearDown() override { EXPECT_EQ(daemon_->err().find("Sanitizer"), std::string::npos) << daemon_->err(); }

  Json call(Json req) const {
    req["root"] = project_->path();
    req["ws"] = "w1";
    return daemon_->call(req, 120.0);
  }
  std::string remember(const std::string& text) const {
    const Json r = call({{"op", "remember"}, {"text", text}});
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    return r.value("id", "");
  }
  // Once the embed server is found.
  Json retrieve(Json req = Json::object()) const {
    req["op"] = "retrieve";
    req["query"] = "which package manager and test runner";
    req["root"] = project_->path();
    req["ws"] = "w1";
    return call_until(*daemon_, req, [](const Json& r) { return !r.contains("unavailable"); });
  }
  std::string project_file(std::string_view name) const {
    return store::project_memory_dir(project_->path()) + "/" + std::string(name);
  }
  // The block a retrieval shows, holding every one of `ids`.
  void shows(const std::vector<std::string>& ids) const {
    const std::string block = retrieve().value("block", "");
    for (const std::string& id : ids) EXPECT_NE(block.find("[m:" + id + "]"), std::string::npos) << id << "\n" << block;
  }
  void consolidate() const {
    const Json passed = call({{"op", "consolidate"}});
    EXPECT_EQ(passed.value("ok", false), true) << passed.dump();
  }

  static DaemonChild* daemon_;
  std::unique_ptr<tamberlow::testing::TempDir> project_;
};

DaemonChild* DamagedFiles::daemon_ = nullptr;

// Each case damages one file and runs the ops that read it. The daemon
// must say what it passed over exactly once, whatever each op read again.
TEST_F(DamagedFiles, ALineTooLongForAnyRecordIsPassedOverInBoundedMemory) {
  struct Case {
    std::string name;
    // Damages a file: its path, and the log line that names it.
    std::function<std::pair<std::string, std::string>()> damage_file;
    std::function<void()> ops;
  };
  std::string pnpm, ctest;
  const std::vector<Case> cases = {
      {"entries log",
       [&] {
         pnpm = remember("Packages are managed with pnpm workspaces");
         ctest = remember("Tests run through ctest in build/test");
         const std::string log = project_file("memory.jsonl");
         damage(log);
         return std::pair{log, log + " is damaged: the line from byte "};
       },
       [&] {
         const std::string make = remember("Lint targets run through make lint");
         std::vector<std::string> want = {pnpm, ctest, make};
         std::sort(want.begin(), want.end());
         const auto listed = [&] {
           const Json r = call({{"op", "list"}});
           std::vector<std::string> ids;
           for (const Json& e : r.value("entries", Json::array())) ids.push_back(e.value("id", ""));
           std::sort(ids.begin(), ids.end());
           return ids;
         };
         EXPECT_EQ(listed(), want);
         const std::string block = retrieve().value("block", "");
         EXPECT_NE(block.find("[m:" + pnpm + "]"), std::string::npos) << block;
         // The compaction writes the records, and what is no record goes.
         const Json passed = call({{"op", "consolidate"}});
         EXPECT_EQ(passed.value("ok", false), true) << passed.dump();
         EXPECT_EQ(listed(), want);
         struct stat st {};
         ASSERT_EQ(::stat(project_file("memory.jsonl").c_str(), &st), 0);
         EXPECT_LT(st.st_size, 1 << 20);
       }},
      {"core block",
       [&] {
         pnpm = remember("Packages are managed with pnpm workspaces");
         // Words up to past the read bound, then the damage.
         std::string words;
         while (words.size() <= static_cast<std::size_t>(store::CORE_READ_MAX)) words += "core rule line\n";
         const std::string core = project_file("core.md");
         EXPECT_TRUE(base::atomic_write(core, words));
         damage(core);
         return std::pair{core, fmt::format("{} is {} bytes, more than any core block shows: only its first ", core,
                                            words.size() + kDamage)};
       },
       [&] {
         // A budget that takes all of it: the block shows what was read and
         // says it was cut, never a part as the whole.
         const std::string block = retrieve({{"budget", 100000000}}).value("block", "");
         EXPECT_NE(block.find("core rule line\n" + std::string(store::CORE_CUT_MARKER)), std::string::npos)
             << block.substr(0, 200);
         EXPECT_LT(block.size(), static_cast<std::size_t>(store::CORE_READ_MAX) + 4096);
         EXPECT_NE(block.find("[m:" + pnpm + "]"), std::string::npos) << block.substr(block.size() - 300);
       }},
      {"relation graph",
       [&] {
         pnpm = remember("Packages are managed with pnpm workspaces");
         const std::string graph = project_file("graph.jsonl");
         EXPECT_TRUE(base::atomic_write(
             graph, fmt::format(R"({{"src": "pnpm", "rel": "manages", "dst": "workspaces", "fact_id": "{}"}})"
                                "\n",
                                pnpm)));
         damage(graph);
         return std::pair{graph, graph + " is damaged: the line from byte "};
       },
       [&] {
         const std::string block = retrieve().value("block", "");
         EXPECT_NE(block.find("[m:" + pnpm + "]"), std::string::npos) << block;
       }},
      {"injected ring",
       [&] {
         pnpm = remember("Packages are managed with pnpm workspaces");
         (void)retrieve();  // records what it showed
         const std::string ring = project_file(INJECTED_RING_FILE);
         damage(ring);
         return std::pair{ring, ring + " is damaged: the line from byte "};
       },
       [&] {
         const std::string block = retrieve().value("block", "");
         EXPECT_NE(block.find("[m:" + pnpm + "]"), std::string::npos) << block;
         // Written again with the records it holds, the damage left out.
         struct stat st {};
         ASSERT_EQ(::stat(project_file(INJECTED_RING_FILE).c_str(), &st), 0);
         EXPECT_LT(st.st_size, 1 << 20);
       }},
      {"event ledger",
       [&] {
         const std::string dir = store::scope_dir(project_->path(), "w1", "channel");
         EXPECT_TRUE(base::make_dirs(dir));
         const std::string ledger = dir + "/ledger.jsonl";
         EXPECT_TRUE(base::atomic_write(ledger, R"({"ev": "test_run", "tool": "Bash", "at": "2024-05-02T14:03:00", )"
                                                R"("tid": "t1", "cmd": "pytest tests/a.py", "ok": true})"
                                                "\n"));
         damage(ledger);
         return std::pair{ledger, ledger + " is damaged: the line from byte "};
       },
       [&] {
         const auto tids = [&] {
           std::vector<std::string> out;
           for (const Json& e : call({{"op", "events"}}).value("events", Json::array())) out.push_back(e.value("tid", ""));
           return out;
         };
         EXPECT_EQ(tids(), std::vector<std::string>{"t1"});
         const Json passed = call({{"op", "consolidate"}});
         EXPECT_EQ(passed.value("ok", false), true) << passed.dump();
         EXPECT_EQ(tids(), std::vector<std::string>{"t1"});
       }},
      {"event vectors",
       [&] {
         pnpm = remember("Packages are managed with pnpm workspaces");
         std::string events;
         for (int i = 1; i <= 3; ++i) {
           events += fmt::format(R"({{"ev": "test_run", "tool": "Bash", "at": "2024-05-02T14:0{0}:00", "tid": "t{0}", )"
                                 R"("cmd": "pytest tests/t{0}.py", "ok": true}})"
                                 "\n",
                                 i);
         }
         EXPECT_TRUE(base::atomic_write(project_file("ledger.jsonl"), events));
         shows({pnpm});  // the events embedded
         const std::string vectors = project_file(event_catalog::EVENT_VECTORS_FILE);
         EXPECT_EQ(lines_in(vectors), 3u);
         damage(vectors);
         return std::pair{vectors, vectors + " is damaged: the line from byte "};
       },
       [&] {
         shows({pnpm});
         // Written anew with every vector around the damage.
         EXPECT_EQ(lines_in(project_file(event_catalog::EVENT_VECTORS_FILE)), 3u);
       }},
      {"embedding ids",
       [&] {
         pnpm = remember("Packages are managed with pnpm workspaces");
         ctest = remember("Tests run through ctest in build/test");
         shows({pnpm, ctest});  // both embedded
         const std::string ids = project_file(embedding_cache::EMBED_IDS_FILE);
         EXPECT_EQ(lines_in(ids), 2u);
         damage(ids);
         return std::pair{ids, ids + " is damaged: from byte "};
       },
       [&] {
         shows({pnpm, ctest});
         // Cut back to the ids with rows.
         EXPECT_EQ(lines_in(project_file(embedding_cache::EMBED_IDS_FILE)), 2u);
       }},
      {"embedding meta",
       [&] {
         pnpm = remember("Packages are managed with pnpm workspaces");
         shows({pnpm});
         const std::string meta = project_file(embedding_cache::EMBED_META_FILE);
         damage(meta);
         return std::pair{meta, meta + " is damaged: it runs past byte "};
       },
       [&] {
         // A vector to store makes the cache read the width it lost: it
         // starts over, and the next retrieval stores every vector anew.
         ctest = remember("Tests run through ctest in build/test");
         shows({pnpm, ctest});
         shows({pnpm, ctest});
         EXPECT_LT(sizes(project_file(embedding_cache::EMBED_META_FILE)).first, 4096);
         EXPECT_EQ(lines_in(project_file(embedding_cache::EMBED_IDS_FILE)), 2u);
       }},
      {"entries the merge step compared",
       [&] {
         pnpm = remember("Packages are managed with pnpm workspaces");
         consolidate();
         const std::string compared = project_file(MERGE_COMPARED_FILE);
         damage(compared);
         return std::pair{compared, compared + " is damaged: it runs past byte "};
       },
       [&] {
         ctest = remember("Tests run through ctest in build/test");
         consolidate();
         consolidate();
         shows({pnpm, ctest});
         EXPECT_LT(sizes(project_file(MERGE_COMPARED_FILE)).first, 4096);
       }},
      {"sessions ledger",
       [&] {
         pnpm = remember("Packages are managed with pnpm workspaces");
         const std::string ledger = project_file(history_sweep::SESSIONS_LEDGER_FILE);
         EXPECT_TRUE(base::atomic_write(
             ledger, R"({"session": "s1", "path": "/nowhere/s1.jsonl", "covered_bytes": 10, "total_bytes": 10})"
                     "\n"));
         damage(ledger);
         return std::pair{ledger, ledger + " is damaged: the line from byte "};
       },
       [&] {
         for (int i = 0; i < 2; ++i) {
           const Json r = call({{"op", "sessions"}});
           EXPECT_EQ(r.value("sessions", Json::object()).value("s1", Json::object()).value("covered_bytes", -1), 10)
               << r.dump();
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    project_ = std::make_unique<tamberlow::testing::TempDir>();
    const long long before = restart_peak(daemon_->pid());
    const auto [path, said] = c.damage_file();
    c.ops();
    EXPECT_TRUE(daemon_->wait_err(said, 60.0)) << daemon_->err();
    const std::string err = daemon_->err();
    EXPECT_EQ(err.find(said), err.rfind(path + " is ")) << err;
    const long long peak = peak_bytes(daemon_->pid());
    EXPECT_GT(before, 0);
    EXPECT_LT(peak - before, kDamage / 2) << "peak " << peak << ", resident before " << before;
  }
}

// An erase rewrites the uses, the co-use rows and the relation graph, each
// of which a crash can leave with a hole: the hole stays a hole (the file
// takes no more room on disk) through every erase, and the lines after it
// are edited as the others are.
TEST_F(DamagedFiles, AHoleStaysAHoleThroughEveryErase) {
  project_ = std::make_unique<tamberlow::testing::TempDir>();
  const std::vector<std::string> ids = {remember("Packages are managed with pnpm workspaces"),
                                        remember("Tests run through ctest in build/test"),
                                        remember("Lint targets run through make lint"),
                                        remember("Releases are tagged from the main branch")};
  const std::string uses = project_file("uses.jsonl"), co_use = project_file("assoc.jsonl");
  const std::string graph = relation_web::graph_path(store::project_memory_dir(project_->path()));
  const auto edges = [&] {
    std::string out;
    for (const std::string& id : ids) {
      out += fmt::format(R"({{"src": "s{0}", "rel": "r", "dst": "d{0}", "fact_id": "{0}"}})"
                         "\n",
                         id);
    }
    return out;
  };
  shows(ids);
  ASSERT_TRUE(tamberlow::testing::wait_until(
      [&] { return base::file_exists(uses) && base::file_exists(co_use); }, 60.0));
  EXPECT_TRUE(base::atomic_write(graph, edges()));
  // The hole in the middle of each file: lines are appended after it.
  for (const std::string& path : {uses, co_use, graph}) damage(path);
  {
    const base::UniqueFd fd(::open(graph.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    std::string more(1, '\n');
    more += edges();
    ASSERT_EQ(::write(fd.get(), more.data(), more.size()), static_cast<ssize_t>(more.size()));
  }
  const long long used = sizes(uses).first, co_used = sizes(co_use).first;
  shows(ids);
  ASSERT_TRUE(tamberlow::testing::wait_until(
      [&] { return sizes(uses).first > used && sizes(co_use).first > co_used; }, 60.0));

  for (std::size_t gone = 0; gone < 2; ++gone) {
    SCOPED_TRACE(ids[gone]);
    EXPECT_EQ(call({{"op", "erase"}, {"id", ids[gone]}}), Json({{"ok", true}}));
    for (const std::string& path : {uses, co_use, graph}) {
      const auto [size, on_disk] = sizes(path);
      EXPECT_GT(size, kDamage) << path;
      EXPECT_LT(on_disk, 1 << 20) << path;
      // The lines after the hole: the erased id's are gone, the others kept.
      const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      const std::string tail = base::read_range(fd.get(), size - 4096, size).value_or("");
      EXPECT_EQ(tail.find(ids[gone]), std::string::npos) << path << ": " << tail;
      for (const std::string& kept : {ids[2], ids[3]}) {
        EXPECT_NE(tail.find(kept), std::string::npos) << path << ": " << tail;
      }
    }
  }
  EXPECT_EQ(call({{"op", "list"}}).value("entries", Json::array()).size(), 2u);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
