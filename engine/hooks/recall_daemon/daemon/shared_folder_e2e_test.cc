// One project written by several processes and through several paths at
// once: two daemons with data roots of their own (a user service and a
// standalone start), and one daemon that reaches the project through a bind
// mount (as a dev container does) besides its real path, which no
// resolution of links can tell are one folder. Writers remember, pin, erase
// and retrieve while a consolidation pass runs again and again: every
// acknowledged remember and pin is kept, and no file of the memory folder
// names an erased entry.
#include "engine/base/files.h"
#include "engine/base/process.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/processes.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

// A daemon with the stand-in model server as its embedder, maybe run
// under a command of its own.
std::unique_ptr<DaemonChild> daemon_with_models(std::vector<std::string> under = {}) {
  const std::string& url = standin_models::server_url();
  DaemonOptions opts = real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}});
  opts.under = std::move(under);
  auto d = std::make_unique<DaemonChild>(opts);
  EXPECT_TRUE(d->wait_embedder()) << d->err();
  return d;
}

// One road to the project: a daemon and the root it is sent.
struct Road {
  DaemonChild* daemon;
  std::string root;
  Json call(Json req) const {
    req["root"] = root;
    req["ws"] = "w1";
    return daemon->call(req, 60.0);
  }
};

struct Acknowledged {
  std::set<std::string> kept, pinned, erased;
};

// Writers each remember facts through the roads in turn; of every four
// facts one is pinned and one erased, each through another road than it
// was stored by, and one is asked for (the retrieval records its uses and
// co-uses after it answers, from the entries it ranked). One more client
// consolidates through the roads in turn until the writers are done.
Acknowledged write_at_once(const std::vector<Road>& roads) {
  constexpr int kWriters = 4;
  constexpr int kFacts = 16;
  std::mutex mu;
  Acknowledged acked;
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> clients;
  for (int w = 0; w < kWriters; ++w) {
    clients.emplace_back([&, w] {
      for (int n = 0; n < kFacts; ++n) {
        const Road& by = roads[static_cast<std::size_t>(w + n) % roads.size()];
        const Road& other = roads[static_cast<std::size_t>(w + n + 1) % roads.size()];
        const std::string text = random_fact(static_cast<unsigned>(w * 1000 + n));
        const Json r = by.call({{"op", "remember"}, {"text", text}});
        if (!r.contains("id")) {
          ADD_FAILURE() << r.dump();
          continue;
        }
        const std::string id = r["id"].get<std::string>();
        std::set<std::string>* kind = &acked.kept;
        if (n % 4 == 1 && other.call({{"op", "pin"}, {"id", id}}) == Json({{"ok", true}})) kind = &acked.pinned;
        if (n % 4 == 2) {
          by.call({{"op", "retrieve"}, {"query", text}});
          if (other.call({{"op", "erase"}, {"id", id}}) == Json({{"ok", true}})) kind = &acked.erased;
        }
        if (n % 4 == 3) other.call({{"op", "retrieve"}, {"query", text + " " + random_fact(static_cast<unsigned>(w * 1000 + n - 1))}});
        std::lock_guard<std::mutex> hold(mu);
        kind->insert(id);
      }
      --writers_left;
    });
  }
  clients.emplace_back([&] {
    for (std::size_t i = 0; writers_left > 0; ++i) {
      const Json r = roads[i % roads.size()].call({{"op", "consolidate"}});
      EXPECT_EQ(r.value("ok", false), true) << r.dump();
    }
  });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(acked.kept.size() + acked.pinned.size() + acked.erased.size(), std::size_t{kWriters * kFacts});
  EXPECT_GT(acked.erased.size(), 0u);
  return acked;
}

void expect_all_kept(const std::string& root, const Acknowledged& acked) {
  const std::string dir = entry_vault::project_memory_dir(root);
  std::map<std::string, Json> now;
  for (const entry_vault::Record& r : entry_vault::current_entries(entry_vault::load_entries(entry_vault::jsonl_path(dir)))) {
    now[r->value("id", "")] = *r;
  }
  int lost = 0, unpinned = 0;
  for (const std::string& id : acked.kept) lost += !now.contains(id);
  for (const std::string& id : acked.pinned) {
    lost += !now.contains(id);
    unpinned += now.contains(id) && now[id].value("pinned", false) != true;
  }
  EXPECT_EQ(lost, 0) << "of " << acked.kept.size() + acked.pinned.size() << " acknowledged remembers";
  EXPECT_EQ(unpinned, 0) << "of " << acked.pinned.size() << " acknowledged pins";
  for (const std::string& id : acked.erased) {
    EXPECT_FALSE(now.contains(id)) << id;
    EXPECT_EQ(files_holding(dir, id), std::vector<std::string>{}) << "erased " << id;
  }
}

TEST(SharedFolder, TwoDaemonsOnOneProjectLoseNothing) {
  tamberlow::testing::TempDir project;
  const std::unique_ptr<DaemonChild> service = daemon_with_models();
  const std::unique_ptr<DaemonChild> standalone = daemon_with_models();
  const Acknowledged acked = write_at_once({{service.get(), project.path()}, {standalone.get(), project.path()}});
  expect_all_kept(project.path(), acked);
  for (DaemonChild* d : {service.get(), standalone.get()}) {
    EXPECT_EQ(d->err().find("Sanitizer"), std::string::npos) << d->err();
  }
}

