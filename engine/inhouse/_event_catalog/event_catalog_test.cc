/*
 * Checks the event index against a temporary directory with an embedder that counts the texts it
 * is given, so a test can tell reuse from a new embedding. The cases cover growth and ranking, a
 * failing embedder, and the form of keys.
 */
#include "engine/inhouse/_event_catalog/event_catalog.h"

#include "engine/base/files.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tamberlow::event_catalog {
namespace {

// A toy embedder: a vector of letter counts, so texts sharing letters are alike.
struct CountingEmbedder {
  // Shared, so every copy of the function made by fn() adds to the one counter the test reads.
  std::shared_ptr<std::atomic<int>> texts = std::make_shared<std::atomic<int>>(0);
  bool fail = false;
  EmbedFn fn() const {
    // Copies fail when fn() is called; setting it later does not reach functions already made.
    return [t = texts, fail = fail](const std::vector<std::string>& in) -> std::optional<std::vector<Vector>> {
      if (fail) return std::nullopt;
      *t += static_cast<int>(in.size());
      std::vector<Vector> out;
      for (const std::string& s : in) {
        // Characters outside a to z count for nothing; "zzz" adds 3 to the last slot.
        Vector v(26, 0.0f);
        for (char c : s) {
          if (c >= 'a' && c <= 'z') v[static_cast<std::size_t>(c - 'a')] += 1.0f;
        }
        out.push_back(std::move(v));
      }
      return out;
    };
  }
};

// The pointers lead into v, so they must be taken again after a push_back, which may move the
// elements.
std::vector<const Json*> ptrs(const std::vector<Json>& v) {
  std::vector<const Json*> out;
  for (const Json& e : v) out.push_back(&e);
  return out;
}

std::string identity(std::string_view t) { return std::string(t); }

class EventCatalogTest : public ::testing::Test {
 protected:
  // The memo lives as long as the process and would otherwise carry over between tests.
  void SetUp() override { _clear_index_memo(); }
  tamberlow::testing::TempDir dir;
};

TEST_F(EventCatalogTest, EmbedsOnlyNewEventsAndRanksByCosine) {
  std::vector<Json> events = {
      {{"ev", "test_run"}, {"tid", "t1"}, {"cmd", "pytest -q"}, {"ok", false}, {"step", 0}},
      {{"ev", "file_edit"}, {"tid", "t2"}, {"path", "src/zzz.py"}, {"new", "zzz"}, {"step", 1}},
      {{"ev", "test_run"}, {"tid", "t3"}, {"cmd", "pytest -q"}, {"ok", true}, {"step", 2}},
  };
  CountingEmbedder emb;
  const std::string mem = dir.file("mem");
  IndexPtr index = ensure_index(mem, ptrs(events), emb.fn(), identity);
  EXPECT_EQ(*emb.texts, 3);
  EXPECT_EQ(index->by_key.size(), 3u);

  // Unchanged events: nothing embedded; the file serves a fresh process too.
  EXPECT_EQ(ensure_index(mem, ptrs(events), emb.fn(), identity), index);
  // With the memo empty, the vectors must come from the file, and the count stays at 3.
  _clear_index_memo();
  EXPECT_EQ(ensure_index(mem, ptrs(events), emb.fn(), identity)->by_key.size(), 3u);
  EXPECT_EQ(*emb.texts, 3);

  // An outcome that arrived later changes the text: that event is embedded again.
  events[1]["ok"] = true;
  events.push_back({{"ev", "command"}, {"tid", "t4"}, {"cmd", "ls"}, {"step", 3}});
  index = ensure_index(mem, ptrs(events), emb.fn(), identity);
  // Three from before, plus the altered t2 and the new t4; t1 and t3 keep their keys.
  EXPECT_EQ(*emb.texts, 5);

  // A zero vector scores every event alike: ties keep the ledger order.
  EXPECT_EQ(semantic_events(ptrs(events), Vector(26, 0.0f), *index, 6), ptrs(events));
  Vector z(26, 0.0f);
  z['z' - 'a'] = 1.0f;
  std::vector<const Json*> top = semantic_events(ptrs(events), z, *index, 2);
  ASSERT_EQ(top.size(), 2u);
  // Only this event's text contains a z, so the others score 0.
  EXPECT_EQ(top[0], &events[1]);
  EXPECT_TRUE(semantic_events(ptrs(events), std::nullopt, *index, 6).empty());

}

TEST_F(EventCatalogTest, AFailingEmbedderIndexesNothingAndIsAskedAgainLater) {
  std::vector<Json> events = {{{"ev", "command"}, {"tid", "t1"}, {"cmd", "make"}}};
  CountingEmbedder bad;
  bad.fail = true;
  const std::string mem = dir.file("mem");
  EXPECT_TRUE(ensure_index(mem, ptrs(events), bad.fn(), identity)->by_key.empty());
  // With no vector made there is nothing to append, and no file is created.
  EXPECT_FALSE(base::file_exists(vectors_path(mem)));
  CountingEmbedder good;
  // The empty index left in the memo does not stop the retry, since its key is still missing.
  EXPECT_EQ(ensure_index(mem, ptrs(events), good.fn(), identity)->by_key.size(), 1u);
  EXPECT_EQ(*good.texts, 1);
}

TEST_F(EventCatalogTest, KeysFollowTheToolCallIdAndTheText) {
  const Json a = {{"ev", "command"}, {"tid", "t1"}, {"cmd", "make"}};
  Json b = a;
  // The tid stays the same, so only the digest can set the keys apart.
  b["ok"] = false;
  Json c = a;
  c.erase("tid");
  c["step"] = 4;
  EXPECT_TRUE(event_key(a).starts_with("t1#"));
  EXPECT_NE(event_key(a), event_key(b));
  EXPECT_TRUE(event_key(c).starts_with("step:4#"));
  EXPECT_EQ(event_text(b), "command make\nfailed");
}

}  // namespace
}  // namespace tamberlow::event_catalog
