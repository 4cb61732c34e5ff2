// The consolidation pass over entries written through the store, at a fixed
// `now`, with no extractor (reflection and insights have their own tests).
#include "engine/base/files.h"
#include "engine/base/hash.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_scoring/same_fact.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/consolidation/consolidation.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/testing/other_user.h"
#include "engine/testing/stderr_capture.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace store = entry_vault;

class PassTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    env_.unset("TAMBERLOW_LLM_URL");
    env_.unset("TAMBERLOW_EMBED_URL");
    ASSERT_TRUE(base::make_dirs(mem_dir()));
  }

  // A time `days` before the fixed now.
  std::string ago(double days) const { return scoring::_iso_days_ago(now_, days); }
  // An entry dated `days` ago (valid_from and created_at), fields of `extra` on top.
  std::string add_aged(const std::string& text, double days, Json extra = Json::object()) {
    Json fields = {{"valid_from", ago(days)}, {"created_at", ago(days)}};
    for (auto it = extra.begin(); it != extra.end(); ++it) fields[it.key()] = it.value();
    return add(text, fields);
  }
  void add_use(const std::string& id, const std::string& at) const {
    std::ofstream(store::uses_path(jp(mem_dir())), std::ios::app) << Json{{"use", id}, {"at", at}}.dump() << "\n";
  }
  Json pass(bool force = true) { return engine.for_tests().consolidation._consolidate_dir(mem_dir(), now_, force); }
  // An empty memory directory that no pass has seen.
  void fresh_dir() {
    std::filesystem::remove_all(mem_dir());
    ASSERT_TRUE(base::make_dirs(mem_dir()));
    engine.for_tests().consolidation._consolidate_seen.with([](auto& m) { m.clear(); });
  }
  std::map<std::string, Json> by_id(const store::Records& records) const {
    std::map<std::string, Json> out;
    for (const store::Record& r : records) out[(*r)["id"].get<std::string>()] = *r;
    return out;
  }
  std::map<std::string, Json> current() const { return by_id(store::current_entries(store::load_entries(jp(mem_dir())))); }
  std::map<std::string, Json> all() const { return by_id(store::load_entries(jp(mem_dir()))); }

  tamberlow::testing::EnvGuard env_;
  const base::DateTime now_ = scoring::_now_dt();
};

const Json kSkipped = Json::parse(R"({"decayed": 0, "reinforced": 0, "merged": 0, "pruned": 0, "skipped": 1})");

TEST_F(PassTest, SkipRuleByLogTimeAndMonotonicAge) {
  tamberlow::testing::FakeClock clock(base::now_unix());
  add_aged("a fact about the build", 1);
  struct Case {
    const char* name;
    double advance;    // monotonic seconds after the first pass
    bool append;       // the log changes meanwhile
    bool force;
    bool skipped;
  };
  for (const Case& c : {Case{"young", 21599.0, false, false, true}, Case{"due", 21600.0, false, false, false},
                        Case{"changed", 10.0, true, false, false}, Case{"forced", 10.0, false, true, false}}) {
    engine.for_tests().consolidation._consolidate_seen.with([](auto& m) { m.clear(); });
    EXPECT_FALSE(pass(false).contains("skipped")) << c.name;
    clock.advance(c.advance);
    if (c.append) add("another fact " + std::string(c.name));
    EXPECT_EQ(pass(c.force) == kSkipped, c.skipped) << c.name;
  }
  // Without an entries log there is no time to compare: never skipped.
  std::filesystem::remove(jp(mem_dir()));
  engine.for_tests().consolidation._consolidate_seen.with([](auto& m) { m.clear(); });
  const Json first = pass(false);
  EXPECT_EQ(base::dump_spaced(pass(false)), base::dump_spaced(first));
  EXPECT_EQ(base::dump_spaced(first),
            R"({"decayed": 0, "reinforced": 0, "merged": 0, "pruned": 0, "code_stale": 0, "cmd_missing": 0, )"
            R"("insights": 0, "current": 0})");
}

// An entry appended while a pass runs, after its read and before its end
// (held there by the embedder, which the merge step calls), and dated
// seconds before that end: the next pass, forced or not, is not skipped
// and takes it as new, so the duplicate it makes is merged.
TEST_F(PassTest, AnEntryAppendedWhileAPassRunsIsMergedByTheNextPass) {
  tamberlow::testing::FakeClock clock(base::now_unix());
  const std::string text = "deploy with make release from the root";
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "unforced");
    fresh_dir();
    add_aged(text, 1);
    bool appended = false;
    engine.for_tests().models._embedder.with([&](Embedder& e) {
      e = [&, inner = standin_models::hashing_embedder()](const std::vector<std::string>& texts) {
        if (!appended) {
          appended = true;
          // Another writer, as a remember request on its own thread.
          std::thread([&] { add(text); }).join();
          clock.advance(5);
        }
        return inner(texts);
      };
    });
    EXPECT_EQ(pass(false)["merged"], 0);
    ASSERT_TRUE(appended);
    ASSERT_EQ(current().size(), 2u);
    const Json next = pass(force);
    EXPECT_EQ(next.value("merged", 0), 1) << next.dump();
    EXPECT_EQ(current().size(), 1u);
  }
}

