// Facts that differ in what matters stay two facts, through a real daemon
// child, with the stand-in model server serving vectors over HTTP and with
// no embedder at all: a fact beside a stored one that names another host,
// number, version, path or flag, negates where it does not, or puts one
// word in place of another is stored by remember, its batch and
// extraction, and no pass (forced, or the daemon's own loop) retires it,
// however alike the vectors or the words are; the same fact told again in
// other case, spacing, punctuation, word order, forms of its words or with
// words that carry nothing is still kept out, and a pass merges it, its
// log naming each memory it retired and the one it went into. A fact that
// may correct a stored one is judged by an extractor that is up, or stored
// beside it with a reply naming it.
#include "engine/base/files.h"
#include "engine/base/regex.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace store = entry_vault;

// A fact told beside a stored one.
struct ToldFact {
  const char* kind;  // what sets it apart from the stored fact, or makes it the same
  std::string text;
  bool same;  // the stored fact again
};

// A stored fact and what is told beside it.
struct FactPair {
  std::string stored;
  std::vector<ToldFact> told;
};

const std::vector<FactPair>& fact_pairs() {
  static const std::vector<FactPair> all = {
      {"The staging database runs on db-stage-1 in the Frankfurt region",
       {{"a host", "The staging database runs on db-stage-2 in the Frankfurt region", false},
        {"case", "THE STAGING DATABASE RUNS ON DB-STAGE-1 IN THE FRANKFURT REGION", true}}},
      {"Item 8 of the nightly export is written to out/upload/8.txt",
       {{"a number and a path", "Item 620 of the nightly export is written to out/upload/620.txt", false}}},
      {"Pin node to version 18.19.1 in the build image of the web app",
       {{"a version", "Pin node to version 18.20.1 in the build image of the web app", false}}},
      {"Run the integration suite with the --retry flag on every merge",
       {{"a flag", "Run the integration suite with the --shard flag on every merge", false}}},
      {"Use the staging database for the weekly load tests of checkout",
       {{"negation", "Never use the staging database for the weekly load tests of checkout", false}}},
      {"Do not cache the node modules between the CI runs of the web app",
       {{"negation dropped", "Do cache the node modules between the CI runs of the web app", false}}},
      {"The billing rule is checked by the gateway before every deploy",
       {{"a word in place of another", "The login rule is checked by the gateway before every deploy", false}}},
      {"A refund is recorded in the ledger table by the payments worker",
       {{"a word in place of another", "A charge is recorded in the ledger table by the payments worker", false}}},
      {"Invoices are emailed to the customers every Monday morning",
       {{"a paraphrase with another word", "Invoices are mailed to the customers every Monday morning", false}}},
      {"Deploys go out from the release branch on Tuesday afternoons",
       {{"spacing", "Deploys  go out   from the release branch on Tuesday  afternoons", true},
        {"punctuation", "Deploys go out, from the release branch, on Tuesday afternoons!", true},
        {"word order", "On Tuesday afternoons deploys go out from the release branch", true}}},
      {"Run the linter before pushing any branch to the main repository",
       {{"filler words", "Please always run the linter before pushing any branch to the main repository", true}}},
      {"The mailer deploys from the release branch every Tuesday morning",
       {{"forms of its words", "The mailer is deployed from the release branch every Tuesday morning", true}}},
      // A preposition, conjunction, modal verb or demonstrative carries the
      // fact, and so does a name in capitals.
      {"Backups are copied from S3 every night.",
       {{"a preposition", "Backups are copied to S3 every night.", false}}},
      {"The feature flag NEW_CHECKOUT is off in staging.",
       {{"a preposition", "The feature flag NEW_CHECKOUT is on in staging.", false}}},
      {"Bob is the on-call engineer next week.",
       {{"a demonstrative", "Bob is the on-call engineer this week.", false}}},
      {"The cache is kept out of the container.",
       {{"prepositions", "The cache is kept in the container.", false}}},
      {"Deploys need approval from Alice and Bob.",
       {{"a conjunction", "Deploys need approval from Alice or Bob.", false},
        {"a word stressed in capitals", "Deploys need approval from Alice AND Bob.", true}}},
      {"Contractors must delete all staging projects.",
       {{"a modal verb", "Contractors can delete all staging projects.", false},
        {"filler words", "Contractors must just delete all the staging projects.", true}}},
      {"The release job runs by midnight.", {{"a preposition", "The release job runs at midnight.", false}}},
      {"The app reads its port from APP_PORT.",
       {{"a name in capitals", "The app reads its port from PORT.", false}}},
  };
  return all;
}

