/*
 * Tests the refresh of event edges from the single rule up to concurrent use. The first tests call
 * triples_present and refresh_event_edges on in-memory edges, with MemGraph standing for the file.
 * The DeriveEventEdges fixture then writes a real ledger and graph and goes through Ingest,
 * comparing file text and inode to see whether a rewrite took place. The last tests hold the
 * cached refresh against the plain one, first over a random history in twin directories, then with
 * threads writing and refreshing one directory at once.
 */
#include "engine/hooks/recall_daemon/ingest/event_edges.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/recall_daemon/ingest_test_support.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace tamberlow::recall_daemon {
namespace {

// A null `prov` leaves the key out, which keeps a missing provenance apart from an empty one such
// as Json("").
Json edge(const char* src, const char* rel, const char* dst, Json prov = {{"source", "auto-ledger"}}) {
  Json e = {{"src", src}, {"rel", rel}, {"dst", dst}};
  if (!prov.is_null()) e["provenance"] = prov;
  return e;
}

// An in-memory graph file that counts its rewrites.
struct MemGraph {
  std::vector<Json> edges;
  int rewrites = 0;
  bool refuse_appends = false;

  // The callbacks hold `this`, so the graph must outlive the view and stay where it is.
  EventEdgeGraph view() {
    return {[this] { return edges; },
            [this](const std::function<bool(const Json&)>& keep) {
              // The kept edges are gathered aside and put in place at the end, so a `keep` that
              // throws leaves both `edges` and the counter as they were.
              std::vector<Json> kept;
              for (auto& e : edges)
                if (keep(e)) kept.push_back(e);
              edges = kept;
              ++rewrites;
            },
            [this](const Json& e) {
              if (refuse_appends) return false;
              edges.push_back(e);
              return true;
            }};
  }
};

// triples_present against the plain reading: every edge's triple in a set,
// then the wanted ones looked up, on random graphs over a few names (two
// triples of other ends that join to the same text among them), some with an
// edge whose ends are not all texts (both then throw).
TEST(EventEdges, TriplesPresentFindsWhatTheWholeSetOfTriplesHolds) {
  std::mt19937 rng(7);
  // The separator inside a name makes different edges join alike: "a", "b\x1fuses", "c" and
  // "a\x1fb", "uses", "c" both give the same text of 10 characters. The literal is split because
  // \x1f followed directly by b would be read as one longer hex escape.
  const char* names[] = {"a", "b", "c", "a\x1f" "b"};
  const char* rels[] = {"uses", "implemented_in", "b\x1f" "uses"};
  auto pick = [&](const auto& from) { return from[rng() % std::size(from)]; };
  auto random_edge = [&] {
    Json e = {{"src", pick(names)}, {"rel", pick(rels)}, {"dst", pick(names)}};
    // Three draws in forty break the edge, each in another way: an end that is a number, a missing
    // key, a null.
    switch (rng() % 40) {
      case 0: e["dst"] = 7; break;
      case 1: e.erase("rel"); break;
      case 2: e["src"] = nullptr; break;
      default: break;
    }
    return e;
  };
  auto plain = [](const std::vector<const Json*>& edges, const std::vector<Json>& wanted) {
    TripleSet all;
    // Joining every edge first makes this throw on a broken edge even when `wanted` is empty, and
    // triples_present has to do the same.
    for (const Json* e : edges) all.insert(edge_triple(*e));
    TripleSet found;
    for (const Json& w : wanted) {
      if (all.count(edge_triple(w))) found.insert(edge_triple(w));
    }
    return found;
  };
  int threw = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<Json> graph(rng() % 12);
    for (Json& e : graph) e = random_edge();
    std::vector<const Json*> edges;
    for (const Json& e : graph) edges.push_back(&e);
    std::vector<Json> wanted(rng() % 5);
    // Wanted edges are built whole, without random_edge, so a throw can come only from the graph's
    // edges.
    for (Json& w : wanted) w = {{"src", pick(names)}, {"rel", pick(rels)}, {"dst", pick(names)}};
    // Stays empty when the plain reading throws, which selects the check for the same exception
    // below.
    std::optional<TripleSet> want;
    try {
      want = plain(edges, wanted);
    } catch (const std::invalid_argument&) {
    }
    if (!want) {
      ++threw;
      EXPECT_THROW(triples_present(edges, wanted), std::invalid_argument) << "round " << round;
    } else {
      EXPECT_EQ(triples_present(edges, wanted), *want) << "round " << round;
    }
  }
  // Guards against a test that hardly reaches the throwing branch. With 0 to 11 edges a round and
  // 3 in 40 broken, about a third of the 300 rounds should throw.
  EXPECT_GT(threw, 10);
}

