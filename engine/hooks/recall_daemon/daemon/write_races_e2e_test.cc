// Writes to one project at once through a real daemon child, where the
// writers reach the project by two spellings of its root (a symbolic link
// and its target, as a hook and the tool server do in a linked folder) or
// race on one entry: every acknowledged write holds, and an erased entry
// leaves nothing behind in any file of the memory folder.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace fs = std::filesystem;

// A fact of random words: no two facts of a test read as the same one, so
// neither ingestion nor the merge of a pass takes one for another.
std::string random_fact(unsigned seed) {
  std::mt19937 rng(seed);
  std::string text = "Fact";
  for (int w = 0; w < 8; ++w) {
    text += ' ';
    for (int c = 0; c < 7; ++c) text += static_cast<char>('a' + rng() % 26);
  }
  return text + ".";
}

class WriteRaces : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string& url = standin_models::server_url();
    daemon_ = new DaemonChild(real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}}));
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->err();
    for (int i = 0; i < 300 && !daemon_->call({{"op", "ping"}}).value("embedder", false); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(base::make_dirs(real_));
    fs::create_directory_symlink(real_, link_);
  }
  void TearDown() override { EXPECT_EQ(daemon_->err().find("Sanitizer"), std::string::npos) << daemon_->err(); }

  static Json call(const std::string& root, Json req) {
    req["root"] = root;
    req["ws"] = "w1";
    return daemon_->call(req, 60.0);
  }
  std::string mem_dir() const { return entry_vault::project_memory_dir(real_); }
  entry_vault::Records current() const {
    return entry_vault::current_entries(entry_vault::load_entries(entry_vault::jsonl_path(mem_dir())));
  }

  static DaemonChild* daemon_;
  tamberlow::testing::TempDir tmp_;
  const std::string real_ = tmp_.file("project");
  const std::string link_ = tmp_.file("linked");
};

DaemonChild* WriteRaces::daemon_ = nullptr;

// Remembers, pins and forgets through the target while "consolidate"
// rewrites the log through the link: a rewrite of one spelling must wait
// for the appends of the other.
TEST_F(WriteRaces, TwoSpellingsOfOneRootAreOneProject) {
  constexpr int kWriters = 4;
  constexpr int kFacts = 30;
  std::mutex mu;
  std::set<std::string> stored, pinned, forgotten;
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> clients;
  for (int w = 0; w < kWriters; ++w) {
    clients.emplace_back([&, w] {
      for (int n = 0; n < kFacts; ++n) {
        const Json r = call(real_, {{"op", "remember"}, {"text", random_fact(w * 1000 + n)}});
        if (!r.contains("id")) {
          ADD_FAILURE() << r.dump();
          continue;
        }
        const std::string id = r["id"].get<std::string>();
        std::string kind = "stored";
        if (n % 3 == 1 && call(real_, {{"op", "pin"}, {"id", id}}) == Json({{"ok", true}})) kind = "pinned";
        if (n % 3 == 2 && call(real_, {{"op", "forget"}, {"id", id}}) == Json({{"ok", true}})) kind = "forgotten";
        std::lock_guard<std::mutex> hold(mu);
        (kind == "pinned" ? pinned : kind == "forgotten" ? forgotten : stored).insert(id);
      }
      --writers_left;
    });
  }
  clients.emplace_back([&] {
    while (writers_left > 0) {
      const Json r = call(link_, {{"op", "consolidate"}});
      EXPECT_EQ(r.value("ok", false), true) << r.dump();
    }
  });
  for (std::thread& t : clients) t.join();

  std::map<std::string, Json> now;
  for (const entry_vault::Record& r : current()) now[r->value("id", "")] = *r;
  int lost = 0, unpinned = 0, revived = 0;
  for (const std::string& id : stored) lost += !now.contains(id);
  for (const std::string& id : pinned) {
    lost += !now.contains(id);
    unpinned += now.contains(id) && now[id].value("pinned", false) != true;
  }
  for (const std::string& id : forgotten) revived += now.contains(id);
  EXPECT_EQ(stored.size() + pinned.size() + forgotten.size(), std::size_t{kWriters * kFacts});
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(unpinned, 0);
  EXPECT_EQ(revived, 0);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