// After a pass, a tool changes the log and puts its old modification time
// back: an append, or a file of the same size put in its place. The next
// unforced pass runs and merges the duplicate it brought; a log that only
// the pass itself wrote (decay, merge, compaction) is still skipped.
TEST_F(PassTest, AnUnforcedPassSeesALogChangedWithItsTimeKept) {
  const std::string text = "deploy with make release from the root";
  enum Change { kNone, kAppend, kReplace };
  for (const Change change : {kNone, kAppend, kReplace}) {
    SCOPED_TRACE(change);
    fresh_dir();
    add_aged(text, 1);
    add_aged("the build runs with make all", 1);
    add_aged("the build runs with make all", 1);
    add_aged("an old fact that decays", 60);
    const std::string filler = add_aged("a long unrelated line " + std::string(200, 'x'), 1);
    const Json first = pass(false);
    ASSERT_EQ(first["merged"], 1) << first.dump();
    ASSERT_EQ(first["decayed"], 1) << first.dump();

    const std::string log = jp(mem_dir());
    struct stat was {};
    ASSERT_EQ(::stat(log.c_str(), &was), 0);
    if (change == kAppend) {
      add(text);
    } else if (change == kReplace) {
      // The filler's line gives way to a new duplicate's line of its length.
      std::string lines_now = *base::read_file(log);
      const std::size_t at = lines_now.find(filler);
      ASSERT_NE(at, std::string::npos);
      const std::size_t start = lines_now.rfind('\n', at) + 1;
      const std::size_t end = lines_now.find('\n', at);
      Json dup = store::new_entry(text, "semantic");
      auto line_of = [](const Json& e) {
        tamberlow::testing::TempDir scratch;
        EXPECT_TRUE(store::append_entry(scratch.file("memory.jsonl"), e));
        std::string l = *base::read_file(scratch.file("memory.jsonl"));
        return l.substr(0, l.size() - 1);
      };
      const std::size_t short_by = (end - start) - line_of(dup).size();
      dup["text"] = text + std::string(short_by, ' ');
      const std::string dup_line = line_of(dup);
      ASSERT_EQ(dup_line.size(), end - start);
      lines_now.replace(start, end - start, dup_line);
      ASSERT_TRUE(base::atomic_write(mem_dir() + "/copy", lines_now));
      std::filesystem::rename(mem_dir() + "/copy", log);
    }
    if (change != kNone) {
      const struct timespec times[2] = {was.st_atim, was.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
    }

    const Json next = pass(false);
    if (change == kNone) {
      EXPECT_EQ(next, kSkipped) << next.dump();
    } else {
      EXPECT_EQ(next.value("merged", 0), 1) << next.dump();
    }
  }
}

// The merge step compares every entry no step compared, whatever its date,
// the newest 400 at a time: two near duplicates older than 398 new entries
// are merged by the first pass; older than 400, by the next one, which an
// unchanged log does not skip while entries wait. Once all are compared,
// the log the pass left is skipped again.
TEST_F(PassTest, EveryEntryIsComparedOnceTheNewestFourHundredAtATime) {
  for (const int newer : {398, 399, 400}) {
    SCOPED_TRACE(newer);
    fresh_dir();
    std::vector<Json> records;
    for (const auto& [text, days] : {std::pair{"deploy with make release from the root", 3.0},
                                     std::pair{"Deploy with make release, from the root!", 2.0}}) {
      Json e = store::new_entry(text, "semantic");
      e["created_at"] = e["valid_from"] = ago(days);
      records.push_back(e);
    }
    for (int i = 0; i < newer; ++i) {
      Json e = store::new_entry(fmt::format("note {0} on w{0}a w{0}b w{0}c w{0}d", i), "semantic");
      e["created_at"] = e["valid_from"] = ago(1);
      records.push_back(e);
    }
    ASSERT_TRUE(store::rewrite_log(jp(mem_dir()), records, std::nullopt));

    const bool in_reach = newer + 2 <= static_cast<int>(MERGE_RECENT_CAP) + 1;
    EXPECT_EQ(pass(false)["merged"], in_reach ? 1 : 0);
    if (!in_reach) {
      EXPECT_EQ(pass(false)["merged"], 1);
    }
    EXPECT_EQ(pass(false), kSkipped);
    EXPECT_EQ(current().size(), static_cast<std::size_t>(newer) + 1);
  }
}

// A pinned entry is not the first side: two pinned near duplicates stay,
// and the one unpinned later is compared by the next pass, whatever its
// date, and retired for the one still pinned.
TEST_F(PassTest, AnEntryUnpinnedAfterThePassesIsComparedByTheNextOne) {
  const std::string kept = add_aged("deploy with make release from the root", 3, {{"pinned", true}});
  const std::string unpinned = add_aged("Deploy with make release, from the root!", 3, {{"pinned", true}});
  EXPECT_EQ(pass(false)["merged"], 0);
  EXPECT_EQ(pass()["merged"], 0);
  ASSERT_TRUE(store::append_pin(jp(mem_dir()), unpinned, false));
  EXPECT_EQ(pass(false)["merged"], 1);
  const auto cur = current();
  EXPECT_TRUE(cur.count(kept));
  EXPECT_FALSE(cur.count(unpinned));
}

TEST_F(PassTest, DecayAndReinforcementWriteChangesOfAtLeastTwoHundredths) {
  struct Case {
    const char* text;
    Json type;  // null: no type
    double salience;
    double days;     // age; negative: no dates at all
    int uses;        // recent uses, the last one two days ago
    bool pinned;
    double want;
  };
  const std::vector<Case> cases = {
      {"worked example", "semantic", 0.7, 10, 3, false, 0.74668},
      {"episodic sixty days", "episodic", 0.3, 60, 0, false, 0.0046875},
      {"exactly two hundredths", "episodic", 0.04, 10, 0, false, 0.02},       // one half-life: 0.04 -> 0.02
      {"just under two hundredths", "episodic", 0.0398, 10, 0, false, 0.0398},  // 0.0199 is not written
      {"tiny change", "semantic", 0.06, 1, 0, false, 0.06},
      {"no type decays over thirty days", nullptr, 0.8, 30, 0, false, 0.4},
      {"pinned stays", "semantic", 0.7, 100, 0, true, 0.7},
      {"undated stays", "semantic", 0.7, -1, 0, false, 0.7},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    std::string id;
    if (c.days < 0) {
      Json e = store::new_entry(c.text, c.type);
      e.erase("valid_from");
      e.erase("created_at");
      e["salience"] = c.salience;
      ASSERT_TRUE(store::append_entry(jp(mem_dir()), e));
      id = e["id"];
    } else {
      id = add_aged(c.text, c.days, {{"type", c.type}, {"salience", c.salience}, {"pinned", c.pinned}});
    }
    for (int u = 0; u < c.uses; ++u) add_use(id, ago(2));
    ids.push_back(id);
  }
  const Json stats = pass();
  EXPECT_EQ(stats["decayed"], 3) << stats.dump();
  EXPECT_EQ(stats["reinforced"], 1) << stats.dump();
  const auto cur = current();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NEAR(cur.at(ids[i])["salience"].get<double>(), cases[i].want, 5e-6) << cases[i].text;
  }
}