// Every fact told, in order, with its pair's index.
std::vector<std::pair<std::size_t, const ToldFact*>> told_facts() {
  std::vector<std::pair<std::size_t, const ToldFact*>> out;
  for (std::size_t p = 0; p < fact_pairs().size(); ++p) {
    for (const ToldFact& t : fact_pairs()[p].told) out.emplace_back(p, &t);
  }
  return out;
}

std::string told_beside(std::size_t p, const ToldFact& t) {
  return fmt::format("{} ({}): \"{}\" beside \"{}\"", t.kind, t.same ? "the same fact" : "another fact", t.text,
                     fact_pairs()[p].stored);
}

// How the daemon compares facts.
enum class FactModels { kStandIn, kNone };

std::string models_name(FactModels m) { return m == FactModels::kStandIn ? "stand-in serving" : "no embedder"; }

// Each pair alike as the daemon measures it: by the stand-in's vectors at
// or over the duplicate bound, by their words over the word bound. So only
// what the facts say sets the distinct ones apart.
TEST(DistinctFactsFixture, EveryPairIsAlikeByVectorsAndByWords) {
  const Embedder embed = standin_models::hashing_embedder();
  for (const auto& [p, t] : told_facts()) {
    const std::vector<std::string> texts = {model_runtime::_e5_passage(fact_pairs()[p].stored),
                                            model_runtime::_e5_passage(t->text)};
    const std::optional<std::vector<Embedding>> v = embed(texts);
    ASSERT_TRUE(v && v->size() == 2);
    const double cosine = scoring::_cosine(std::span<const float>((*v)[0]), std::span<const float>((*v)[1]));
    EXPECT_GE(cosine, scoring::DUP_SIM_SEMANTIC) << told_beside(p, *t);
    EXPECT_GE(scoring::text_sim(fact_pairs()[p].stored, t->text), scoring::DUP_SIM_LEXICAL) << told_beside(p, *t);
  }
}

class DistinctFacts : public ::testing::TestWithParam<FactModels> {
 protected:
  void TearDown() override { model_runtime::kill_spawned_llms(); }

  std::map<std::string, std::string> daemon_env() {
    std::map<std::string, std::string> env = {{"HOME", tmp_.file("home")}};
    if (GetParam() == FactModels::kStandIn) {
      const std::string& url = standin_models::server_url();
      env["TAMBERLOW_EMBED_URL"] = url;
      env["TAMBERLOW_RERANK_URL"] = url;
    }
    return env;
  }
  void wait_ready(DaemonChild& d) {
    if (GetParam() == FactModels::kStandIn) {
      ASSERT_TRUE(d.wait_embedder()) << d.err();
    } else {
      ASSERT_TRUE(d.wait_listening()) << d.err();
    }
  }

  static Json call(const DaemonChild& d, const std::string& root, Json req) {
    req["root"] = root;
    req["ws"] = "w1";
    return d.call(req, 60.0);
  }
  // The texts of the project's current memories, by id.
  static std::map<std::string, std::string> stored(const DaemonChild& d, const std::string& root) {
    std::map<std::string, std::string> out;
    const Json listed = call(d, root, {{"op", "list"}});
    for (const Json& e : listed["entries"]) out[e["id"]] = e["text"];
    return out;
  }
  // Stores every pair's fact in a fresh project; their ids by pair.
  static std::vector<std::string> store_pairs(const DaemonChild& d, const std::string& root) {
    Json facts = Json::array();
    for (const FactPair& p : fact_pairs()) facts.push_back({{"text", p.stored}});
    const Json r = call(d, root, {{"op", "remember"}, {"facts", facts}});
    EXPECT_EQ(r.value("added", 0), static_cast<long long>(fact_pairs().size())) << r.dump();
    std::vector<std::string> ids;
    for (const Json& id : r.value("ids", Json::array())) ids.push_back(id.is_string() ? id.get<std::string>() : "");
    return ids;
  }