TEST(EventEdges, RemovesOnlyStaleDerivedEdgesAndAppendsNewOnesOnce) {
  MemGraph g;
  g.edges = {edge("t1", "caused_fix", "t2"),                             // stale: no longer derived
             edge("t1", "caused_fix", "t3", {{"source", "remember"}}),  // other source: stays
             edge("t4", "caused_fix", "t5", nullptr),                   // no provenance: stays
             edge("t1", "related_to", "t9"),                            // other relation: stays
             edge("t2", "precedes", "t3", {{"source", "manual"}})};     // same triple as a derived edge
  std::vector<Json> derived = {edge("t6", "caused_break", "t7"), edge("t2", "precedes", "t3"),
                               edge("t6", "caused_break", "t7"), edge("t7", "precedes", "t8")};
  // Of the four derived edges, t2 precedes t3 is already there under another source and the second
  // t6 caused_break t7 repeats the first, which leaves 2 to append. The graph goes from 5 edges to
  // 4 after the rewrite and to 6 after the appends.
  EXPECT_EQ(refresh_event_edges(derived, g.view()), 2);
  EXPECT_EQ(g.rewrites, 1);
  ASSERT_EQ(g.edges.size(), 6u);
  EXPECT_EQ(g.edges[0]["dst"], "t3");
  // The four kept edges hold places 0 to 3 in their old order, so the appended ones start at 4 and
  // follow the order of `derived`.
  EXPECT_EQ(g.edges[4], derived[0]);
  EXPECT_EQ(g.edges[5], derived[3]);

  // Unchanged ledger: nothing to append, no rewrite.
  EXPECT_EQ(refresh_event_edges(derived, g.view()), 0);
  EXPECT_EQ(g.rewrites, 1);
}

TEST(EventEdges, AFailedAppendIsTriedAgainForAnEqualEdge) {
  MemGraph g;
  int calls = 0;
  auto v = g.view();
  // Only the append is replaced; loading and rewriting still work on `g`. The refused first call
  // must not mark the triple as known, or the equal second edge would be passed over and `calls`
  // would stay at 1.
  v.append = [&](const Json& e) {
    ++calls;
    if (calls == 1) return false;
    g.edges.push_back(e);
    return true;
  };
  EXPECT_EQ(refresh_event_edges({edge("a", "precedes", "b"), edge("a", "precedes", "b")}, v), 1);
  EXPECT_EQ(calls, 2);
}

TEST(EventEdges, BrokenEdgesEndTheCallWithZeroAndNoWrites) {
  // The three fail at different points: the first is no map, the second has a provenance that is
  // set but no map, and the third passes as not stale but has no dst to build its triple from.
  for (Json bad : {Json("not a map"), edge("a", "precedes", "b", Json("x")), Json{{"src", "a"}, {"rel", "precedes"}}}) {
    MemGraph g;
    // The stale edge stands before the broken one, so a refresh that wrote while still judging
    // would show up in the counter or the size.
    g.edges = {edge("old", "precedes", "gone"), bad};
    EXPECT_EQ(refresh_event_edges({edge("n", "precedes", "m")}, g.view()), 0) << bad.dump();
    EXPECT_EQ(g.rewrites, 0);
    EXPECT_EQ(g.edges.size(), 2u);
  }
  // An empty provenance value reads as no provenance.
  MemGraph g;
  g.edges = {edge("a", "precedes", "b", Json(""))};
  // With nothing derived, this edge would be removed if its empty provenance counted as the
  // ledger's.
  EXPECT_EQ(refresh_event_edges({}, g.view()), 0);
  EXPECT_EQ(g.edges.size(), 1u);
}