TEST_F(PassTest, LexicalMergeKeepsTheHigherRankedSideAndNeverAPinnedEntry) {
  const std::string a = add_aged("deploy with make release from the root", 1);
  const std::string b = add_aged("deploy with make release from the root", 1);  // full tie: a stays
  const std::string c = add_aged("Deploy with make release, from the root!", 1);  // same tokens
  const std::string pinned = add_aged("tests run with pytest quick from tests folder", 5, {{"pinned", true}});
  const std::string newer = add_aged("tests run with pytest quick from tests folder", 1, {{"salience", 0.9}});
  const std::string low = add_aged("lint runs with ruff check on src", 1, {{"salience", 0.2}});
  const std::string high = add_aged("lint runs with ruff check on src", 3, {{"salience", 0.8}});
  const std::string other = add_aged("the cache lives in redis", 1);

  const Json stats = pass();
  EXPECT_EQ(stats["merged"], 4) << stats.dump();
  const auto cur = current();
  for (const std::string& kept : {a, pinned, high, other}) EXPECT_TRUE(cur.count(kept)) << kept;
  const auto records = all();
  for (const auto& [dropped, keeper] : std::vector<std::pair<std::string, std::string>>{
           {b, a}, {c, a}, {newer, pinned}, {low, high}}) {
    EXPECT_FALSE(cur.count(dropped));
    EXPECT_FALSE(records.at(dropped)["valid_to"].get<std::string>().empty()) << "retired records stay 30 days";
  }
  const std::string log = base::read_file(jp(mem_dir())).value_or("");
  EXPECT_EQ(log.find("merge:"), std::string::npos) << "the compaction folded the invalidations";
  EXPECT_TRUE(base::parse_iso(base::read_file(mem_dir() + "/.merged-at").value_or("")).has_value());
}

