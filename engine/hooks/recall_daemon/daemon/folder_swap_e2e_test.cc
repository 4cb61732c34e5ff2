// Folders exchanged under a daemon that writes them. Two state folders of
// the user's in one project are exchanged in a loop (as a co-user of a
// shared checkout can, with no link anywhere) while clients remember and
// erase, and the daemon is killed once and started again: no acknowledged
// memory is lost, and no erased entry is left in either folder. The
// project folder itself exchanged with a link to another folder of the
// user's hangs nothing: every request is answered within its cap, and the
// project is written as before once the exchanges stop. The memory folder
// replaced in a loop (as a branch switch of a memory folder kept in git
// replaces it) leaves every prompt the memories the prompt hook injects.
// Two projects exchanged, and moved over each other as a user's three
// `mv`s do, while clients remember, pin and consolidate with the embedder
// on: no memory is lost or merged into one it has nothing in common with,
// and no acknowledged pin is undone.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/process.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace fs = std::filesystem;
namespace store = entry_vault;

// A request's cap: far past what any request takes on a loaded machine.
constexpr double kCapSec = 120.0;

Json swapped_project(const std::string& root, Json req) {
  req["ws"] = "w1";
  req["root"] = root;
  return req;
}

// What the clients were told, and how many requests failed (each saying
// why) or reached no daemon. An entry whose erase was not answered (the
// daemon was killed) or failed otherwise than as an unknown id is in
// neither map: it may be there or not.
struct Told {
  std::mutex mu;
  std::map<std::string, std::string> kept;    // id -> text
  std::map<std::string, std::string> erased;  // id -> text
  int failed = 0, unreached = 0;
};