// Through the real files: a ledger.jsonl and a graph.jsonl in a temporary
// memory directory.
class DeriveEventEdges : public testing::IngestTest {
 protected:
  // Ledger events one second apart; "e" edits ./a.py, "p"/"f" runs the test
  // passing/failing, "v" views ./a.py.
  void write_ledger(const std::string& kinds, int first_tid = 0) {
    std::string text;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      // Numbers go on from `first_tid`, and the time follows from the number, so a second call can
      // add later events with fresh ids. Event 20000, for example, falls at 05:33:20 on the first
      // day.
      const int n = first_tid + static_cast<int>(i);
      char at[32];
      std::snprintf(at, sizeof at, "2025-01-%02dT%02d:%02d:%02d", 1 + n / 86400, n / 3600 % 24, n / 60 % 60, n % 60);
      Json e = {{"ev", "file_view"}, {"at", at}, {"tool", "Read"}, {"ok", true}, {"tid", tid(n)}};
      if (kinds[i] == 'e') e = {{"ev", "file_edit"}, {"at", at}, {"tool", "Edit"}, {"ok", true}, {"tid", tid(n)},
                                {"path", "./a.py"}, {"old", "x"}, {"new", "y"}};
      if (kinds[i] == 'p' || kinds[i] == 'f') {
        e = {{"ev", "test_run"}, {"at", at}, {"tool", "Bash"}, {"ok", kinds[i] == 'p'}, {"tid", tid(n)},
             {"cmd", "pytest tests/test_a.py"}};
      }
      if (kinds[i] == 'v') e["path"] = "./a.py";
      text += event_journal::ledger_line(e);
    }
    base::make_dirs(mem_dir());
    // Appends to the ledger, so a further call extends what is there, whereas write_graph replaces
    // its file.
    ASSERT_TRUE(base::append_locked(event_journal::ledger_path(mem_dir()), text));
  }
  static std::string tid(int n) { return "t" + std::to_string(n); }
  static Json ledger_edge(const std::string& src, const char* rel, const std::string& dst, Json prov = {{"source", "auto-ledger"}}) {
    Json e = {{"src", src}, {"rel", rel}, {"dst", dst}};
    if (!prov.is_null()) e["provenance"] = prov;
    return e;
  }
  void write_graph(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    base::make_dirs(mem_dir());
    ASSERT_TRUE(base::atomic_write(graph(), text));
  }
  static std::string line(const Json& e) { return base::dump_spaced(e, base::NonAscii::kKeep); }
  // The marker keeps a missing graph apart from an empty one in comparisons.
  std::string graph_text() const { return base::read_file(graph()).value_or("<missing>"); }
  // A rewrite goes through a temporary file and so changes the inode, even when the text comes out
  // the same. Gives 0 when there is no graph.
  ino_t graph_inode() const {
    struct stat st {};
    return ::stat(graph().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Takes the path through Ingest, and so the cached refresh with the full EVENT_EDGE_WINDOW.
  int derive() { return eng_->for_tests().ingest._derive_event_edges(mem_dir()); }
};

TEST_F(DeriveEventEdges, AnEmptyLedgerLeavesTheGraphAlone) {
  EXPECT_EQ(derive(), 0);
  EXPECT_FALSE(base::file_exists(graph()));
  base::make_dirs(mem_dir());
  // A ledger that exists but holds just a blank line must count as empty, like the missing one
  // above.
  ASSERT_TRUE(base::atomic_write(event_journal::ledger_path(mem_dir()), "\n"));
  EXPECT_EQ(derive(), 0);
  EXPECT_FALSE(base::file_exists(graph()));
}

TEST_F(DeriveEventEdges, AppendsCausalThenPrecedesEdgesOnceAndRewritesNothingWhenCurrent) {
  write_ledger("fvep");  // t0 fails, t2 edits, t3 passes
  // Four events in a row give three "precedes" edges, and the edit t2 between the failing t0 and
  // the passing t3 gives one "caused_fix".
  EXPECT_EQ(derive(), 4);
  const std::vector<Json> edges = relation_web::load_graph(graph());
  ASSERT_EQ(edges.size(), 4u);
  EXPECT_EQ(edges[0], (Json{{"src", "t2"}, {"rel", "caused_fix"}, {"dst", "t3"},
                            {"node", "./a.py"}, {"provenance", {{"source", "auto-ledger"}}}}));
  EXPECT_EQ(edges[1], ledger_edge("t0", "precedes", "t1"));
  EXPECT_EQ(edges[3], ledger_edge("t2", "precedes", "t3"));

  const std::string before = graph_text();
  const ino_t inode = graph_inode();
  // The 0 alone would not show that the file was left alone, hence the comparison of text and
  // inode.
  EXPECT_EQ(derive(), 0);
  EXPECT_EQ(graph_text(), before);
  EXPECT_EQ(graph_inode(), inode);
}

TEST_F(DeriveEventEdges, RemovesOnlyStaleLedgerEdges) {
  write_ledger("vv");  // derives t0 precedes t1 only
  // A line that is JSON but no map must neither fail the call nor be lost in the rewrite, unlike
  // the non-map edge given straight to refresh_event_edges above.
  const std::string junk = "[\"not an edge\"]";
  write_graph({line(ledger_edge("t9", "caused_fix", "sig")),                          // stale: removed
               line(ledger_edge("t9", "caused_fix", "sig", {{"source", "remember"}})),  // other source
               line(ledger_edge("t9", "caused_break", "sig", nullptr)),               // no provenance
               line(ledger_edge("t9", "related_to", "t8")),                           // other relation
               junk,                                                                  // not an edge: kept as is
               line(ledger_edge("t0", "precedes", "t1", {{"source", "remember"}, {"fact_id", "m1"}}))});
  // The expected result is the file without its first line, the one stale edge, with the other
  // lines unchanged byte for byte.
  const std::string kept_tail = graph_text().substr(graph_text().find('\n') + 1);
  EXPECT_EQ(derive(), 0);  // t0 precedes t1 is already there under another provenance
  // A failed call gives 0 too, so it is this comparison that shows the removal took place.
  EXPECT_EQ(graph_text(), kept_tail);
}

TEST_F(DeriveEventEdges, BrokenEdgesEndTheCallWithoutWriting) {
  write_ledger("vv");
  // The first has a text as its provenance, the second has no src. Each is written after a stale
  // edge, whose survival shows that nothing was rewritten before the failure.
  for (const Json& bad : {ledger_edge("t5", "precedes", "t6", "manual"), Json{{"rel", "precedes"}, {"dst", "t1"}}}) {
    write_graph({line(ledger_edge("t9", "precedes", "t8")), line(bad)});
    const std::string before = graph_text();
    EXPECT_EQ(derive(), 0) << bad.dump();
    EXPECT_EQ(graph_text(), before) << bad.dump();
  }
}

TEST_F(DeriveEventEdges, EdgesOfEventsOutsideTheWindowAreDropped) {
  write_ledger(std::string(EVENT_EDGE_WINDOW, 'v'));
  // A chain of 20000 events has 19999 "precedes" edges.
  EXPECT_EQ(derive(), EVENT_EDGE_WINDOW - 1);
  write_ledger("fep", EVENT_EDGE_WINDOW);
  // t0..t2 leave the window: their two edges and t2 -> t3 go; three new
  // "precedes" and one "caused_fix" come.
  EXPECT_EQ(derive(), 4);
  const std::vector<Json> edges = relation_web::load_graph(graph());
  // 19999 edges, less the 3 that touch t0 to t2, plus the 4 new ones make 20000.
  ASSERT_EQ(edges.size(), static_cast<std::size_t>(EVENT_EDGE_WINDOW - 1 - 3 + 4));
  EXPECT_EQ(edges.front(), ledger_edge("t3", "precedes", "t4"));
  EXPECT_EQ(edges.back(), ledger_edge(tid(EVENT_EDGE_WINDOW + 1), "precedes", tid(EVENT_EDGE_WINDOW + 2)));
  // Causal edges are appended ahead of the "precedes" ones, so the new "caused_fix" stands just
  // before the last three.
  EXPECT_EQ(edges[edges.size() - 4]["rel"], "caused_fix");
}

// The cached refresh against the plain one on a twin directory, through a
// random history of ledger turns, late outcomes, foreign edges, broken
// edges, rewrites and replacements by other writers, and memo evictions; the
// window is small so that it slides often.
TEST(EventEdgeCache, GivesWhatThePlainRefreshGives) {
  constexpr long long kWindow = 12;
  for (unsigned seed : {1u, 2u, 3u}) {
    tamberlow::testing::TempDir root;
    const std::string cached = root.file("a"), plain = root.file("b");
    std::mt19937 rng(seed);
    int next = 0;
    std::vector<Json> runs;
    // Both directories must get identical changes, so random values are drawn before this is
    // called and not inside `op`, which runs twice.
    auto both = [&](const std::function<void(const std::string& dir)>& op) {
      op(cached);
      op(plain);
    };
    auto ledger_append = [&](const Json& e) {
      both([&](const std::string& dir) {
        base::make_dirs(dir);
        ASSERT_TRUE(base::append_locked(event_journal::ledger_path(dir), event_journal::ledger_line(e)));
      });
    };
    auto graph_append = [&](const std::string& line) {
      both([&](const std::string& dir) {
        base::make_dirs(dir);
        ASSERT_TRUE(base::append_locked(relation_web::graph_path(dir), line + "\n"));
      });
    };
    // Names an event written so far, or "t0" while there is none, which also avoids a remainder by
    // zero.
    auto some_tid = [&] { return "t" + std::to_string(next ? rng() % next : 0); };
    for (int step = 0; step < 120; ++step) {
      // Of twenty draws, ten add ledger events, two replace a run's outcome, four add a foreign
      // edge, and one each adds a broken line, rewrites the graph, replaces it or clears the memo.
      // Until a run exists, the two for outcomes fall through to the foreign edge.
      const unsigned op = rng() % 20;
      if (op < 10) {
        // The bound is drawn again at each check, so a turn adds one to four events, four being
        // the rarest.
        for (unsigned k = 0; k < 1 + rng() % 4; ++k) {
          char at[32];
          std::snprintf(at, sizeof at, "2025-01-01T%02d:%02d:%02d", next / 3600, next / 60 % 60, next % 60);
          const std::string tid = "t" + std::to_string(next++);
          const unsigned kind = rng() % 6;
          Json e = {{"ev", "file_view"}, {"at", at}, {"ok", true}, {"tid", tid}, {"path", "./v.py"}};
          if (kind < 2) {
            e = {{"ev", kind ? "file_create" : "file_edit"}, {"at", at}, {"ok", true}, {"tid", tid}, {"path", "./a.py"}};
            if (rng() % 3 == 0) e["symbol"] = "f" + std::to_string(rng() % 3);
            if (rng() % 5 == 0) e["scaffold"] = 1;
          } else if (kind < 5) {
            e = {{"ev", kind == 4 ? "command" : "test_run"}, {"at", at}, {"ok", rng() % 2 == 0}, {"tid", tid},
                 {"cmd", kind == 4 ? "make" : (rng() % 2 ? "pytest tests/a.py" : "pytest tests/b.py -x")}};
            // Kept so that a later step can write the same tid again with another outcome.
            runs.push_back(e);
          }
          ledger_append(e);
        }
      } else if (op < 12 && !runs.empty()) {
        // A late outcome: the run's record is replaced.
        Json e = runs[rng() % runs.size()];
        e["ok"] = rng() % 2 == 0;
        ledger_append(e);
      } else if (op < 16) {
        const std::string a = some_tid(), b = some_tid();
        const char* rels[] = {"precedes", "caused_fix", "caused_break", "related_to"};
        Json e = {{"src", a}, {"rel", rels[rng() % 4]}, {"dst", rng() % 2 ? b : "test:pytest|tests/a.py"}};
        // Half of these edges claim the ledger as their source, so the refresh has to remove them
        // unless they happen to be derived; a quarter name another source and a quarter have none.
        const unsigned prov = rng() % 4;
        if (prov < 2) e["provenance"] = {{"source", "auto-ledger"}};
        if (prov == 2) e["provenance"] = {{"source", "remember"}};
        graph_append(base::dump_spaced(e, base::NonAscii::kKeep));
      } else if (op == 16) {
        // The second line is a readable edge whose provenance is a text, which makes refreshes
        // fail with 0 until a rewrite or replacement takes it out.
        graph_append(rng() % 2 ? "not json" : R"({"src": "x", "rel": "precedes", "dst": "y", "provenance": "bad"})");
      } else if (op == 17) {
        const unsigned salt = rng();
        both([&](const std::string& dir) {
          relation_web::rewrite_graph(relation_web::graph_path(dir), [&](const Json& e) {
            const Json* prov = base::find(e, "provenance");
            // Drops the edges with a text as provenance, so that refreshes can succeed again, and
            // about a quarter of the others. Choosing by a hash of the edge's content picks the
            // same ones in both directories.
            return !(prov && prov->is_string()) && std::hash<std::string>{}(e.dump()) % 4 != salt % 4;
          });
        });
      } else if (op == 18) {
        both([&](const std::string& dir) {
          base::make_dirs(dir);
          // Leaves a single edge without provenance. When t1 precedes t2 is also derived, it must
          // not be appended a second time.
          ASSERT_TRUE(base::atomic_write(relation_web::graph_path(dir), R"({"src": "t1", "rel": "precedes", "dst": "t2"})" "\n"));
        });
      } else {
        // The cache indexes edges by their address in this memo, so the next cached refresh has to
        // cope with those addresses being gone.
        relation_web::_clear_graph_memo();
      }
      const int got = derive_event_edges(cached, kWindow);
      const int want = derive_event_edges_plain(plain, kWindow);
      ASSERT_EQ(got, want) << "seed " << seed << " step " << step;
      // Comparing whole files also covers the order of the edges and the lines that are no edges,
      // which the returned count does not show.
      ASSERT_EQ(base::read_file(relation_web::graph_path(cached)), base::read_file(relation_web::graph_path(plain)))
          << "seed " << seed << " step " << step;
    }
  }
}

// Refreshes of one directory overlap with each other and with other writers
// of its graph: no edge of another writer is lost, no derived edge is written
// twice.
TEST(EventEdgeCache, OverlappingRefreshesAndAppendsLoseNothing) {
  tamberlow::testing::TempDir root;
  const std::string dir = root.file("m");
  const std::string gp = relation_web::graph_path(dir);
  base::make_dirs(dir);
  constexpr int kTurns = 30, kRelations = 150;
  // Ends the refreshers' loops once the ledger thread has written its last event.
  std::atomic<bool> done{false};
  std::thread ledger([&] {
    // Writes 120 events while the refreshes look at the latest 25, so derived edges keep going
    // stale and rewrites run alongside the appends of the other thread.
    for (int i = 0; i < kTurns * 4; ++i) {
      char at[32];
      std::snprintf(at, sizeof at, "2025-01-01T00:%02d:%02d", i / 60, i % 60);
      Json e = {{"ev", i % 2 ? "file_edit" : "test_run"}, {"at", at}, {"ok", i % 4 == 0}, {"tid", "t" + std::to_string(i)}};
      if (i % 2 == 0) e["cmd"] = "pytest tests/a.py";
      ASSERT_TRUE(base::append_locked(event_journal::ledger_path(dir), event_journal::ledger_line(e)));
      // Pauses after every fourth event, which spreads the ledger's growth over many refreshes.
      if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    done = true;
  });
  std::thread relations([&] {
    for (int i = 0; i < kRelations; ++i) {
      // Each edge has its own src, so a lost one can be told by counting distinct sources
      // afterwards.
      ASSERT_TRUE(relation_web::append_edge(gp, relation_web::new_edge("n" + std::to_string(i), "related_to", "x")));
    }
  });
  auto refresher = [&] {
    while (!done) derive_event_edges(dir, 25);
  };
  std::thread r1(refresher), r2(refresher);
  ledger.join();
  relations.join();
  r1.join();
  r2.join();
  // The last refresh in a thread may have read the ledger before its final event, so one more call
  // after the joins brings the graph up to date.
  derive_event_edges(dir, 25);

  std::set<std::string> relation_srcs;
  // A multiset keeps repeated triples, so an edge written twice makes it larger than the set built
  // from it below.
  std::multiset<std::string> derived;
  for (const Json& e : relation_web::load_graph(gp)) {
    if (e["rel"] == "related_to") relation_srcs.insert(e["src"].get<std::string>());
    else derived.insert(edge_triple(e));
  }
  EXPECT_EQ(relation_srcs.size(), static_cast<std::size_t>(kRelations));
  EXPECT_EQ(std::set<std::string>(derived.begin(), derived.end()).size(), derived.size());
  // In step with the ledger: the plain refresh finds nothing to do.
  const std::string before = *base::read_file(gp);
  // Both checks are needed: a refresh that only removes stale edges returns 0 as well, but changes
  // the text.
  EXPECT_EQ(derive_event_edges_plain(dir, 25), 0);
  EXPECT_EQ(*base::read_file(gp), before);
}

}  // namespace
}  // namespace tamberlow::recall_daemon