// A project reached through a link is consolidated when no user but this
// one and root could have put or moved the link, or a folder on the way to
// it, there, or, for another user's link, no one else but him in folders of
// his own: every folder on the way is one of those three's and is either
// written by no other user or sticky, and in a sticky folder a link is
// followed only when it is root's. Any other
// link (another user's put, say, in place of a project registered before,
// or in a folder of theirs put in place of one above it; this user's own
// or root's in a folder another may write) is followed nowhere, and
// nothing is merged.
TEST_F(PassTest, AProjectIsReachedThroughALinkOnlyWhereNoOtherUserCouldHavePutIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link of another user's is made by root";
  constexpr uid_t kRoot = 0, kAnother = 1, kThird = 2;  // root is this process's user
  const std::string fact = "deploy with make release from the root";
  tamberlow::testing::TempDir links;
  if (const auto why = tamberlow::testing::way_not_roots_alone(links.path())) GTEST_SKIP() << *why;
  add_aged(fact, 1);
  add_aged(fact, 1);
  // A folder, made in `in`, of `owner` and `mode`.
  const auto folder_of = [](const std::string& in, const std::string& name, uid_t owner, mode_t mode) {
    const std::string folder = in + "/" + name;
    EXPECT_TRUE(std::filesystem::create_directory(folder));
    EXPECT_EQ(::chown(folder.c_str(), owner, tamberlow::testing::kSharedGid), 0);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    return folder;
  };
  const auto consolidated_through = [&](const std::string& folder, uid_t link_owner) {
    const std::string link = folder + "/proj";
    EXPECT_EQ(::symlink(root().c_str(), link.c_str()), 0);
    EXPECT_EQ(::lchown(link.c_str(), link_owner, link_owner), 0);
    Json stats;
    try {
      stats = engine.for_tests().consolidation._consolidate_dir(link + "/.tamberlow/memory", now_, true);
    } catch (const std::exception& e) {
      stats = {{"error", e.what()}};
    }
    const bool merged = stats.value("merged", 0) == 1;
    EXPECT_EQ(current().size(), merged ? 1u : 2u) << stats.dump();
    if (merged) add(fact);  // new since that merge: the next pair to merge
    return merged;
  };
  for (const uid_t link_owner : {kAnother, kRoot}) {
    for (const uid_t folder_owner : {kRoot, kAnother, kThird}) {
      for (const mode_t mode : {0755, 0775, 0777, 01777}) {
        const std::string name = fmt::format("{}-in-{}-{:o}", link_owner, folder_owner, mode);
        SCOPED_TRACE(name);
        // Of the modes, 0755 lets no user but the owner write, and 01777
        // lets no other user rename or remove the link, but lets anyone
        // take its name first, or move a link there: there only root's
        // links are followed.
        const bool vouching = folder_owner == kRoot || folder_owner == link_owner;
        const bool followed = vouching && (mode == 0755 || (mode == 01777 && link_owner == kRoot));
        EXPECT_EQ(consolidated_through(folder_of(links.path(), name, folder_owner, mode), link_owner), followed);
      }
    }
  }
  // The link in a folder of its owner's, 0755, one or two folders below a
  // folder of root's: followed only where no other user may rename what is
  // in that folder.
  for (const bool two_below : {false, true}) {
    for (const mode_t above : {0755, 02775, 0777, 01777}) {
      const std::string name = fmt::format("{}-below-{:o}", two_below ? 2 : 1, above);
      SCOPED_TRACE(name);
      std::string folder = folder_of(links.path(), name, kRoot, above);
      if (two_below) folder = folder_of(folder, "team", kAnother, 0755);
      folder = folder_of(folder, "up", kAnother, 0755);
      EXPECT_EQ(consolidated_through(folder, kAnother), above == 0755 || above == 01777);
    }
  }
}

// By their words alone two entries are one only when the one retired
// restates the one kept: a host, flag, word or negation of its own keeps
// it; words that carry nothing do not.
TEST_F(PassTest, ByWordsAnEntryIsRetiredOnlyWhenItAddsNothing) {
  const std::string host0 = add_aged("deploy billing on host main-0.internal with flag --billing-0", 1);
  const std::string host1 = add_aged("deploy billing on host main-1.internal with flag --billing-1", 1);
  // The newer one stays: retired, the older adds nothing to it...
  const std::string less = add_aged("deploy with make release", 2);
  const std::string more = add_aged("deploy billing with make release", 1);
  // ...or nothing but words that carry nothing...
  const std::string filler = add_aged("always tag the release branch", 2);
  const std::string plain = add_aged("tag the release branch", 1);
  // ...or adds a word of its own, and stays too, as a negation of its own
  // keeps it.
  const std::string more2 = add_aged("run the linter twice before a commit", 2);
  const std::string less2 = add_aged("run the linter before a commit", 1);
  const std::string never = add_aged("never rebase the main branch", 2);
  const std::string rebase = add_aged("rebase the main branch", 1);
  const Json stats = pass();
  EXPECT_EQ(stats["merged"], 2) << stats.dump();
  const auto cur = current();
  for (const std::string& kept : {host0, host1, more, plain, more2, less2, never, rebase}) {
    EXPECT_TRUE(cur.count(kept)) << kept;
  }
  EXPECT_FALSE(cur.count(less));
  EXPECT_FALSE(cur.count(filler));
}

// The fact terms a pass works out are kept for the folder's next writer,
// as the texts give them, for the entries it leaves only: those of an entry
// it merged, or one forgotten before the next pass, are let go.
TEST_F(PassTest, TheFactTermsKeptAreThoseOfTheCurrentEntriesOnly) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 12; ++i) {
    ids.push_back(add_aged(fmt::format("Item {} of the nightly export is written to out/upload/{}.txt", i, i), 2));
  }
  const std::string same = add_aged("item 3 of the NIGHTLY export is written to out/upload/3.txt", 1);
  ASSERT_EQ(pass()["merged"], 1);
  auto kept = [&] {
    std::map<std::uint64_t, std::vector<std::uint64_t>> out;
    if (auto slot = engine.for_tests().corpus._fact_terms(mem_dir())) {
      for (const auto& [key, terms] : slot->by_text) out[key] = terms.meaning;
    }
    return out;
  };
  auto expected = [&] {
    std::map<std::uint64_t, std::vector<std::uint64_t>> out;
    for (const auto& [id, e] : current()) {
      const std::string text = e["text"];
      out[base::fnv1a64(text)] = scoring::fact_terms(text).meaning;
    }
    return out;
  };
  EXPECT_FALSE(current().count(ids[2]) && current().count(same));
  EXPECT_EQ(kept(), expected());
  ASSERT_TRUE(engine.forget("ws", root(), Json(ids[0])));
  pass();
  EXPECT_EQ(current().size(), 11u);
  EXPECT_EQ(kept(), expected());
}