  tamberlow::testing::TempDir tmp_;
};

// ToldFact one at a time, in one batch and as extraction's candidates: each
// other fact is stored, each same fact kept out as a duplicate of its pair's.
TEST_P(DistinctFacts, RememberABatchAndExtractionStoreOtherFactsOnly) {
  DaemonChild d(real_daemon(daemon_env()));
  wait_ready(d);
  const auto told = told_facts();
  std::size_t others = 0;
  for (const auto& [p, t] : told) others += !t->same;

  {
    SCOPED_TRACE("remember, " + models_name(GetParam()));
    tamberlow::testing::TempDir project;
    const std::vector<std::string> ids = store_pairs(d, project.path());
    for (const auto& [p, t] : told) {
      const Json r = call(d, project.path(), {{"op", "remember"}, {"text", t->text}});
      if (t->same) {
        EXPECT_EQ(r.value("duplicate_of", Json()), ids[p]) << told_beside(p, *t) << "\n" << r.dump();
        EXPECT_EQ(r.value("id", Json()), nullptr) << told_beside(p, *t);
      } else {
        EXPECT_TRUE(r.value("id", Json()).is_string()) << told_beside(p, *t) << "\n" << r.dump();
        EXPECT_FALSE(r.contains("duplicate_of")) << told_beside(p, *t) << "\n" << r.dump();
      }
    }
    EXPECT_EQ(stored(d, project.path()).size(), fact_pairs().size() + others);
  }
  {
    SCOPED_TRACE("a batch, " + models_name(GetParam()));
    tamberlow::testing::TempDir project;
    const std::vector<std::string> ids = store_pairs(d, project.path());
    Json facts = Json::array();
    for (const auto& [p, t] : told) facts.push_back({{"text", t->text}});
    const Json r = call(d, project.path(), {{"op", "remember"}, {"facts", facts}});
    EXPECT_EQ(r.value("added", 0), static_cast<long long>(others)) << r.dump();
    ASSERT_EQ(r["ids"].size(), told.size()) << r.dump();
    for (std::size_t k = 0; k < told.size(); ++k) {
      const auto& [p, t] = told[k];
      EXPECT_EQ(r["ids"][k].is_string(), !t->same) << told_beside(p, *t) << "\n" << r.dump();
      EXPECT_EQ(r["duplicate_of"][k], t->same ? Json(ids[p]) : Json(nullptr)) << told_beside(p, *t) << "\n" << r.dump();
    }
  }
  {
    SCOPED_TRACE("extraction's candidates, " + models_name(GetParam()));
    tamberlow::testing::TempDir project;
    store_pairs(d, project.path());
    Json candidates = Json::array();
    for (const auto& [p, t] : told) candidates.push_back({{"text", t->text}});
    const Json x = call(d, project.path(), {{"op", "extract"}, {"candidates", candidates}});
    EXPECT_EQ(x["stats"].value("added", 0), static_cast<long long>(others)) << x.dump();
    EXPECT_EQ(x["stats"].value("skipped", 0), static_cast<long long>(told.size() - others)) << x.dump();
    std::multiset<std::string> texts;
    for (const auto& [id, text] : stored(d, project.path())) texts.insert(text);
    for (const auto& [p, t] : told) EXPECT_EQ(texts.count(t->text), t->same ? 0u : 1u) << told_beside(p, *t);
  }
  EXPECT_EQ(d.err().find("Sanitizer"), std::string::npos) << d.err();
}

