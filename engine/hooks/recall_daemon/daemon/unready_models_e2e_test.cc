// Facts while the model servers are not ready, through a real daemon child
// and the stand-in model server over HTTP: facts of one shape (names,
// numbers, paths, hosts and flags that differ) are all stored with no
// embedder and beside an embed server that refuses every text, while a
// fact stated again is still kept out.
#include "engine/base/files.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

// Facts of the shape an agent states about a set of services: each names
// its service, script, host and flag, and most share every word of three
// letters or more with others, differing in a number, a name or a path.
std::vector<std::string> facts_of_one_shape(int n, int from = 0) {
  const char* names[] = {"billing", "mailer", "search", "ledger"};
  const char* kinds[] = {"main", "release"};
  std::vector<std::string> out;
  for (int i = from; i < from + n; ++i) {
    std::string name = names[i % 4];
    const std::string kind = kinds[(i / 4) % 2];
    std::string service(name);
    service[0] = static_cast<char>(name[0] - 'a' + 'A');
    out.push_back(fmt::format("{} is deployed by running deploy/{}_{}.py on host {}-{}.internal with flag --{}-{}",
                              service, name, kind, kind, i, name, i % 3));
  }
  return out;
}

Json facts_list(const std::vector<std::string>& texts) {
  Json facts = Json::array();
  for (const std::string& t : texts) facts.push_back({{"text", t}});
  return facts;
}

class UnreadyModels : public ::testing::Test {
 protected:
  void TearDown() override { model_runtime::kill_spawned_llms(); }

  // The request in the test's project, as workspace "w1".
  Json call(const DaemonChild& d, Json req) const {
    req["root"] = project_.path();
    req["ws"] = "w1";
    return d.call(req, 60.0);
  }
  // The texts of the project's current memories.
  std::multiset<std::string> stored(const DaemonChild& d) const {
    std::multiset<std::string> texts;
    const Json listed = call(d, {{"op", "list"}});
    for (const Json& e : listed["entries"]) texts.insert(e.value("text", ""));
    return texts;
  }
  // Stores facts every way a fact comes in: remember, remember's batch and
  // extraction's ready candidates. All are new: each is stored, and none
  // is said to duplicate another.
  void store_all_as_new(const DaemonChild& d, const std::vector<std::string>& texts) {
    ASSERT_GE(texts.size(), 6u);
    for (std::size_t i = 0; i < 2; ++i) {
      Json r = call(d, {{"op", "remember"}, {"text", texts[i]}});
      EXPECT_EQ(r.value("ok", false), true) << r.dump();
      EXPECT_TRUE(r["id"].is_string()) << texts[i] << ": " << r.dump();
      EXPECT_FALSE(r.contains("duplicate_of")) << r.dump();
    }
    const std::vector<std::string> batch(texts.begin() + 2, texts.end() - 3);
    Json b = call(d, {{"op", "remember"}, {"facts", facts_list(batch)}});
    EXPECT_EQ(b.value("added", 0), static_cast<long long>(batch.size())) << b.dump();
    EXPECT_FALSE(b.contains("duplicate_of")) << b.dump();
    Json candidates = Json::array();
    for (auto it = texts.end() - 3; it != texts.end(); ++it) candidates.push_back({{"text", *it}});
    Json x = call(d, {{"op", "extract"}, {"candidates", candidates}});
    EXPECT_EQ(x["stats"].value("added", 0), 3) << x.dump();
    for (const std::string& t : texts) EXPECT_EQ(times_stored(d, t), 1u) << t;
  }
  // How many current memories hold `text` (a listing shows a text of more
  // than 1,000 characters cut to its first 1,000).
  std::size_t times_stored(const DaemonChild& d, const std::string& text) const {
    constexpr std::size_t kShown = 1000;
    std::size_t n = 0;
    for (const std::string& t : stored(d)) {
      n += text.size() > kShown ? t.starts_with(text.substr(0, kShown)) : t == text;
    }
    return n;
  }
  // The fact stated again, as it was and in other case and marks, is kept
  // out as a duplicate of the stored one, by each way in.
  void stated_again_is_kept_out(const DaemonChild& d, const std::string& text) {
    Json first = call(d, {{"op", "remember"}, {"text", text}});
    ASSERT_TRUE(first.contains("duplicate_of")) << first.dump();
    const Json kept = first["duplicate_of"];
    EXPECT_EQ(first["id"], nullptr) << first.dump();
    std::string loud = text;
    for (char& c : loud) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Json b = call(d, {{"op", "remember"}, {"facts", facts_list({"\"" + loud + "\".", text})}});
    EXPECT_EQ(b["duplicate_of"], Json::array({kept, kept})) << b.dump();
    Json x = call(d, {{"op", "extract"}, {"candidates", Json::array({{{"text", text}}})}});
    EXPECT_EQ(x["stats"].value("skipped", 0), 1) << x.dump();
    EXPECT_EQ(times_stored(d, text), 1u);
  }

  tamberlow::testing::TempDir project_;
  tamberlow::testing::TempDir tmp_;
};

// No embedder at all: the word test refuses only what adds nothing, and a
// pass merges nothing of what was stored.
TEST_F(UnreadyModels, WithoutAnEmbedderFactsOfOneShapeAreAllStored) {
  DaemonChild d(real_daemon({{"HOME", tmp_.file("home")}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  std::vector<std::string> texts = {
      "The billing service is deployed with scripts/ship-billing.sh on Mondays.",
      "The mailer service is deployed with scripts/ship-mailer.sh on Fridays.",
  };
  for (const std::string& t : facts_of_one_shape(26)) texts.push_back(t);
  store_all_as_new(d, texts);
  stated_again_is_kept_out(d, texts[0]);
  stated_again_is_kept_out(d, texts[7]);

  Json pass = call(d, {{"op", "consolidate"}});
  EXPECT_EQ(pass["stats"].value("merged", -1), 0) << pass.dump();
  EXPECT_EQ(stored(d).size(), texts.size());
}

// An embed server that answers every embedding with an error: facts of
// one shape are stored beside a long note, since nothing judges them by
// their words alone; the same fact again is still kept out.
TEST_F(UnreadyModels, BesideAnEmbedServerThatRefusesFactsAreStored) {
  const std::string url = standin_models::server_with(tmp_, {{"STANDIN_FAIL_STATUS", "500"}});
  ASSERT_FALSE(url.empty());
  DaemonChild d(real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}, {"HOME", tmp_.file("home")}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  // The note goes with two facts as extraction's candidates.
  std::vector<std::string> texts = facts_of_one_shape(14);
  std::string note = "Release notes for the billing service: ";
  while (note.size() < 3000) note += "the nightly job rebuilds the ledger index and checks every invoice total. ";
  texts.insert(texts.end() - 1, note);
  store_all_as_new(d, texts);
  stated_again_is_kept_out(d, texts[3]);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