// Compared by their words while a configured embedder does not serve (a
// server named by URL that does not answer), entries are compared again by
// their vectors once it serves: the first pass then is not skipped, and
// merges what its vectors find the same. The two share too few words to be
// one by their words (4 of 7), and say the same: an embedder that puts
// every text in one place finds them one.
TEST_F(PassTest, EntriesComparedWithoutTheirVectorsAreComparedAgainOnceTheyHaveThem) {
  tamberlow::testing::FakeClock clock(base::now_unix());
  env_.set("TAMBERLOW_EMBED_URL", "http://127.0.0.1:9");
  add_aged("deploy it with make release", 1);
  add_aged("please always just deploy it with make release, as we do", 1);
  EXPECT_EQ(pass()["merged"], 0);
  EXPECT_EQ(pass(/*force=*/false), kSkipped);  // no embedder yet: nothing to do
  engine.for_tests().models._embedder.with([](Embedder& e) {
    e = [](const std::vector<std::string>& texts) -> std::optional<std::vector<Embedding>> {
      return std::vector<Embedding>(texts.size(), Embedding{1.0f, 0.0f, 0.0f});
    };
  });
  const Json stats = pass(/*force=*/false);
  EXPECT_EQ(stats["merged"], 1) << stats.dump();
  EXPECT_EQ(current().size(), 1u);
}

TEST_F(PassTest, VectorMergeUsesCosineAndTokenOverlapOnlyForAFirstSideWithoutAVector) {
  bind_hashing(engine);
  const std::string base_fact = add_aged("the api gateway validates bearer tokens before routing", 1);
  pass();  // caches its vector; only entries created from now on are the first side
  // From now on the embedder fails: the new entries get no vector.
  engine.for_tests().models._embedder.with([](Embedder& e) {
    e = [](const std::vector<std::string>&) -> std::optional<std::vector<Embedding>> { return std::nullopt; };
  });
  // text_sim 1.0 >= 0.86: merged, the newer one stays; text_sim 7/10 passes
  // the lexical 0.6 but not the semantic 0.86 that holds with an embedder.
  const std::string same = add("The API gateway validates bearer tokens before routing.");
  const std::string near = add("the api gateway validates bearer tokens before forwarding requests");
  const Json stats = pass();
  EXPECT_EQ(stats["merged"], 1) << stats.dump();
  const auto cur = current();
  EXPECT_FALSE(cur.count(base_fact));
  EXPECT_TRUE(cur.count(same));
  EXPECT_TRUE(cur.count(near));
  EXPECT_EQ(all().at(base_fact)["valid_to"].is_string(), true);
}

TEST_F(PassTest, PruneAfterDecayAtItsBoundaries) {
  struct Case {
    const char* text;
    Json type;
    double salience;
    double days;
    bool used;  // one old use (not recent)
    bool pinned;
    bool pruned;
  };
  const std::vector<Case> cases = {
      {"decays to 0.0514 and stays", "semantic", 0.33, 121, false, false, false},
      {"decays to 0.0482 and goes", "semantic", 0.31, 121, false, false, true},
      {"exactly 120 days stays", "semantic", 0.01, 120, false, false, false},
      {"just over 120 days goes", "semantic", 0.01, 120.01, false, false, true},
      {"one use stays", "semantic", 0.01, 121, true, false, false},
      {"a type outside the list stays", "note", 0.01, 121, false, false, false},
      {"no type counts as semantic", nullptr, 0.01, 121, false, false, true},
      {"pinned stays", "semantic", 0.01, 121, false, true, false},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    const std::string id = add_aged(c.text, c.days, {{"type", c.type}, {"salience", c.salience}, {"pinned", c.pinned}});
    if (c.used) add_use(id, ago(100));
    ids.push_back(id);
  }
  const Json stats = pass();
  EXPECT_EQ(stats["pruned"], 3) << stats.dump();
  const auto cur = current();
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cur.count(ids[i]) == 0, cases[i].pruned) << cases[i].text;
}

// A pin that lands between a pass's read and its write, as the pin request
// writes it: under the directory's write lock, once the entry is found
// current. The first entry the pass is about to retire is pinned.
std::string g_pin_dir, g_pinned;

void pin_before_the_write(const std::string& id) {
  if (!g_pinned.empty()) return;
  store::DirWriteLock hold(g_pin_dir);
  const store::Record latest = store::latest_version(store::jsonl_path(g_pin_dir), id);
  ASSERT_TRUE(latest && !base::truthy(latest->value("valid_to", Json())));
  ASSERT_TRUE(store::append_pin(store::jsonl_path(g_pin_dir), id));
  g_pinned = id;
}