// Facts written to the log as a pull or a sync tool brings them, beside
// forty that differ only in a number and a path: a pass merges only each
// same fact, into its pair's stored fact or one of its other tellings, and
// its log names every memory it retired and the one it went into; every
// other fact stays. Forced ("consolidate"), and, with the stand-in, the
// daemon's own loop.
TEST_P(DistinctFacts, APassMergesOnlyTheSameFactsAndNamesEach) {
  for (const bool forced : {true, false}) {
    if (!forced && GetParam() == FactModels::kNone) continue;  // the word test is the forced pass's
    SCOPED_TRACE(std::string(forced ? "a forced pass, " : "the daemon's loop, ") + models_name(GetParam()));
    tamberlow::testing::TempDir project;
    // Each memory's group: the facts that are one (a pair's stored fact and
    // its same tellings); every other fact a group of its own.
    std::map<std::string, std::string> group_of;
    std::vector<Json> records;
    auto add = [&](const std::string& text, const std::string& group) {
      records.push_back(store::new_entry(text, "semantic"));
      group_of[records.back()["id"]] = group;
    };
    std::size_t same = 0;
    for (std::size_t p = 0; p < fact_pairs().size(); ++p) {
      add(fact_pairs()[p].stored, fmt::format("pair {}", p));
      for (const ToldFact& t : fact_pairs()[p].told) {
        add(t.text, t.same ? fmt::format("pair {}", p) : t.text);
        same += t.same;
      }
    }
    for (int i = 1; i <= 40; ++i) {
      const std::string item = fmt::format("Item {} of the nightly export is written to out/upload/{}.txt", i * 7, i * 7);
      add(item, item);
    }
    const std::string dir = store::project_memory_dir(project.path());
    ASSERT_TRUE(base::make_dirs(dir) && store::rewrite_log(store::jsonl_path(dir), records, std::nullopt));

    std::map<std::string, std::string> env = daemon_env();
    DaemonChild d(forced ? real_daemon(env) : quick_daemon(env));
    wait_ready(d);
    long long merged = 0;
    if (forced) {
      const Json r = call(d, project.path(), {{"op", "consolidate"}});
      ASSERT_EQ(r["ok"], true) << r.dump() << d.err();
      merged = r["stats"].value("merged", -1);
    } else {
      // The loop's passes, once it knows the project: what they merged, as
      // their log lines say, until every same fact is merged (a pass that
      // began before the ping merges nothing of it).
      ASSERT_EQ(call(d, project.path(), {{"op", "ping"}})["ok"], true);
      static const base::Regex line(R"(consolidated \{'scopes': \d+, 'merged': (\d+),)");
      auto loop_merged = [&] {
        const std::string err = d.err();
        long long sum = 0;
        for (const base::Match& m : line.find_all(err)) sum += std::stoll(m.str(1));
        return sum;
      };
      auto passes = [&] {
        const std::string err = d.err();
        return line.find_all(err).size();
      };
      EXPECT_TRUE(tamberlow::testing::wait_until([&] { return loop_merged() >= static_cast<long long>(same); }, 120.0))
          << d.err();
      // Two more passes: none merges anything else.
      const std::size_t seen = passes();
      EXPECT_TRUE(tamberlow::testing::wait_until([&] { return passes() >= seen + 2; }, 120.0)) << d.err();
      merged = loop_merged();
    }
    EXPECT_EQ(merged, static_cast<long long>(same)) << d.err();

    // The log names each: the memory retired, into one of its own group.
    static const base::Regex named(R"(consolidation of \S+: memory (\S+) merged into (\S+), its near duplicate)");
    const std::string err = d.err();
    const std::vector<base::Match> lines = named.find_all(err);
    EXPECT_EQ(lines.size(), same) << d.err();
    std::set<std::string> retired;
    for (const base::Match& m : lines) {
      ASSERT_TRUE(group_of.contains(m.str(1)) && group_of.contains(m.str(2))) << m.str(0);
      EXPECT_EQ(group_of[m.str(1)], group_of[m.str(2)]) << m.str(0);
      retired.insert(m.str(1));
    }
    // One memory of each group stays, and no other.
    const std::map<std::string, std::string> current = stored(d, project.path());
    std::map<std::string, int> per_group;
    for (const auto& [id, text] : current) {
      ASSERT_TRUE(group_of.contains(id)) << text;
      ++per_group[group_of[id]];
      EXPECT_FALSE(retired.contains(id)) << text;
    }
    EXPECT_EQ(current.size(), records.size() - same);
    for (const auto& [group, n] : per_group) EXPECT_EQ(n, 1) << group;
    EXPECT_EQ(d.err().find("Sanitizer"), std::string::npos) << d.err();
  }
}

