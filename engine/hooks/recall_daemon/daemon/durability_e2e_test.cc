// A real daemon child with the stand-in model server over HTTP: extractions
// of one project at once (each connection runs on its own thread) must leave
// the memory directory as if they had run one after another, and a daemon
// killed while it caches vectors must leave every cached id with its own.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_embedding_cache/embedding_cache.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/fault_injection.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

// Each test gets its own fixture, so its own directory and script. A test starts a daemon, drives
// it through calls, then reads the memory log or vector cache from disk in the test process
// instead of asking the daemon what it holds.
class ConcurrentExtract : public ::testing::Test {
 protected:
  void TearDown() override { model_runtime::kill_spawned_llms(); }

  // A daemon whose extractor answers by the rules of `script`, with the
  // embedder up.
  std::unique_ptr<DaemonChild> start(const Json& script) {
    // The server is started once per test and its address kept, so a later start() reuses it and
    // ignores the script it is given. Daemons restarted within one test thus get their vectors
    // from the same server.
    if (url_.empty()) url_ = standin_models::scripted_server(tmp_, script);
    const std::string url = url_;
    EXPECT_FALSE(url.empty()) << "the stand-in model server did not start";
    auto d = std::make_unique<DaemonChild>(real_daemon(
        {{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}, {"TAMBERLOW_LLM_URL", url}, {"HOME", home_}}));
    // This is EXPECT because ASSERT needs a function returning void; a daemon that never came up
    // is still returned to the caller.
    EXPECT_TRUE(d->wait_embedder()) << d->err();
    return d;
  }

  // One "extract" per transcript, all at once; every reply must be ok.
  void extract_at_once(const DaemonChild& d, const std::string& project, const std::vector<std::string>& transcripts) {
    std::vector<std::thread> calls;
    for (const std::string& t : transcripts) {
      calls.emplace_back([&, t] {
        Json reply = d.call({{"op", "extract"}, {"ws", ""}, {"root", project}, {"transcript", t}}, 60.0);
        EXPECT_EQ(reply["ok"], true) << reply.dump();
      });
    }
    // The threads hold the daemon and project by reference, so they must all end before this
    // returns. It also means callers read the log only after every call has finished.
    for (auto& c : calls) c.join();
  }

  // The empty workspace matches the "ws" sent by extract_at_once; another value here could look in
  // a different directory. Replaced entries are filtered out, so a count of 1 says nothing about
  // how many were written.
  static entry_vault::Records current(const std::string& project) {
    return entry_vault::current_entries(
        entry_vault::load_entries(entry_vault::jsonl_path(entry_vault::scope_dir(project, "", "channel"))));
  }

  // The words go into the JSON unescaped, so they must hold no quote, backslash or line break.
  static std::string turn(const std::string& words) {
    return R"({"type": "user", "message": {"role": "user", "content": ")" + words + R"("}})" "\n";
  }

  // Must stay declared before home_, whose initializer calls it: members are initialized in
  // declaration order.
  tamberlow::testing::TempDir tmp_;
  std::string home_ = tmp_.file("home");
  std::string url_;
};

TEST_F(ConcurrentExtract, OneFactFromEightTurnsAtOnceIsStoredOnce) {
  // One rule gives the same fact whichever turn is sent, so eight extractions race to store one
  // text. If checking for a duplicate and writing could interleave, more than one would remain.
  auto d = start(Json::array({{{"match", "TRANSCRIPT:"},
                               {"reply", R"([{"text": "The build cache lives in .cache/build and is shared by every job.", "type": "semantic"}])"}}}));
  for (int round = 0; round < 2; ++round) {
    const std::string project = tmp_.file("proj" + std::to_string(round));
    ASSERT_TRUE(base::make_dirs(project));
    std::vector<std::string> transcripts;
    for (int i = 0; i < 8; ++i) transcripts.push_back(turn("where does the build cache live, take " + std::to_string(i)));
    extract_at_once(*d, project, transcripts);
    EXPECT_EQ(current(project).size(), 1u) << "round " << round << "\n" << d->err();
  }
}