TEST_F(PassTest, APinAcknowledgedWhileAPassRunsIsNeverUndoneByIt) {
  g_pin_dir = mem_dir();
  // What the pass read says retire; the pin lands after that read, before
  // the retirement: one of two true duplicates, then an old unused entry.
  struct Case {
    const char* name;
    std::vector<Json> entries;  // {text, days[, salience]}
    const char* count;          // the stat that would have counted it
  };
  const std::vector<Case> cases = {
      {"merge", {{"the build runs with make all", 1}, {"the build runs with make all", 1}}, "merged"},
      {"prune", {{"an unused fact from long ago", 200, 0.01}}, "pruned"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(mem_dir());
    ASSERT_TRUE(base::make_dirs(mem_dir()));
    for (const Json& e : c.entries) {
      Json extra = Json::object();
      if (e.size() > 2) extra["salience"] = e[2];
      add_aged(e[0].get<std::string>(), e[1].get<double>(), extra);
    }
    g_pinned.clear();
    set_retire_seam_for_testing(pin_before_the_write);
    const Json stats = pass();
    set_retire_seam_for_testing(nullptr);
    ASSERT_FALSE(g_pinned.empty()) << c.name << ": the pass retired nothing " << stats.dump();
    // Still current and pinned once the compaction rewrote the log; its
    // duplicate may go into it.
    const auto cur = current();
    ASSERT_TRUE(cur.count(g_pinned)) << c.name << " " << stats.dump();
    EXPECT_EQ(cur.at(g_pinned).value("pinned", false), true) << c.name;
    EXPECT_EQ(stats[c.count], static_cast<int>(c.entries.size()) - 1) << c.name << " " << stats.dump();
  }
}

TEST_F(PassTest, CompactionKeepsRetiredRecordsForThirtyDaysIncludingOnesRetiredDuringThePass) {
  // Retired before the pass: valid_to exactly at the cutoff stays, a second older goes.
  const std::string cutoff = add("retired at the cutoff", {{"valid_to", ago(30)}});
  const std::string older = add("retired before the cutoff", {{"valid_to", ago(30.00002)}});
  const std::string kept = add_aged("a fact that stays current", 1);
  const std::string forgotten = add_aged("a fact forgotten while the pass runs", 1);
  const std::string pruned = add_aged("an unused fact from long ago", 200, {{"salience", 0.01}});
  // The embedder is called in the merge step, between the pass's first read
  // and its compaction: another writer retires an entry then.
  std::atomic<bool> once{false};
  engine.for_tests().models._embedder.with([&](Embedder& e) {
    e = [&, inner = standin_models::hashing_embedder()](const std::vector<std::string>& texts) {
      if (!once.exchange(true)) store::append_invalidation(jp(mem_dir()), forgotten, "forget");
      return inner(texts);
    };
  });
  const Json stats = pass();
  ASSERT_TRUE(once.load());
  EXPECT_EQ(stats["pruned"], 1);
  EXPECT_EQ(stats["current"], 1);
  const auto records = all();
  EXPECT_TRUE(records.count(cutoff));
  EXPECT_FALSE(records.count(older));
  EXPECT_TRUE(records.count(kept));
  EXPECT_TRUE(records.count(pruned)) << "retired by this pass";
  EXPECT_TRUE(records.count(forgotten)) << "retired by another writer during the pass";
  EXPECT_FALSE(records.at(forgotten)["valid_to"].get<std::string>().empty());
  // Each id once: the forgotten entry appears in the first read as current
  // and in the re-read as retired.
  EXPECT_EQ(store::load_entries(jp(mem_dir())).size(), 4u);
}

TEST_F(PassTest, OnePassAtATimePerDirectoryAndTheFlushDoesNotWait) {
  const std::string id = add_aged("an old fact that decays", 60);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  engine.for_tests().models._embedder.with([&](Embedder& e) {
    e = [&, released, inner = standin_models::hashing_embedder()](const std::vector<std::string>& texts) {
      if (first.exchange(false)) {
        entered.set_value();
        released.wait();
      }
      return inner(texts);
    };
  });
  engine.for_tests().state.add_seen_root(root());
  engine.for_tests().state._dirty_dirs.with([&](std::set<std::string>& d) { d.insert(mem_dir()); });

  auto forced = std::async(std::launch::async, [&] { return pass(true); });
  entered.get_future().wait();  // the forced pass holds the directory
  auto periodic = std::async(std::launch::async, [&] { return engine.consolidate_all(now_); });
  engine.for_tests().consolidation._flush_warm_reflection();  // returns at once, the mark stays
  EXPECT_TRUE(engine.for_tests().state._dirty_dirs.snapshot().count(mem_dir()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(periodic.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();

  EXPECT_EQ(forced.get()["decayed"], 1);
  const Json totals = periodic.get();
  EXPECT_EQ(totals["scopes"], 1) << totals.dump();
  EXPECT_EQ(totals["decayed"], 0) << "the second pass found the directory unchanged";
  // Decayed once: 0.5 * 0.5^(60/45).
  EXPECT_NEAR(current().at(id)["salience"].get<double>(), 0.5 * std::pow(0.5, 60.0 / 45.0), 1e-9);
}

// The pass folds every use line (a use of two days ago too: a line per use
// is the form older builds wrote each block's uses in) and the co-use rows
// older than the window into the records at the head of their files; the
// use counts, recent uses and times read back and the pair counts stay what
// they were, and younger rows stay as lines.
TEST_F(PassTest, CompactionFoldsEveryUseLineAndTheRowsOlderThanTheWindow) {
  const std::string a = add_aged("alpha", 60), b = add_aged("beta", 60);
  const std::string assoc = store::assoc_path(mem_dir());
  for (double days : {40.0, 39.0, 20.0, 2.0}) {
    add_use(a, ago(days));
    add_use(b, ago(days));
    ASSERT_TRUE(base::append_locked(assoc, Json{{"co", {a, b}}, {"at", ago(days)}}.dump() + "\n"));
  }
  const auto uses_of = [&](const std::string& id) {
    const Json e = all().at(id);
    return std::make_tuple(e["use_count"].get<long long>(), e["_uses_recent"].get<long long>(),
                           e["last_used"].get<std::string>());
  };
  const auto before = uses_of(a);
  ASSERT_EQ(std::get<0>(before), 4);
  pass();
  EXPECT_EQ(uses_of(a), before);
  const std::vector<std::string> use_lines = lines(store::uses_path(jp(mem_dir())));
  ASSERT_EQ(use_lines.size(), 1u);
  EXPECT_TRUE(use_lines[0].starts_with("{\"uses_rollup\": {"));
  const std::vector<std::string> rows = lines(assoc);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].starts_with("{\"co_counts\": {"));
  const std::vector<store::AssocCount> counts = store::load_assoc(assoc);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].n, 4);
  // A second pass finds nothing more to fold.
  const std::string folded = *base::read_file(store::uses_path(jp(mem_dir())));
  pass();
  EXPECT_EQ(*base::read_file(store::uses_path(jp(mem_dir()))), folded);
}

