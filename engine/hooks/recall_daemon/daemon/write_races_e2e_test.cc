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
#include <sys/wait.h>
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

// The files of a folder (and its subfolders) that hold `needle`.
std::vector<std::string> files_holding(const std::string& dir, const std::string& needle) {
  std::vector<std::string> out;
  for (const fs::directory_entry& f : fs::recursive_directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    if (base::read_file(f.path().string()).value_or("").find(needle) != std::string::npos) {
      out.push_back(f.path().filename().string());
    }
  }
  return out;
}

// A process id that no process has any more: a writer killed long ago.
long gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Whether a record of the entries log names `id` anywhere: as an entry, a
// side record's target, a link or a reason.
bool names(const Json& rec, const std::string& id) {
  for (const char* key : {"id", "invalidate", "pin", "set_salience", "feedback", "use", "supersedes"}) {
    if (rec.value(key, Json()) == id) return true;
  }
  const std::string by = rec.value("by", "");
  return by.size() > id.size() && by.ends_with(":" + id);
}

// An erased entry leaves nothing in any file of the memory folder: not in
// the log, its uses, co-uses, vector, view or ring, not in an invalidation
// that names it as the reason, and not in the temporary copies a killed
// writer left of the log, the view and the uses. An id that is also a key
// of the files ("use", "at") takes only its own lines with it.
TEST_F(WriteRaces, AnErasedEntryLeavesNoCopyInTheMemoryFolder) {
  const std::string text = random_fact(7);
  const std::string id = call(real_, {{"op", "remember"}, {"text", text}})["id"].get<std::string>();
  const std::string other = call(real_, {{"op", "remember"}, {"text", random_fact(8)}})["id"].get<std::string>();
  ASSERT_EQ(call(real_, {{"op", "pin"}, {"id", id}}), Json({{"ok", true}}));
  ASSERT_EQ(call(real_, {{"op", "feedback"}, {"id", id}, {"verdict", "helpful"}})["ok"], true);
  // Both injected at once: uses, a co-use row and the ring name the entry.
  const Json got = call(real_, {{"op", "retrieve"}, {"query", text + " " + random_fact(8)}});
  ASSERT_NE(got.dump().find(id), std::string::npos) << got.dump();
  // The traces of an injection are written after its reply.
  for (int i = 0; i < 400 && base::read_file(mem_dir() + "/assoc.jsonl").value_or("").find(id) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_NE(base::read_file(mem_dir() + "/assoc.jsonl").value_or("").find(id), std::string::npos);

  // A revision whose new version is erased: the old one stays retired,
  // without the new one's id as its reason.
  const Json revised = call(real_, {{"op", "revise"}, {"id", other}, {"text", random_fact(9)}});
  ASSERT_EQ(revised["ok"], true) << revised.dump();
  const std::string revision = revised["id"].get<std::string>();

  // Entries whose ids are key names of the uses file, each with a use.
  for (const char* key_id : {"use", "at"}) {
    Json e = entry_vault::new_entry(random_fact(key_id[0]), "semantic");
    e["id"] = key_id;
    ASSERT_EQ(call(real_, {{"op", "upsert"}, {"entry", e}}), Json({{"ok", true}}));
    ASSERT_EQ(call(real_, {{"op", "feedback"}, {"id", key_id}, {"verdict", "helpful"}})["ok"], true);
  }

  // What a daemon killed in the middle of rewrites leaves.
  const std::string log = base::read_file(mem_dir() + "/memory.jsonl").value_or("");
  const std::string dead = std::to_string(gone_pid());
  for (const auto& [name, bytes] : std::map<std::string, std::string>{
           {"memory.jsonl." + dead + ".4.tmp", log},
           {"memory.md." + dead + ".9.tmp", "- " + text + " [m:" + id + "]\n"},
           {"uses.jsonl." + dead + ".2.tmp", R"({"use": ")" + id + R"(", "at": "2024-01-01T00:00:00+00:00"})" "\n"}}) {
    ASSERT_TRUE(base::atomic_write(mem_dir() + "/" + name, bytes));
  }
  ASSERT_FALSE(files_holding(mem_dir(), id).empty());

  for (const std::string& gone : {id, revision, std::string("at")}) {
    EXPECT_EQ(call(real_, {{"op", "erase"}, {"id", gone}}), Json({{"ok", true}})) << gone;
  }
  EXPECT_EQ(files_holding(mem_dir(), id), std::vector<std::string>{});
  EXPECT_EQ(files_holding(mem_dir(), text.substr(5, 30)), std::vector<std::string>{});
  EXPECT_EQ(files_holding(mem_dir(), revision), std::vector<std::string>{});
  for (const Json& rec : tamberlow::testing::read_json_lines(mem_dir() + "/memory.jsonl")) {
    EXPECT_FALSE(names(rec, "at")) << rec.dump();
    if (rec.value("invalidate", "") == other) EXPECT_EQ(rec["by"], "revise") << rec.dump();
  }
  // The uses of the entry named "use", and of the one injected beside the
  // erased entry, are still counted.
  std::map<std::string, int> uses;
  for (const Json& rec : tamberlow::testing::read_json_lines(mem_dir() + "/uses.jsonl")) ++uses[rec.value("use", "")];
  EXPECT_EQ(uses, (std::map<std::string, int>{{"use", 1}, {other, 1}}));
}

// Every write to one entry at once with its erase: once the erase has
// answered, nothing on disk names the entry, and every later write to it
// answers that it is unknown.
TEST_F(WriteRaces, WritesAgainstAnEraseOfTheirEntry) {
  for (int round = 0; round < 12; ++round) {
    const std::string id = call(real_, {{"op", "remember"}, {"text", random_fact(100 + round)}})["id"].get<std::string>();
    std::vector<Json> writes = {{{"op", "pin"}, {"id", id}},
                                {{"op", "feedback"}, {"id", id}, {"verdict", "helpful"}},
                                {{"op", "feedback"}, {"id", id}, {"verdict", "stale"}},
                                {{"op", "forget"}, {"id", id}},
                                {{"op", "revise"}, {"id", id}, {"text", random_fact(200 + round)}}};
    Json erased;
    std::vector<Json> replies(writes.size());
    std::vector<std::thread> at_once;
    at_once.emplace_back([&] { erased = call(link_, {{"op", "erase"}, {"id", id}}); });
    for (std::size_t w = 0; w < writes.size(); ++w) at_once.emplace_back([&, w] { replies[w] = call(real_, writes[w]); });
    for (std::thread& t : at_once) t.join();
    ASSERT_EQ(erased, Json({{"ok", true}})) << round;
    // Before the erase a write lands; beside it, it finds its entry gone or
    // (after a forget or a revision) retired.
    for (const Json& r : replies) {
      const std::string error = r.value("error", "");
      EXPECT_TRUE(error.empty() || error == "unknown id" || error.starts_with("not current")) << r.dump();
    }
    for (const Json& w : writes) {
      const Json again = call(real_, w);
      EXPECT_EQ(again.value("ok", false), false) << again.dump();
      EXPECT_EQ(again.value("error", "unknown id"), "unknown id") << w.dump() << " after the erase: " << again.dump();
    }
    for (const char* file : {"memory.jsonl", "uses.jsonl", "assoc.jsonl"}) {
      for (const Json& rec : tamberlow::testing::read_json_lines(mem_dir() + "/" + file)) {
        EXPECT_FALSE(names(rec, id)) << file << ": " << rec.dump();
      }
    }
    EXPECT_EQ(files_holding(mem_dir(), id), std::vector<std::string>{}) << round;
  }
}

// A pin beside a revision of its entry lands on the version that is
// current when it is written, or answers that its entry is not current.
TEST_F(WriteRaces, APinBesideARevisionIsNeverLost) {
  int lost = 0, pinned = 0;
  for (int round = 0; round < 20; ++round) {
    const std::string id = call(real_, {{"op", "remember"}, {"text", random_fact(300 + round)}})["id"].get<std::string>();
    Json pin, revised;
    std::thread a([&] { pin = call(link_, {{"op", "pin"}, {"id", id}}); });
    std::thread b([&] { revised = call(real_, {{"op", "revise"}, {"id", id}, {"text", random_fact(400 + round)}}); });
    a.join();
    b.join();
    ASSERT_EQ(revised["ok"], true) << revised.dump();
    if (pin == Json({{"ok", false}, {"error", "not current"}})) continue;
    ASSERT_EQ(pin, Json({{"ok", true}}));
    ++pinned;
    bool holds = false;
    for (const entry_vault::Record& r : current()) holds = holds || ((*r)["id"] == revised["id"] && (*r)["pinned"] == true);
    lost += !holds;
  }
  EXPECT_EQ(lost, 0) << "of " << pinned << " acknowledged pins";
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