// One daemon holds the memory folder's lock while it embeds for the fact
// it remembers (the stand-in holds its first request, the vector of the
// fact remembered before or of its own, for as long as a remember waits
// on a model, 15 s); meanwhile the folder's lock file is deleted, and a
// second daemon remembers in the same project. The second must wait for
// the first, whatever it finds at the lock's path: it is seen blocked on
// the lock and never reaches the embedder while the first is held. Once
// let go, both facts are kept.
TEST(SharedFolder, ADeletedLockFileMakesNoSecondHolder) {
  tamberlow::testing::TempDir project, models;
  const std::string hold = models.file("hold"), last = models.file("last.json");
  const std::string url =
      standin_models::server_with(models, {{"STANDIN_HOLD_FILE", hold}, {"STANDIN_LAST_REQUEST_FILE", last}});
  ASSERT_FALSE(url.empty());
  const DaemonOptions opts = real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}});
  DaemonChild first(opts), second(opts);
  ASSERT_TRUE(first.wait_embedder()) << first.err();
  ASSERT_TRUE(second.wait_embedder()) << second.err();
  const Road by_first{&first, project.path()}, by_second{&second, project.path()};
  ASSERT_TRUE(by_first.call({{"op", "remember"}, {"text", random_fact(1)}}).contains("id"));
  const std::string dir = entry_vault::project_memory_dir(project.path());
  struct stat folder {}, lock_file {};
  ASSERT_EQ(::stat(dir.c_str(), &folder), 0);
  ASSERT_EQ(::stat((dir + "/.lock").c_str(), &lock_file), 0);
  const auto asked_for = [&](const std::string& text) {
    return base::read_file(last).value_or("").find(text) != std::string::npos;
  };

  ASSERT_TRUE(base::remove_file(last));
  ASSERT_TRUE(base::atomic_write(hold, ""));
  const std::string text_a = random_fact(2), text_b = random_fact(3);
  Json a, b;
  std::thread held([&] { a = by_first.call({{"op", "remember"}, {"text", text_a}}); });
  std::thread newcomer;
  const bool holding = tamberlow::testing::wait_until([&] { return base::read_file(last).has_value(); });
  EXPECT_TRUE(holding) << first.err();
  if (holding) {
    EXPECT_TRUE(base::remove_file(dir + "/.lock"));
    newcomer = std::thread([&] { b = by_second.call({{"op", "remember"}, {"text", text_b}}); });
    EXPECT_TRUE(tamberlow::testing::wait_until([&] {
      return asked_for(text_b) || tamberlow::testing::lock_awaited(folder.st_ino) ||
             tamberlow::testing::lock_awaited(lock_file.st_ino);
    }));
    EXPECT_FALSE(asked_for(text_b)) << "the second daemon took the lock the first still held";
  }
  EXPECT_TRUE(base::remove_file(hold));
  held.join();
  if (newcomer.joinable()) newcomer.join();
  ASSERT_TRUE(a.contains("id")) << a.dump();
  ASSERT_TRUE(b.contains("id")) << b.dump();
  std::set<std::string> kept;
  for (const entry_vault::Record& r : entry_vault::current_entries(entry_vault::load_entries(entry_vault::jsonl_path(dir)))) {
    kept.insert(r->value("id", ""));
  }
  EXPECT_TRUE(kept.contains(a["id"].get<std::string>()));
  EXPECT_TRUE(kept.contains(b["id"].get<std::string>()));
  for (DaemonChild* d : {&first, &second}) EXPECT_EQ(d->err().find("Sanitizer"), std::string::npos) << d->err();
}

// The words that run a command in a mount namespace of its own where
// `path` is also reached at `bind`; empty when this machine allows none.
std::vector<std::string> under_bind_mount(const std::string& path, const std::string& bind) {
  for (const std::vector<std::string>& unshare : {std::vector<std::string>{"unshare", "-m"},
                                                  std::vector<std::string>{"unshare", "-r", "-m"}}) {
    std::vector<std::string> words = unshare;
    words.insert(words.end(), {"--propagation", "private", "sh", "-c",
                               "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "bind", path, bind});
    std::vector<std::string> probe = words;
    probe.push_back("true");
    if (base::run_capture(probe, std::chrono::seconds(20)).exit_code == 0) return words;
  }
  return {};
}

TEST(SharedFolder, OneDaemonThroughABindMountLosesNothing) {
  tamberlow::testing::TempDir project, elsewhere;
  const std::string bind = elsewhere.file("bound");
  ASSERT_TRUE(base::make_dirs(bind));
  std::vector<std::string> under = under_bind_mount(project.path(), bind);
  if (under.empty()) GTEST_SKIP() << "this machine allows no mount namespace for a bind mount";
  const std::unique_ptr<DaemonChild> daemon = daemon_with_models(std::move(under));
  // The bind exists inside the daemon's namespace alone: the folder is
  // reached there by two paths, and here by its real one.
  const Acknowledged acked = write_at_once({{daemon.get(), project.path()}, {daemon.get(), bind}});
  expect_all_kept(project.path(), acked);
  EXPECT_EQ(daemon->err().find("Sanitizer"), std::string::npos) << daemon->err();
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