// A fact told beside a stored one it may correct: alike enough to be its
// duplicate, or a near match by vectors whose words are alike, yet saying
// something it does not.
struct Correction {
  std::string stored;
  std::string told;
  std::string verdict;  // what a judging extractor answers for the pair
};

const std::vector<Correction>& corrections() {
  static const std::vector<Correction> all = {
      {"The upload size limit is 10 MB.", "The upload size limit is now 25 MB.",
       "update"},
      {"The mailer retries a failed send 5 times.",
       "The mailer now retries a failed send 8 times.", "update"},
      {"Invoices are mailed to customers on Monday.",
       "Invoices are mailed to all customers on Monday.", "confirm"},
      {"Backups are copied from S3 every night.",
       "Backups are copied to S3 every night.", "separate"},
  };
  return all;
}

// Each correction is alike to its stored fact by words, and by the
// stand-in's vectors alike enough to be its duplicate or a near match
// below that bound (a short fact whose numbers changed), both kinds told.
TEST(DistinctFactsFixture, EveryCorrectionResemblesItsStoredFact) {
  const Embedder embed = standin_models::hashing_embedder();
  std::set<bool> over_bound;
  for (const Correction& c : corrections()) {
    const std::optional<std::vector<Embedding>> v =
        embed({model_runtime::_e5_passage(c.stored), model_runtime::_e5_passage(c.told)});
    ASSERT_TRUE(v && v->size() == 2);
    const double sim = scoring::_cosine(std::span<const float>((*v)[0]),
                                        std::span<const float>((*v)[1]));
    EXPECT_GE(sim, scoring::RECONCILE_MIN_SIM) << c.told;
    over_bound.insert(sim >= scoring::DUP_SIM_SEMANTIC);
    EXPECT_GE(scoring::text_sim(c.stored, c.told), scoring::DUP_SIM_LEXICAL) << c.told;
  }
  EXPECT_EQ(over_bound.size(), 2u);
}