// `writers` clients remember `facts` facts each through `daemon`; every
// third fact a client erases one it stored before. A client stops at the
// first request that reaches no daemon (it was killed).
void write_and_erase(const DaemonChild& daemon, const std::string& root, int round, Told& told) {
  constexpr int kWriters = 4, kFacts = 24;
  std::vector<std::thread> clients;
  for (int w = 0; w < kWriters; ++w) {
    clients.emplace_back([&, w] {
      std::vector<std::pair<std::string, std::string>> mine;
      // A reply, or none from a daemon killed before it answered (the
      // connection fails, or closes with nothing said).
      const auto call = [&](const Json& req) -> std::optional<Json> {
        std::optional<Json> reply;
        try {
          reply = daemon.call(swapped_project(root, req), kCapSec);
        } catch (const std::exception&) {
        }
        if (reply && !(reply->is_object() && reply->empty())) return reply;
        std::lock_guard<std::mutex> hold(told.mu);
        ++told.unreached;
        return std::nullopt;
      };
      const auto failed = [&](const Json& reply) {
        std::lock_guard<std::mutex> hold(told.mu);
        ++told.failed;
        EXPECT_TRUE(reply.contains("error")) << "a failure that says no reason: " << reply.dump();
      };
      for (int n = 0; n < kFacts; ++n) {
        const std::string text = random_fact(static_cast<unsigned>(round * 100000 + w * 1000 + n));
        const std::optional<Json> r = call({{"op", "remember"}, {"text", text}});
        if (!r) return;
        if (!r->contains("id")) {
          failed(*r);
          continue;
        }
        mine.emplace_back(r->at("id").get<std::string>(), text);
        {
          std::lock_guard<std::mutex> hold(told.mu);
          told.kept.insert(mine.back());
        }
        if (n % 3 != 2) continue;
        const auto [id, its_text] = mine[mine.size() / 2];
        {
          // Until the erase's answer says, the entry may be there or not.
          std::lock_guard<std::mutex> hold(told.mu);
          if (told.kept.erase(id) == 0) continue;
        }
        const std::optional<Json> e = call({{"op", "erase"}, {"id", id}});
        if (!e) return;
        std::lock_guard<std::mutex> hold(told.mu);
        if (*e == Json({{"ok", true}})) {
          told.erased[id] = its_text;
        } else if (*e == Json({{"ok", false}, {"error", "unknown id"}})) {
          told.kept[id] = its_text;  // stored in the other folder: still there
        } else {
          EXPECT_TRUE(e->contains("error")) << "a failure that says no reason: " << e->dump();
          ++told.failed;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
}

TEST(FolderSwap, TwoFoldersExchangedUnderWritersAndErasersLoseNothing) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  const std::string state = project + "/.tamberlow", moved = project + "/.tm-A";
  fs::create_directories(project);
  auto daemon = std::make_unique<DaemonChild>();
  ASSERT_TRUE(daemon->wait_listening()) << daemon->err();
  // The user's memory folder moved aside, and a new one made by the next
  // write: two folders of the user's that the exchanges trade.
  ASSERT_EQ(daemon->call(swapped_project(project, {{"op", "remember"}, {"text", random_fact(1)}})).value("ok", false), true);
  fs::rename(state, moved);
  ASSERT_EQ(daemon->call(swapped_project(project, {{"op", "remember"}, {"text", random_fact(2)}})).value("ok", false), true);

  Told told;
  {
    Exchanger exchanges(state, moved);
    // The first daemon is killed while the clients write.
    std::thread killer([&] {
      tamberlow::testing::wait_until([&] {
        std::lock_guard<std::mutex> hold(told.mu);
        return told.kept.size() + told.erased.size() >= 30;
      }, kCapSec);
      daemon->signal(SIGKILL);
    });
    write_and_erase(*daemon, project, 1, told);
    killer.join();
    EXPECT_TRUE(daemon->wait_exit(kCapSec).has_value());
    const std::string first_err = daemon->err();
    EXPECT_EQ(first_err.find("Sanitizer"), std::string::npos) << first_err;
    daemon = std::make_unique<DaemonChild>();
    ASSERT_TRUE(daemon->wait_listening()) << daemon->err();
    const int unreached_after_kill = told.unreached;
    write_and_erase(*daemon, project, 2, told);
    EXPECT_EQ(told.unreached, unreached_after_kill) << "a request to the second daemon reached none";
  }

  std::map<std::string, std::string> current;  // id -> text, in either folder
  for (const std::string& folder : {state, moved}) {
    const std::string mem = folder + "/memory";
    for (const store::Record& e : store::current_entries(store::load_entries(store::jsonl_path(mem)))) {
      current[e->value("id", "")] = e->value("text", "");
    }
  }
  int lost = 0;
  for (const auto& [id, text] : told.kept) lost += current.contains(id) ? 0 : 1;
  EXPECT_EQ(lost, 0) << "of " << told.kept.size() << " acknowledged remembers";
  EXPECT_GT(told.erased.size(), 0u);
  for (const auto& [id, text] : told.erased) {
    for (const std::string& folder : {state, moved}) {
      EXPECT_EQ(files_holding(folder, id), std::vector<std::string>{}) << "erased " << id;
      EXPECT_EQ(files_holding(folder, text), std::vector<std::string>{}) << "erased " << text;
    }
  }
  EXPECT_EQ(daemon->err().find("Sanitizer"), std::string::npos) << daemon->err();
  std::cout << told.kept.size() << " kept, " << told.erased.size() << " erased, " << told.failed << " refused, "
            << told.unreached << " unanswered at the kill\n";
}

TEST(FolderSwap, AProjectFolderExchangedWithALinkHangsNothing) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj"), other = tmp.file("other"), link = tmp.file("link");
  fs::create_directories(project);
  fs::create_directories(other);
  ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
  DaemonChild d;
  ASSERT_TRUE(d.wait_listening()) << d.err();
  for (const std::string& root : {project, other}) {
    ASSERT_EQ(d.call(swapped_project(root, {{"op", "remember"}, {"text", random_fact(1)}})).value("ok", false), true);
  }

  constexpr int kClients = 6, kFacts = 20;
  std::atomic<int> answered{0}, unanswered{0};
  std::atomic<double> longest{0.0};
  {
    Exchanger exchanges(project, link);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int n = 0; n < kFacts; ++n) {
          const auto began = std::chrono::steady_clock::now();
          try {
            const Json r = d.call(
                swapped_project(project, {{"op", "remember"}, {"text", random_fact(static_cast<unsigned>(c * 1000 + n + 10))}}),
                kCapSec);
            EXPECT_TRUE(r.value("ok", false) || r.contains("error")) << r.dump();
            ++answered;
          } catch (const std::exception& e) {
            ++unanswered;
            ADD_FAILURE() << "a remember unanswered within " << kCapSec << " s: " << e.what();
          }
          double was = longest.load();
          const double took = since(began);
          while (took > was && !longest.compare_exchange_weak(was, took)) {
          }
        }
      });
    }
    for (std::thread& t : clients) t.join();
  }
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_EQ(answered.load(), kClients * kFacts);

  // The project is itself again: its writes work, and land in it.
  const std::string after = random_fact(99999);
  const Json r = d.call(swapped_project(project, {{"op", "remember"}, {"text", after}}), kCapSec);
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  std::set<std::string> texts;
  for (const store::Record& e : store::load_entries(store::jsonl_path(store::project_memory_dir(project)))) {
    texts.insert(e->value("text", ""));
  }
  EXPECT_TRUE(texts.contains(after));
  EXPECT_EQ(d.call({{"op", "ping"}}).value("ok", false), true);
  EXPECT_EQ(d.err().find("Sanitizer"), std::string::npos) << d.err();
  std::cout << answered.load() << " answered, the longest in " << longest.load() << " s\n";
}