TEST_F(ConcurrentExtract, UpdatesOfOneSubjectAtOnceLeaveOneCurrentEntry) {
  static const char* const kMarkers[] = {"walrus", "pelican", "otter", "heron"};
  const std::vector<std::string> facts = {
      "Releases are tagged from the main branch after the changelog is updated.",
      "A maintainer pushes a signed tag for every published version.",
      "Version notes get drafted under docs/notes before anything ships.",
      "The publishing job uploads wheels to the internal package index.",
  };
  Json script = Json::array();
  for (std::size_t k = 0; k < facts.size(); ++k) {
    // Each transcript carries one marker word, which picks the fact its extraction gets. The four
    // facts differ in wording but share a subject, so each should replace the last.
    script.push_back({{"match", kMarkers[k]},
                      {"reply", base::dump_compact(Json::array(
                                    {{{"text", facts[k]}, {"type", "semantic"}, {"subject", "release process"}}}))}});
  }
  auto d = start(script);
  const std::string project = tmp_.file("proj");
  ASSERT_TRUE(base::make_dirs(project));
  std::vector<std::string> transcripts;
  for (std::size_t k = 0; k < facts.size(); ++k) {
    transcripts.push_back(turn(std::string("how do releases work here, tell me about ") + kMarkers[k]));
  }
  extract_at_once(*d, project, transcripts);
  const entry_vault::Records cur = current(project);
  // Which fact ends up current depends on thread timing, so only the count is checked.
  EXPECT_EQ(cur.size(), 1u) << d->err();
  const std::size_t all = entry_vault::load_entries(entry_vault::jsonl_path(entry_vault::scope_dir(project, "", "channel"))).size();
  // The log must hold all four entries, retired ones included: a write based on a stale read could
  // leave one current entry yet lose others.
  EXPECT_EQ(all, facts.size()) << "every update was stored, each replacing the one before";
}

TEST_F(ConcurrentExtract, KillsWhileCachingVectorsLeaveEveryIdWithItsOwn) {
  const std::string project = tmp_.file("proj");
  const std::string dir = entry_vault::scope_dir(project, "", "channel");
  std::string log;
  for (int i = 0; i < 1500; ++i) {
    // The module number repeats after 1000 notes (notes 1 and 1001 both give m919), but the note
    // number keeps every text different.
    Json e = entry_vault::new_entry("note " + std::to_string(i) + " about module m" + std::to_string(i * 7919 % 1000),
                                    "semantic");
    log += base::dump_spaced(e, base::NonAscii::kKeep) + "\n";
  }
  ASSERT_TRUE(base::make_dirs(project));
  ASSERT_TRUE(base::make_dirs(dir));
  ASSERT_TRUE(base::atomic_write(entry_vault::jsonl_path(dir), log));
  const Json ask = {{"op", "retrieve"}, {"root", project}, {"query", "which module holds the note"}};

  tamberlow::testing::KillDelays delays(1, std::chrono::milliseconds(400));
  for (int round = 0; round < 4; ++round) {
    auto d = start(Json::array());
    std::thread asker([&] {
      // An exception leaving a thread's function would end the whole test process, and a call cut
      // off by the kill is expected to fail.
      try {
        d->call(ask, 30.0);
      } catch (...) {
      }
    });
    std::this_thread::sleep_for(delays.next());
    // SIGKILL cannot be caught, so the daemon gets no chance to finish or tidy a write. Each round
    // starts on whatever the previous one left in the directory.
    d->signal(SIGKILL);
    asker.join();
  }
  // A last daemon answers the request undisturbed, over the files the kills left, and is destroyed
  // before the cache is read.
  auto d = start(Json::array());
  d->call(ask, 60.0);
  d.reset();

  // Empties this process's memo so the load that follows cannot be answered from it.
  embedding_cache::kEmbedMemo.clear();
  auto cached = embedding_cache::_load_embed_cache(dir);
  // With an empty cache the loop would check nothing and pass.
  ASSERT_GT(cached->size(), 0u);
  const Embedder own = standin_models::hashing_embedder();
  std::unordered_map<std::string, std::string> text_of;
  for (const entry_vault::Record& e : entry_vault::load_entries(entry_vault::jsonl_path(dir))) {
    text_of[(*e)["id"]] = (*e)["text"];
  }
  int mispaired = 0;
  for (const auto& [id, v] : cached->items()) {
    // The vector is computed afresh from the text the log holds for that id; at() throws if the
    // cache has an id the log lacks.
    const auto want = own({model_runtime::_e5_passage(text_of.at(id))});
    ASSERT_TRUE(want && want->size() == 1);
    // The bound sits just under 1 to allow for rounding. Mismatches are counted, not stopped at,
    // so a failure shows how many ids are affected.
    if (scoring::_cosine(v, std::span<const float>((*want)[0])) < 0.999) ++mispaired;
  }
  EXPECT_EQ(mispaired, 0) << "of " << cached->size();
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