// Records a sync tool or a hand brought into the co-use file that name no
// memory of the folder (a counts record of ten megabytes of ids, a set's
// fold of a set of such ids), after the recent rows a pass leaves as they
// are, or appended once a pass had folded the file: the next pass leaves
// none of them, and the pairs of the memories count what they counted.
TEST_F(PassTest, ForgedCoUseRecordsOfNoMemoryGoAtTheNextPass) {
  const std::string a = add_aged("alpha", 60), b = add_aged("beta", 60);
  const std::string assoc = store::assoc_path(mem_dir());
  ASSERT_TRUE(base::append_locked(assoc, Json{{"co", {a, b}}, {"at", ago(1)}}.dump() + "\n"));
  // Ids no memory has, each paired with the next, and the one true pair.
  Json ids = Json::array({a, b});
  Json pairs = Json::array({0, 1, 3});
  for (int i = 0; i < 213000; ++i) {
    ids.push_back(fmt::format("{:032x}", 0xf00000u + static_cast<unsigned>(i)));
    if (i > 0) pairs.insert(pairs.end(), {i + 1, i + 2, 1});
  }
  const std::string forged = Json{{"co_counts", {{"ids", ids}, {"pairs", pairs}}}}.dump() + "\n";
  ASSERT_GT(forged.size(), 10000000u);
  const std::string stray_a = ids[2].get<std::string>(), stray_b = ids[3].get<std::string>();
  const std::string set_of_none =
      Json{{"set", "00000000000000ff"}, {"ids", {stray_a, stray_b}}}.dump() + "\n" +
      Json{{"co_sets", {{"set", "00000000000000ff"}, {"first", 0}, {"n", 40}, {"with", {a, 0, 2}}}}}.dump() + "\n";
  const auto counted = [&] {
    std::map<std::pair<std::string, std::string>, long long> out;
    for (const store::AssocCount& c : store::load_assoc(assoc)) out[{c.a, c.b}] += c.n;
    return out;
  };
  const std::map<std::pair<std::string, std::string>, long long> before = {{{a, b}, 1}};
  ASSERT_EQ(counted(), before);

  ASSERT_TRUE(base::append_locked(assoc, forged + set_of_none));
  std::map<std::pair<std::string, std::string>, long long> with_forged = before;
  with_forged[{a, b}] += 3;
  pass();
  EXPECT_EQ(counted(), with_forged);
  std::string left = *base::read_file(assoc);
  EXPECT_EQ(left.find(stray_a), std::string::npos);
  EXPECT_EQ(left.find("00000000000000ff"), std::string::npos);
  EXPECT_LT(left.size(), 1024u) << "of " << forged.size() << " bytes forged";

  ASSERT_TRUE(base::append_locked(assoc, forged + set_of_none));
  with_forged[{a, b}] += 3;
  pass();
  EXPECT_EQ(counted(), with_forged);
  left = *base::read_file(assoc);
  EXPECT_EQ(left.find(stray_a), std::string::npos);
  EXPECT_EQ(left.find("00000000000000ff"), std::string::npos);
  EXPECT_LT(left.size(), 1024u) << "of " << forged.size() << " bytes forged";
}