TEST(FolderSwap, AMemoryFolderReplacedInALoopLeavesEveryPromptItsMemories) {
  const std::string& url = standin_models::server_url();
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj"), home = tmp.file("home");
  fs::create_directories(project);
  fs::create_directories(home);
  DaemonChild d(real_daemon({{"HOME", home}, {"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}}));
  ASSERT_TRUE(d.wait_embedder()) << d.err();
  std::vector<std::string> ids;
  for (const char* fact : {"The zorblax cache is kept in /var/cache/zorblax and flushed nightly.",
                           "The zorblax cache holds at most two gigabytes before it evicts.",
                           "The zorblax cache is warmed by scripts/warm-zorblax.sh at deploy."}) {
    const Json r = d.call(swapped_project(project, {{"op", "remember"}, {"text", fact}}), kCapSec);
    ASSERT_TRUE(r.contains("id")) << r.dump() << d.err();
    ids.push_back(r["id"].get<std::string>());
  }
  // Its twin, holding the same memories, takes its place again and again.
  const std::string memory = store::project_memory_dir(project), twin = project + "/.tamberlow/memory-twin";
  fs::copy(memory, twin, fs::copy_options::recursive);

  base::SpawnOptions hook;
  hook.env = prompt_hook_env(d, project, home);
  const std::string payload =
      base::dump_spaced(Json{{"prompt", "Where is the zorblax cache kept, and how is it warmed?"}, {"cwd", project}});
  constexpr int kPrompts = 20;
  int served = 0;
  {
    Exchanger replaces(memory, twin);
    for (int n = 0; n < kPrompts; ++n) {
      const base::RunResult r = base::run_capture({PROMPT_HOOK_BIN}, std::chrono::minutes(2), hook, payload);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      const bool shown = std::any_of(ids.begin(), ids.end(),
                                     [&](const std::string& id) { return r.out.find("[m:" + id + "]") != std::string::npos; });
      served += shown ? 1 : 0;
      EXPECT_TRUE(shown) << "prompt " << n << " got no memory: " << r.out << "\nerr: " << r.err;
    }
  }
  EXPECT_EQ(served, kPrompts);
  // A trace that met the twin in its folder's place is said once, whatever
  // the number of prompts it met.
  const std::string log = d.err();
  const std::string said = memory + " was replaced by another folder after a request that only reads had read it";
  const std::size_t at = log.find(said);
  EXPECT_TRUE(at == std::string::npos || log.find(said, at + 1) == std::string::npos) << log;
  EXPECT_EQ(log.find("send it again"), std::string::npos) << log;
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

TEST(FolderSwap, TwoProjectsExchangedAndMovedMergeNoUnrelatedMemoryAndUndoNoPin) {
  tamberlow::testing::TempDir tmp;
  const std::string one = tmp.file("one"), two = tmp.file("two"), aside = tmp.file("aside");
  fs::create_directories(one);
  fs::create_directories(two);
  // The quick build passes over every project a few times a second, as
  // well as when a client asks.
  DaemonChild d(quick_daemon({{"TAMBERLOW_EMBED_URL", standin_models::server_url()}}));
  ASSERT_TRUE(d.wait_embedder()) << d.err();

  std::mutex mu;
  std::map<std::string, std::string> text_of;  // id -> text, every acknowledged remember
  std::set<std::string> pinned;                // every acknowledged pin
  int failed = 0;
  // Eight clients at once, each writing into one of the two projects: as
  // many as make a build that keeps a folder's caches by its path merge or
  // lose memories in every run.
  constexpr int kClients = 8, kFacts = 8;
  const auto clients = [&](int round) {
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        const std::string& root = c % 2 == 0 ? one : two;
        for (int n = 0; n < kFacts; ++n) {
          const std::string text = random_fact(static_cast<unsigned>(round * 100000 + c * 1000 + n));
          const Json r = d.call(swapped_project(root, {{"op", "remember"}, {"text", text}}), kCapSec);
          if (!r.contains("id")) {
            EXPECT_TRUE(r.contains("error")) << "a failure that says no reason: " << r.dump();
            std::lock_guard<std::mutex> hold(mu);
            ++failed;
            continue;
          }
          const std::string id = r["id"].get<std::string>();
          {
            std::lock_guard<std::mutex> hold(mu);
            text_of[id] = text;
          }
          if (n % 4 == 1) {
            // Pinned in whichever project the root names now: found there,
            // or refused as unknown.
            const Json p = d.call(swapped_project(root, {{"op", "pin"}, {"id", id}}), kCapSec);
            std::lock_guard<std::mutex> hold(mu);
            if (p == Json({{"ok", true}})) pinned.insert(id);
          }
          if (n % 3 == 2) {
            const Json k = d.call(swapped_project(root, {{"op", "consolidate"}}), kCapSec);
            EXPECT_TRUE(k.value("ok", false) || k.contains("error")) << k.dump();
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
  };

  {
    Exchanger exchanges(one, two);
    clients(1);
  }
  {
    // The user's own swap of two checkouts, three `mv`s at a time.
    std::atomic<bool> stop{false};
    std::thread mover([&] {
      for (int swaps = 0; !stop || swaps % 2 != 0; ++swaps) {
        ASSERT_EQ(std::rename(one.c_str(), aside.c_str()), 0);
        ASSERT_EQ(std::rename(two.c_str(), one.c_str()), 0);
        ASSERT_EQ(std::rename(aside.c_str(), two.c_str()), 0);
        // Paced, so that most requests find both projects where they look.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    clients(2);
    stop = true;
    mover.join();
  }
  // A last pass over each, with nothing moving.
  for (const std::string& root : {one, two}) {
    EXPECT_EQ(d.call(swapped_project(root, {{"op", "consolidate"}}), kCapSec).value("ok", false), true);
  }

  std::map<std::string, Json> latest;  // id -> latest version, in either project
  for (const std::string& root : {one, two}) {
    for (const store::Record& e : store::load_entries(store::jsonl_path(store::project_memory_dir(root)))) {
      latest[e->value("id", "")] = *e;
    }
  }
  // No two facts of the clients read as one, and none is old: every memory
  // they were told was stored is current, none merged into a stranger.
  std::vector<std::string> retired;
  int lost = 0;
  for (const auto& [id, text] : text_of) {
    const auto it = latest.find(id);
    if (it == latest.end()) {
      ++lost;
    } else if (base::truthy(it->second.value("valid_to", Json()))) {
      retired.push_back(text);
    }
  }
  EXPECT_EQ(lost, 0) << "of " << text_of.size() << " acknowledged remembers";
  EXPECT_EQ(retired.size(), 0u) << "memories merged into ones they share nothing with, the first: "
                                << (retired.empty() ? "" : retired.front());
  int undone = 0;
  for (const std::string& id : pinned) {
    const auto it = latest.find(id);
    if (it == latest.end() || !it->second.value("pinned", false)) ++undone;
  }
  EXPECT_EQ(undone, 0) << "of " << pinned.size() << " acknowledged pins";
  EXPECT_GT(pinned.size(), 0u);
  EXPECT_EQ(d.err().find("Sanitizer"), std::string::npos) << d.err();
  std::cout << text_of.size() << " remembered, " << pinned.size() << " pinned, " << failed << " refused\n";
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