// A correction through remember, its batch and extraction. An extractor
// that is up judges each pair: an update retires the stored fact as the
// new one is written, a confirm keeps the new one out as restating it,
// and "separate" keeps both. With no extractor, the fact is stored beside
// the one it resembles, and the reply names that memory with the step
// that replaces it.
TEST_P(DistinctFacts, ACorrectionMeetsTheFactItCorrects) {
  // The judge: one verdict for a remembered fact's pair, or one for each
  // pair of the extraction, which shows every correction at once.
  tamberlow::testing::TempDir script_dir;
  Json all_verdicts = Json::array();
  for (std::size_t k = 0; k < corrections().size(); ++k) all_verdicts.push_back({{"i", k}, {"op", corrections()[k].verdict}});
  Json script = Json::array();
  script.push_back({{"match", fmt::format("{}. NEW: ", corrections().size() - 1)}, {"reply", all_verdicts.dump()}});
  for (const Correction& c : corrections()) {
    const Json verdict = Json::array({Json{{"i", 0}, {"op", c.verdict}}});
    script.push_back({{"match", "0. NEW: " + c.told + "\n"}, {"reply", verdict.dump()}});
  }
  const std::string judge = standin_models::scripted_server(script_dir, script);
  ASSERT_FALSE(judge.empty());
  for (const bool judged : {true, false}) {
    SCOPED_TRACE(std::string(judged ? "a judging extractor, " : "no extractor, ") + models_name(GetParam()));
    std::map<std::string, std::string> env = daemon_env();
    if (judged) env["TAMBERLOW_LLM_URL"] = judge;
    DaemonChild d(real_daemon(env));
    wait_ready(d);
    auto store_stored = [&](const std::string& root) {
      Json facts = Json::array();
      for (const Correction& c : corrections()) facts.push_back({{"text", c.stored}});
      const Json r = call(d, root, {{"op", "remember"}, {"facts", facts}});
      EXPECT_EQ(r.value("added", 0), static_cast<long long>(corrections().size())) << r.dump();
      EXPECT_FALSE(r.contains("resembles")) << r.dump();
      return r.value("ids", Json::array());
    };
    // What is current once each correction was told: the stored fact
    // stays unless an update replaced it, the told one comes unless a
    // confirm kept it out.
    auto check_current = [&](const std::string& root) {
      std::multiset<std::string> texts;
      for (const auto& [id, text] : stored(d, root)) texts.insert(text);
      for (const Correction& c : corrections()) {
        EXPECT_EQ(texts.count(c.stored), judged && c.verdict == "update" ? 0u : 1u) << c.stored;
        EXPECT_EQ(texts.count(c.told), judged && c.verdict == "confirm" ? 0u : 1u) << c.told;
      }
    };
    {
      SCOPED_TRACE("remember");
      tamberlow::testing::TempDir project;
      const Json ids = store_stored(project.path());
      for (std::size_t k = 0; k < corrections().size(); ++k) {
        const Correction& c = corrections()[k];
        const Json r = call(d, project.path(), {{"op", "remember"}, {"text", c.told}});
        ASSERT_EQ(r["ok"], true) << r.dump();
        const std::string old_id = ids[k];
        if (judged && c.verdict == "confirm") {
          EXPECT_FALSE(r.contains("id")) << c.told << "\n" << r.dump();
          EXPECT_EQ(r.value("duplicate_of", Json()), old_id) << c.told << "\n" << r.dump();
          EXPECT_EQ(r["stats"].value("confirmed", 0), 1) << r.dump();
          continue;
        }
        ASSERT_TRUE(r.value("id", Json()).is_string()) << c.told << "\n" << r.dump();
        EXPECT_EQ(r["stats"].value("superseded", -1), judged && c.verdict == "update" ? 1 : 0) << r.dump();
        EXPECT_FALSE(r.contains("duplicate_of")) << r.dump();
        if (judged) {
          EXPECT_FALSE(r.contains("resembles")) << c.told << "\n" << r.dump();
        } else {
          EXPECT_EQ(r.value("resembles", Json()), old_id) << c.told << "\n" << r.dump();
          const std::string note = r.value("note", "");
          EXPECT_NE(note.find("revise with id " + old_id), std::string::npos) << note;
          EXPECT_NE(note.find("forget " + r["id"].get<std::string>()), std::string::npos) << note;
        }
      }
      check_current(project.path());
    }
    {
      SCOPED_TRACE("a batch");
      tamberlow::testing::TempDir project;
      const Json ids = store_stored(project.path());
      Json facts = Json::array();
      for (const Correction& c : corrections()) facts.push_back({{"text", c.told}});
      const Json r = call(d, project.path(), {{"op", "remember"}, {"facts", facts}});
      for (std::size_t k = 0; k < corrections().size(); ++k) {
        const Correction& c = corrections()[k];
        EXPECT_EQ(r["ids"][k].is_string(), !(judged && c.verdict == "confirm")) << c.told << "\n" << r.dump();
        const Json resembles = r.value("resembles", Json::array());
        EXPECT_EQ(k < resembles.size() ? resembles[k] : Json(), judged ? Json() : ids[k]) << r.dump();
      }
      check_current(project.path());
    }
    {
      SCOPED_TRACE("extraction's candidates");
      tamberlow::testing::TempDir project;
      store_stored(project.path());
      Json candidates = Json::array();
      for (const Correction& c : corrections()) candidates.push_back({{"text", c.told}});
      const Json x = call(d, project.path(), {{"op", "extract"}, {"candidates", candidates}});
      const auto judged_as = [&](const char *verdict) {
        return judged
                   ? std::count_if(corrections().begin(), corrections().end(),
                                   [&](const Correction &c) {
                                     return c.verdict == verdict;
                                   })
                   : 0;
      };
      EXPECT_EQ(x["stats"].value("superseded", -1), judged_as("update"))
          << x.dump();
      EXPECT_EQ(x["stats"].value("confirmed", -1), judged_as("confirm"))
          << x.dump();
      check_current(project.path());
    }
    EXPECT_EQ(d.err().find("Sanitizer"), std::string::npos) << d.err();
  }
}

INSTANTIATE_TEST_SUITE_P(Models, DistinctFacts, ::testing::Values(FactModels::kStandIn, FactModels::kNone),
                         [](const ::testing::TestParamInfo<FactModels>& info) {
                           return info.param == FactModels::kStandIn ? std::string("StandIn") : std::string("NoEmbedder");
                         });

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