// A pass folds the rows of thousands of pinned memories (more than a counts
// record of their pairs could hold within the bound readers take a line
// to) into records every reader reads whole: after it, and in an engine
// started anew, each memory's co-use pairs and counts, the memories `get`
// shows beside one, the use counts and the statistics are what they were,
// whether the rows were written as older builds wrote them (every id
// listed) or as blocks are recorded now; and both files hold lines of a
// record's length, the co-use file a few hundred bytes a pin (a record of
// their pairs would take some ten thousand).
TEST_F(PassTest, ThousandsOfPinnedMemoriesFoldIntoRecordsEveryReaderReadsWhole) {
  constexpr int kPins = 1500, kOthers = 12, kBlocks = 12;
  const std::string assoc = store::assoc_path(mem_dir());
  const std::string uses = store::uses_path(jp(mem_dir()));
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "rows as older builds wrote them" : "blocks as they are recorded now");
    fresh_dir();
    std::vector<Json> records;
    std::vector<std::string> pins, others;
    store::NewEntryOptions pinned;
    pinned.pinned = true;
    for (int i = 0; i < kPins; ++i) {
      records.push_back(store::new_entry(fmt::format("team rule {}: keep the changelog current", i), "semantic", pinned));
      pins.push_back(records.back()["id"].get<std::string>());
    }
    const char* facts[kOthers] = {"the deploy script lives in ops", "staging runs on postgres fifteen",
                                  "lint rules come from eslint", "release tags follow semver",
                                  "docker images build nightly", "the cache warms at boot",
                                  "tokens expire after an hour", "retries back off twice",
                                  "schemas migrate with alembic", "queues drain before shutdown",
                                  "metrics ship to prometheus", "backups rotate weekly"};
    for (int i = 0; i < kOthers; ++i) {
      records.push_back(store::new_entry(facts[i], "semantic"));
      others.push_back(records.back()["id"].get<std::string>());
    }
    ASSERT_TRUE(store::rewrite_log(jp(mem_dir()), records, std::nullopt));
    const LoadedEntries entries = engine.for_tests().corpus._load_all(root(), "project");
    // Blocks 20 to 17 days old, past the window: each every pin and three
    // of the others.
    for (int b = 0; b < kBlocks; ++b) {
      const double at = now_.unix_seconds() - (20.0 - b / 4.0) * base::kSecondsPerDay;
      std::vector<std::string> shown = pins;
      for (int k : {b, (b * 5 + 1) % kOthers, (b * 7 + 3) % kOthers}) {
        if (std::find(shown.begin(), shown.end(), others[k]) == shown.end()) shown.push_back(others[k]);
      }
      if (listed) {
        const std::string when = base::iso_from_unix(at, false);
        std::string lines_of_uses;
        for (const std::string& id : shown) lines_of_uses += Json{{"use", id}, {"at", when}}.dump() + "\n";
        ASSERT_TRUE(base::append_locked(uses, lines_of_uses));
        std::sort(shown.begin(), shown.end());
        ASSERT_TRUE(base::append_locked(assoc, Json{{"co", shown}, {"at", when}}.dump() + "\n"));
      } else {
        tamberlow::testing::FakeClock clock(at);
        engine.for_tests().corpus._record_uses(entries, std::vector<Json>(shown.begin(), shown.end()));
      }
    }

    const std::vector<std::string> asked = {pins[0], pins[kPins / 2], pins.back(), others[0], others[5]};
    using Pairs = std::vector<std::tuple<std::string, std::string, long long>>;
    const auto pairs_in = [&](MemoryEngine& e) {
      std::map<std::string, Pairs> out;
      const std::shared_ptr<const AssocSlot> slot = e.for_tests().corpus._load_assoc_cached(assoc);
      for (const std::string& id : asked) {
        const std::string_view one[] = {id};
        for (const AssocRows::Pair& p : slot->rows.pairs_of(one)) {
          out[id].emplace_back(slot->rows.id(p.a), slot->rows.id(p.b), p.n);
        }
      }
      return out;
    };
    const auto uses_in = [&] {
      std::map<std::string, std::tuple<Json, Json, Json>> out;
      for (const auto& [id, e] : all()) out[id] = {e.value("use_count", Json()), e.value("_uses_recent", Json()), e.value("last_used", Json())};
      return out;
    };
    const auto related = [&](MemoryEngine& e) {
      return std::make_pair(e.get_entry("w", root(), others[0])["related"], e.get_entry("w", root(), pins[7])["related"]);
    };
    const std::map<std::string, Pairs> pairs_before = pairs_in(engine);
    ASSERT_EQ(pairs_before.at(pins[0]).size(), static_cast<std::size_t>(kPins - 1 + kOthers));
    ASSERT_EQ(std::get<2>(pairs_before.at(pins[0]).front()), kBlocks);  // two pins: together in every block
    const auto uses_before = uses_in();
    ASSERT_EQ(std::get<0>(uses_before.at(pins[3])), kBlocks);
    const auto related_before = related(engine);
    const Json stats_before = engine.stats(root(), 30);

    {
      tamberlow::testing::StderrCapture err;
      pass();
      EXPECT_EQ(err.text().find("is damaged"), std::string::npos) << err.text();
    }
    for (const std::string& path : {uses, assoc}) {
      for (const std::string& line : lines(path)) EXPECT_LE(line.size(), store::FOLD_LINE_MAX) << path;
    }
    EXPECT_LT(base::read_file(assoc)->size(), 400u * kPins);
    MemoryEngine restarted;
    for (MemoryEngine* e : {&engine, &restarted}) {
      EXPECT_EQ(pairs_in(*e), pairs_before);
      EXPECT_EQ(related(*e), related_before);
      EXPECT_EQ(e->stats(root(), 30), stats_before);
    }
    EXPECT_EQ(uses_in(), uses_before);
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
