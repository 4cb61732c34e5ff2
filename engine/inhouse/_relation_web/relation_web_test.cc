/*
 * Tests appending, reading and rewriting the graph file, the memo of parsed edges, and walks over
 * the indexed graph. The file tests work in a temporary directory and compare bytes or parsed
 * edges; where both rewrites must give the same outcome, one table runs them through the same
 * body. The memo belongs to the whole process, so tests that need a known start clear it first.
 * Two random tests hold a fast path to a simpler reference: the indexed walk to a plain pass by
 * name, and edges handed over one by one to the edges the memo returns. Both use fixed seeds and
 * trace the round or step, so a failure can be located.
 */
#include "engine/inhouse/_relation_web/relation_web.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/line_reader.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tamberlow::relation_web {
namespace {

using testing::TempDir;

// Joins the three texts that identify an edge, so edges can be compared without their time of
// making. A missing key counts as empty text.
std::string triple(const Json& e) {
  return e.value("src", "") + "|" + e.value("rel", "") + "|" + e.value("dst", "");
}

TEST(RelationWeb, EdgesRoundTripAsOneLineEachWithTextAsWritten) {
  TempDir dir;
  const std::string gp = graph_path(dir.file("mem"));
  EXPECT_EQ(gp, dir.file("mem") + "/graph.jsonl");
  EXPECT_THROW(graph_path(""), std::invalid_argument);
  EXPECT_TRUE(load_graph(gp).empty());  // missing file

  testing::FakeClock clock(1742034030.0);  // 2025-03-15T10:20:30Z
  Json a = new_edge("café", "uses", "redis", {.fact_id = "f1", .provenance = Json{{"source", "auto-local"}}});
  // dump() writes no spaces after separators, while the line in the file has them, so this text
  // and the one checked in the file below differ on purpose.
  EXPECT_EQ(a.dump(), R"({"src":"café","rel":"uses","dst":"redis","fact_id":"f1","provenance":{"source":"auto-local"},"at":"2025-03-15T10:20:30+00:00"})");
  Json b = new_edge("t1", "precedes", "t2");
  EXPECT_FALSE(b.contains("fact_id"));
  EXPECT_FALSE(b.contains("provenance"));

  ASSERT_TRUE(append_edge(gp, a));  // creates the directory
  ASSERT_TRUE(append_edge(gp, b));
  const std::string text = *base::read_file(gp);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            R"({"src": "café", "rel": "uses", "dst": "redis", "fact_id": "f1", "provenance": {"source": "auto-local"}, "at": "2025-03-15T10:20:30+00:00"})");
  // Compares whole objects, so the optional keys and the time must survive the round trip too, and
  // the order must be that of the appends.
  EXPECT_EQ(load_graph(gp), (std::vector<Json>{a, b}));
}

TEST(RelationWeb, RefusesEdgesItCouldNotReadBackAndSkipsBadLines) {
  TempDir dir;
  const std::string gp = dir.file("graph.jsonl");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One case for each ground of refusal: not an object, no `dst`, a `rel` that is not text, and a
  // number that is not finite in a key outside the triple.
  for (const Json& bad : {Json::array({1}), Json{{"src", "a"}, {"rel", "r"}}, Json{{"src", "a"}, {"rel", 1}, {"dst", "b"}},
                          Json{{"src", "a"}, {"rel", "r"}, {"dst", "b"}, {"w", nan}}}) {
    EXPECT_FALSE(append_edge(gp, bad)) << bad.dump();
  }
  // A refused edge must be turned away before the file is opened for appending, or an empty file
  // would be left here.
  EXPECT_FALSE(base::file_exists(gp));

  // Five lines: blank, an array, not JSON, one good edge, and an object cut off without a newline.
  // One edge is therefore readable.
  dir.write("graph.jsonl", "\n[1, 2]\nnot json\n{\"src\": \"a\", \"rel\": \"r\", \"dst\": \"b\"}\n{\"src\": \"c\"");
  ASSERT_EQ(load_graph(gp).size(), 1u);
  // The torn last line does not swallow the next edge.
  ASSERT_TRUE(append_edge(gp, new_edge("x", "r", "y")));
  // Two means that the good edge and x are both readable: had x been joined to the torn line, the
  // two would form one broken line and the count would stay at 1.
  EXPECT_EQ(load_graph(gp).size(), 2u);

  TempDir other;
  // A directory in the file's place fails differently from a missing file: reading must throw
  // instead of giving an empty list, and appending must report false.
  base::make_dirs(other.file("graph.jsonl"));  // a directory where the file should be
  EXPECT_THROW(load_graph(other.file("graph.jsonl")), std::system_error);
  EXPECT_FALSE(append_edge(other.file("graph.jsonl"), new_edge("x", "r", "y")));
}

// Both rewrites: under the lock throughout, and written ahead of the lock.
using Rewrite = std::size_t (*)(const std::string&, const std::function<bool(const Json&)>&);
const std::pair<const char*, Rewrite> kRewrites[] = {{"locked", rewrite_graph}, {"ahead", rewrite_graph_ahead}};

TEST(RelationWeb, RewriteDropsOnlyWhatKeepRefusesAndKeepsUnreadableLines) {
  for (const auto& [name, rewrite] : kRewrites) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string gp = dir.file("graph.jsonl");
    // Although `keep` refuses everything, a missing file has nothing to drop, so the result is 0
    // and no file may be created.
    EXPECT_EQ(rewrite(gp, [](const Json&) { return false; }), 0u);
    EXPECT_FALSE(base::file_exists(gp));

    dir.write("graph.jsonl",
              "{\"src\": \"a\", \"rel\": \"precedes\", \"dst\": \"b\"}\nnot json\n"
              "{\"src\": \"c\", \"rel\": \"uses\", \"dst\": \"d\"}\n");
    auto not_precedes = [](const Json& e) { return e.value("rel", "") != "precedes"; };
    EXPECT_EQ(rewrite(gp, not_precedes), 1u);
    // The line that is not JSON stays in place without being shown to `keep`, and the kept edge is
    // unchanged byte for byte.
    EXPECT_EQ(*base::read_file(gp), "not json\n{\"src\": \"c\", \"rel\": \"uses\", \"dst\": \"d\"}\n");
    EXPECT_EQ(testing::tmp_files(dir.path()), std::vector<std::string>{});
    // Nothing to drop: the file is not touched.
    EXPECT_EQ(rewrite(gp, not_precedes), 0u);
    // One edge is left for `keep` to judge, so the throw does happen. The exception must come
    // through with its own type, leaving the file as it was and no temporary file behind.
    EXPECT_THROW(rewrite(gp, [](const Json&) -> bool { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(load_graph(gp).size(), 1u);
    EXPECT_EQ(testing::tmp_files(dir.path()), std::vector<std::string>{});
  }
}

// The refresh of derived edges and a hard erase rewrite the file while
// ingestion appends to it; an edge appended during a rewrite must survive it.
TEST(RelationWeb, AppendsDuringRewritesAreNeverLost) {
  for (const auto& [name, rewrite] : kRewrites) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string gp = dir.file("graph.jsonl");
    constexpr int kEdges = 200;
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int i = 0; i < kEdges; ++i) {
        // Each round appends one edge to keep and one to drop, so rewrites running meanwhile have
        // something to remove and really replace the file under the writer.
        ASSERT_TRUE(append_edge(gp, new_edge("keep" + std::to_string(i), "uses", "x")));
        ASSERT_TRUE(append_edge(gp, new_edge("drop" + std::to_string(i), "stale", "x")));
      }
      done = true;
    });
    auto keep = [](const Json& e) { return e.value("rel", "") != "stale"; };
    // Rewrites run for as long as the writer does. `done` is atomic because the two threads share
    // it without a lock.
    while (!done) {
      rewrite(gp, keep);
      // A mutex is not fair: without a pause this loop could starve the writer.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    writer.join();
    // The writer may append its last stale edges after the loop's final rewrite has read the file,
    // so one more pass is needed before counting.
    rewrite(gp, keep);

    std::set<std::string> seen;
    for (const Json& e : load_graph(gp)) seen.insert(triple(e));
    // Exactly 200 distinct triples, together with the check below that all 200 kept ones are
    // present, leaves no room for a surviving stale edge. A set hides repeats, so duplicates are
    // not tested here.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kEdges));
    for (int i = 0; i < kEdges; ++i) EXPECT_TRUE(seen.count("keep" + std::to_string(i) + "|uses|x")) << i;
    EXPECT_EQ(testing::tmp_files(dir.path()), std::vector<std::string>{});
  }
}

// A file replaced while the kept edges are written ahead (another process's
// rewrite) is judged again whole under the lock; what was written ahead goes.
TEST(RelationWeb, AFileReplacedBeforeTheLockIsJudgedAgainWhole) {
  TempDir dir;
  const std::string gp = dir.write("graph.jsonl", "{\"src\": \"old\", \"rel\": \"stale\", \"dst\": \"x\"}\n");
  // Counts calls so that the file is replaced during the first one, after the old edge was read
  // and before the rewrite finishes.
  int calls = 0;
  EXPECT_EQ(rewrite_graph_ahead(gp,
                                [&](const Json& e) {
                                  // The first call sees the old edge. The replacement then makes
                                  // that verdict worthless, and both new edges must be judged. The
                                  // expected result of 1 is the stale edge of the new file; adding
                                  // the old one would give 2.
                                  if (++calls == 1) {
                                    EXPECT_TRUE(base::atomic_write(
                                        gp, "{\"src\": \"new\", \"rel\": \"stale\", \"dst\": \"x\"}\n"
                                            "{\"src\": \"new\", \"rel\": \"uses\", \"dst\": \"x\"}\n"));
                                  }
                                  return e.value("rel", "") != "stale";
                                }),
            1u);
  EXPECT_EQ(*base::read_file(gp), "{\"src\": \"new\", \"rel\": \"uses\", \"dst\": \"x\"}\n");
  EXPECT_EQ(testing::tmp_files(dir.path()), std::vector<std::string>{});
}

// Appends bytes exactly as given, with no lock and no newline of its own, so a test can leave half
// a line. The stream is a temporary, so the text is flushed and closed by the end of the
// statement.
void append_raw(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// Truncates and writes the same file again, so its identity on disk stays the same, unlike a
// replacement by rename.
void overwrite_in_place(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
}

// Makes a line as the file holds it. `src` goes in unescaped, so it must not contain quotes or
// backslashes. Names of equal length give lines of equal size: "x1" and "y1" both make 38 bytes,
// newline included.
std::string edge_line(const std::string& src) { return R"({"src": ")" + src + R"(", "rel": "r", "dst": "x"})" "\n"; }

// The `src` of each edge in snapshot order, so one comparison checks both content and order.
std::vector<std::string> srcs(const GraphSnapshot& s) {
  std::vector<std::string> out;
  for (const Json* e : *s.edges) out.push_back(e->value("src", ""));
  return out;
}

// Follows one file through appends, a half-written line and a rewrite, keeping the earlier
// snapshots to compare edge addresses.
TEST(RelationWebMemo, AGrownFileIsReadFromItsTailAndEdgesKeepTheirAddress) {
  TempDir dir;
  const std::string gp = dir.file("graph.jsonl");
  // Entries left by other tests would upset the memo size checked below.
  _clear_graph_memo();
  ASSERT_TRUE(append_edge(gp, new_edge("a", "r", "x")));
  ASSERT_TRUE(append_edge(gp, new_edge("b", "r", "x")));
  const GraphSnapshot s1 = load_graph_snapshot(gp);
  ASSERT_TRUE(append_edge(gp, new_edge("c", "r", "x")));
  const GraphSnapshot s2 = load_graph_snapshot(gp);
  EXPECT_EQ(srcs(s2), (std::vector<std::string>{"a", "b", "c"}));
  // Compares pointers, not contents. s1 is still held, so its edges are alive and their memory
  // cannot have been reused; an equal address therefore means the same object.
  EXPECT_EQ((*s2.edges)[0], (*s1.edges)[0]);
  EXPECT_EQ((*s2.edges)[1], (*s1.edges)[1]);
  EXPECT_EQ(load_graph_snapshot(gp).edges, s2.edges);  // unchanged: the same list
  EXPECT_EQ(_graph_memo_size(), 1u);

  // A line still being written is read again once it is whole.
  append_raw(gp, R"({"src": "d", "rel": "r",)");
  // The tail has no newline yet and is not whole JSON, so it yields no edge and must not count as
  // read.
  EXPECT_EQ(srcs(load_graph_snapshot(gp)), (std::vector<std::string>{"a", "b", "c"}));
  append_raw(gp, R"( "dst": "x"})" "\n");
  // The next read must start again at the beginning of the torn line. Starting at the old end of
  // the file would see only the second half and lose d.
  EXPECT_EQ(srcs(load_graph_snapshot(gp)), (std::vector<std::string>{"a", "b", "c", "d"}));

  // A rewrite keeps the addresses of what it keeps, and the next read needs
  // no parse.
  EXPECT_EQ(rewrite_graph(gp, [](const Json& e) { return e.value("src", "") != "b"; }), 1u);
  const GraphSnapshot s3 = load_graph_snapshot(gp);
  EXPECT_EQ(srcs(s3), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ((*s3.edges)[0], (*s1.edges)[0]);
  // With b dropped, c moves from position 2 to position 1, but it must still be the object first
  // parsed for s2.
  EXPECT_EQ((*s3.edges)[1], (*s2.edges)[2]);
  EXPECT_EQ(load_graph(gp).size(), 3u);
}

// Changes the file in ways that a check of its size alone would miss, and expects the new content
// each time.
TEST(RelationWebMemo, AReplacedOrOverwrittenFileIsReadAgain) {
  TempDir dir;
  const std::string gp = dir.write("graph.jsonl", edge_line("x1") + edge_line("x2"));
  _clear_graph_memo();
  EXPECT_EQ(srcs(load_graph_snapshot(gp)), (std::vector<std::string>{"x1", "x2"}));

  // Another file of the same size renamed over it.
  ASSERT_TRUE(base::atomic_write(gp, edge_line("y1") + edge_line("y2")));
  // Both versions are two lines of 38 bytes, 76 in all, so the size gives no sign of the change.
  EXPECT_EQ(srcs(load_graph_snapshot(gp)), (std::vector<std::string>{"y1", "y2"}));

  // Overwritten in place with more: the same file grew, but what was read
  // before is gone.
  overwrite_in_place(gp, edge_line("z1") + edge_line("z2") + edge_line("z3"));
  // The file went from 76 to 114 bytes, which looks like an append. Reading on from the old end
  // would return y1, y2 and z3.
  EXPECT_EQ(srcs(load_graph_snapshot(gp)), (std::vector<std::string>{"z1", "z2", "z3"}));

  // Overwritten in place with as much: told apart by the modification time.
  overwrite_in_place(gp, edge_line("w1") + edge_line("w2") + edge_line("w3"));
  // Leaves the access time alone and sets the modification time to a fixed second. Same file, same
  // 114 bytes: two writes close together could also share a timestamp, so the test sets a
  // different one instead of relying on the clock.
  const struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, gp.c_str(), later, 0), 0);
  EXPECT_EQ(srcs(load_graph_snapshot(gp)), (std::vector<std::string>{"w1", "w2", "w3"}));

  ASSERT_TRUE(base::remove_file(gp));
  // A removed file must not be answered from the memo. The list is empty but not null, so it can
  // be dereferenced.
  EXPECT_TRUE(load_graph_snapshot(gp).edges->empty());
  EXPECT_TRUE(load_graph(gp).empty());
}

// Lines longer than any edge: zeros a hole makes, so they cost no disk.
TEST(RelationWebMemo, ALineTooLongForAnEdgeIsPassedOverAndKeptByEveryRewrite) {
  // One byte over the limit, the shortest line that must be passed over.
  const off_t long_line = static_cast<off_t>(base::RECORD_LINE_MAX) + 1;
  // Extends the file by `by` zero bytes without a newline, so successive calls lengthen the same
  // unfinished line.
  const auto grow = [](const std::string& path, off_t by) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(::truncate(path.c_str(), st.st_size + by), 0);
  };
  const auto zeros = [](off_t n) { return std::string(static_cast<std::size_t>(n), '\0'); };
  for (const auto& [name, rewrite] : kRewrites) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string gp = dir.write("graph.jsonl", edge_line("a"));
    _clear_graph_memo();
    grow(gp, long_line);
    ASSERT_TRUE(append_edge(gp, new_edge("c", "r", "x")));  // ends the long line first
    // The whole file so far, not just c's line: a, the first long line with its newline, then c.
    // Its size is used below to find where the second long line starts.
    const std::string c = *base::read_file(gp);
    grow(gp, long_line);  // one more, not ended
    const GraphSnapshot first = load_graph_snapshot(gp);
    EXPECT_EQ(srcs(first), (std::vector<std::string>{"a", "c"}));

    // Read on from inside the long line, and past its end.
    grow(gp, 1 << 20);
    // The memo last stopped inside an unfinished long line. Another 1048576 zeros must be taken as
    // more of that line, not as the start of a new one.
    EXPECT_EQ(srcs(load_graph_snapshot(gp)), (std::vector<std::string>{"a", "c"}));
    ASSERT_TRUE(append_edge(gp, new_edge("d", "r", "x")));
    const GraphSnapshot grown = load_graph_snapshot(gp);
    EXPECT_EQ(srcs(grown), (std::vector<std::string>{"a", "c", "d"}));
    // c lies before the unfinished line, so reading on must not parse it again.
    EXPECT_EQ((*grown.edges)[1], (*first.edges)[1]);
    std::vector<std::string> visited;
    // With the memo empty, for_each_edge has to parse the file itself, which tests its own
    // handling of long lines.
    _clear_graph_memo();
    for_each_edge(gp, [&](const Json& e) { visited.push_back(e.value("src", "")); });
    EXPECT_EQ(visited, (std::vector<std::string>{"a", "c", "d"}));

    // Each rewrite copies both long lines where they stood, the second one
    // from where the first rewrite put it.
    const std::string d = base::read_file(gp)->substr(c.size() + long_line + (1 << 20) + 1);
    const std::string a = edge_line("a");
    // The expected bytes of both long lines. The second is 1048576 longer because it was grown
    // twice, and its newline is the one that appending d put in.
    const std::string both = zeros(long_line) + "\n" + zeros(long_line + (1 << 20)) + "\n";
    // c stood between the long lines, so dropping it leaves them next to each other, with d after
    // them.
    EXPECT_EQ(rewrite(gp, [](const Json& e) { return e.value("src", "") != "c"; }), 1u);
    EXPECT_EQ(*base::read_file(gp), a + both + d);
    // Dropping a shifts everything to the front of the file, so positions remembered for the long
    // lines before the first rewrite would be wrong here.
    EXPECT_EQ(rewrite(gp, [](const Json& e) { return e.value("src", "") != "a"; }), 1u);
    EXPECT_EQ(*base::read_file(gp), both + d);
    // Forces a full parse, showing that the rewritten file itself reads correctly and not just the
    // memo's picture of it.
    _clear_graph_memo();
    EXPECT_EQ(srcs(load_graph_snapshot(gp)), (std::vector<std::string>{"d"}));
  }
}

}  // namespace
}  // namespace tamberlow::relation_web

namespace tamberlow::relation_web {
namespace {

// Points into `v`, so the result is valid while `v` lives and is not resized. The vector of
// pointers itself may be a temporary.
std::vector<const Json*> ptrs(const std::vector<Json>& v) {
  std::vector<const Json*> out;
  for (const Json& e : v) out.push_back(&e);
  return out;
}

// Each record but the current ones breaks one rule of current_edges, so a wrong count points to a
// single rule.
TEST(RelationWebWalk, CurrentEdgesLeaveOutBrokenRetiredAndLedgerEdges) {
  const Json ledger_prov = {{"source", "auto-ledger"}};
  const std::vector<Json> edges = {
      {{"src", "a"}, {"rel", "uses"}, {"dst", "b"}, {"fact_id", "F1"}},            // current
      {{"src", ""}, {"rel", "uses"}, {"dst", "b"}},                                // empty end
      {{"src", "a"}, {"rel", "uses"}},                                             // no dst
      {{"src", "a"}, {"rel", "uses"}, {"dst", 7}},                                 // dst not text
      {{"src", "a"}, {"rel", "uses"}, {"dst", "c"}, {"valid_to", "2025-01-01"}},   // retired
      {{"src", "a"}, {"rel", "uses"}, {"dst", "d"}, {"valid_to", ""}},             // falsy: current
      {{"src", "t1"}, {"rel", "precedes"}, {"dst", "t2"}, {"provenance", ledger_prov}},
      {{"src", "t1"}, {"rel", "caused_fix"}, {"dst", "t2"}, {"provenance", ledger_prov}},
      {{"src", "a"}, {"rel", "precedes"}, {"dst", "e"}},                           // not from the ledger
      Json::array(),
  };
  std::vector<const Json*> cur = current_edges(ptrs(edges));
  ASSERT_EQ(cur.size(), 3u);
  // Addresses are compared to show that the edges are shared, not copied. Positions 0, 5 and 8
  // remain: an empty `valid_to` does not retire an edge, and "precedes" alone does not make it a
  // ledger edge.
  EXPECT_EQ(cur[0], &edges[0]);
  EXPECT_EQ(cur[1], &edges[5]);
  EXPECT_EQ(cur[2], &edges[8]);
}

// From auth-service, hop 1 finds N1 and N2 and reaches redis, Gateway and cfg. Hop 2 finds F1
// through redis and F2 through Gateway. X3 touches host, which hop 2 is the first to reach, so it
// would need a third hop.
TEST(RelationWebWalk, RelatedFactIdsWalkHopsFromTheSeedsByRawNames) {
  const Json ledger_prov = {{"source", "auto-ledger"}};
  const std::vector<Json> edges = {
      {{"src", "auth-service"}, {"rel", "uses"}, {"dst", "redis"}, {"fact_id", "N1"}},
      {{"src", "redis"}, {"rel", "runs_on"}, {"dst", "host"}, {"fact_id", "F1"}},
      {{"src", "host"}, {"rel", "in"}, {"dst", "dc"}, {"fact_id", "X3"}},  // three hops away
      {{"src", "gw"}, {"src_raw", "Gateway"}, {"rel", "calls"}, {"dst", "auth-service"}, {"fact_id", "N2"}},
      {{"src", "Gateway"}, {"rel", "in"}, {"dst", "edge"}, {"fact_id", "F2"}},
      {{"src", "redis"}, {"rel", "uses"}, {"dst", "disk"}, {"fact_id", "R1"}, {"valid_to", "2025"}},
      {{"src", "auth-service"}, {"rel", "precedes"}, {"dst", "t9"}, {"fact_id", "L1"}, {"provenance", ledger_prov}},
      {{"src", "auth-service"}, {"rel", "owns"}, {"dst", "cfg"}},  // no fact id
  };
  const NameSet seeds = {"auth-service"};
  EXPECT_EQ(related_fact_ids(ptrs(edges), seeds, 1), (NameSet{"N1", "N2"}));
  EXPECT_EQ(related_fact_ids(ptrs(edges), seeds, 2), (NameSet{"N1", "N2", "F1", "F2"}));
  // t9 is named by a ledger edge alone. That edge is not current, so the seed matches nothing.
  EXPECT_TRUE(related_fact_ids(ptrs(edges), {"t9"}, 2).empty());  // ledger ends never seed
  EXPECT_TRUE(related_fact_ids(ptrs(edges), {}, 2).empty());

  const EdgeIndex index = index_edges(ptrs(edges));
  // Eight edges less the retired R1 and the ledger edge L1. The edge without a fact id still
  // counts, since a walk may pass through it.
  EXPECT_EQ(index.size(), 6u);
  EXPECT_TRUE(index.by_node.contains("Gateway"));
  // `src_raw` replaces `src` as the end's name, so gw must not become a node beside Gateway.
  EXPECT_FALSE(index.by_node.contains("gw"));
  EXPECT_EQ(related_fact_ids(index, seeds, 2), related_fact_ids(ptrs(edges), seeds, 2));
}

// The walk as a plain pass over the edge objects, by name: what the index's
// walk over node numbers must find.
NameSet plain_related(std::span<const Json* const> edges, const NameSet& seeds, int depth) {
  const std::vector<const Json*> cur = current_edges(edges);
  // Seeds count as reached from the start, so an edge leading back to one does not put it in the
  // frontier again.
  NameSet facts, reached(seeds.begin(), seeds.end());
  std::vector<std::string> frontier(seeds.begin(), seeds.end());
  // Marks edges already taken, so an edge touching two frontier names is handled once.
  std::vector<bool> walked(cur.size(), false);
  for (int hop = 0; hop < depth && !frontier.empty(); ++hop) {
    std::vector<std::string> next;
    for (const std::string& name : frontier) {
      for (std::size_t i = 0; i < cur.size(); ++i) {
        // Scans every current edge for each name, which is slow but follows the definition
        // directly and uses no index.
        if (walked[i] || (end_name(*cur[i], false) != name && end_name(*cur[i], true) != name)) continue;
        walked[i] = true;
        const Json* f = base::find(*cur[i], "fact_id");
        if (f && f->is_string() && !f->get<std::string>().empty()) facts.insert(f->get<std::string>());
        // Both ends are tried because the edge may have been met from either side. The name it was
        // met by is already in `reached`, so at most the other end joins the next frontier.
        for (bool dst : {false, true}) {
          std::string other = end_name(*cur[i], dst);
          if (reached.insert(other).second) next.push_back(std::move(other));
        }
      }
    }
    frontier = std::move(next);
  }
  return facts;
}

TEST(RelationWebWalk, TheIndexedWalkFindsWhatAPlainWalkFindsHopByHop) {
  std::mt19937 rng(7);
  // The empty name makes an edge not current when it is `src` or `dst`, but is a valid node name
  // when it comes from `src_raw` or `dst_raw`.
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g", "h", "", "A b"};
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  for (int round = 0; round < 200; ++round) {
    std::vector<Json> edges;
    const int n = 1 + static_cast<int>(rng() % 25);
    for (int k = 0; k < n; ++k) {
      Json e = {{"src", pick(names)}, {"rel", rng() % 6 == 0 ? "precedes" : "uses"}, {"dst", pick(names)}};
      // Out of eight draws, 0 to 2 give no usable fact id, 3 gives one that other edges may
      // repeat, and 4 to 7 give one numbered by the edge's position.
      switch (rng() % 8) {  // the fact id: text, repeated, empty, not text or missing
        case 0: e["fact_id"] = ""; break;
        case 1: e["fact_id"] = 7; break;
        case 2: break;
        case 3: e["fact_id"] = "F" + pick(names); break;
        default: e["fact_id"] = "F" + std::to_string(k); break;
      }
      // About one edge in five gets a raw name. A quarter of those are the number 3, which must
      // count as an empty name.
      if (rng() % 5 == 0) e[rng() % 2 ? "src_raw" : "dst_raw"] = rng() % 4 ? Json(pick(names)) : Json(3);
      if (rng() % 7 == 0) e["valid_to"] = "2025";
      if (rng() % 6 == 0) e["provenance"] = {{"source", "auto-ledger"}};
      edges.push_back(rng() % 20 == 0 ? Json("not an edge") : e);
    }
    NameSet seeds;
    // Draws up to three seeds; repeats merge in the set. "nowhere" is no edge's end, so the walk
    // must cope with a seed that has no node.
    for (int k = static_cast<int>(rng() % 4); k > 0; --k) seeds.insert(rng() % 5 ? pick(names) : "nowhere");
    const EdgeIndex index = index_edges(ptrs(edges));
    for (int depth = 0; depth <= 3; ++depth) {
      SCOPED_TRACE("round " + std::to_string(round) + ", depth " + std::to_string(depth));
      EXPECT_EQ(related_fact_ids(index, seeds, depth), plain_related(ptrs(edges), seeds, depth));
      const std::vector<NameSet> layers = related_fact_layers(index, seeds, depth);
      // There must be one set per hop asked for, even when the walk runs out of edges early; the
      // later sets are then empty.
      ASSERT_EQ(layers.size(), static_cast<std::size_t>(depth));
      NameSet upto;
      for (int k = 0; k < depth; ++k) {
        for (const std::string& id : layers[k]) EXPECT_FALSE(upto.contains(id)) << id << " in an earlier hop";
        upto.insert(layers[k].begin(), layers[k].end());
        // Checks every prefix of the layers, so a fact found at the wrong hop fails here even when
        // the full union is right.
        EXPECT_EQ(upto, plain_related(ptrs(edges), seeds, k + 1));
      }
    }
  }
}

}  // namespace
}  // namespace tamberlow::relation_web

namespace tamberlow::relation_web {
namespace {

// Everything an index holds, names as texts, for comparing two indexes.
std::string index_dump(const EdgeIndex& x) {
  Json j = Json::object();
  j["names"] = Json::array();
  for (std::string_view n : x.names) j["names"].push_back(std::string(n));
  // An unordered map has no fixed order, so the dump holds its size alone; the lookups below check
  // its content.
  j["by_node"] = x.by_node.size();
  // Each name must map back to its own number. With the equal sizes that the dumps compare, the
  // two tables then describe the same nodes.
  for (std::size_t n = 0; n < x.names.size(); ++n) EXPECT_EQ(x.by_node.at(std::string(x.names[n])), n);
  j["first"] = x.node_first;
  j["edge"] = x.node_edge;
  j["ends"] = Json::array();
  for (const auto& [s, d] : x.ends) j["ends"].push_back({s, d});
  j["fact"] = x.fact;
  j["fact_ids"] = x.fact_ids;
  return j.dump();
}

// Changes the file at random for 300 steps and after each compares two readings: the edges handed
// over singly and those of load_graph, then the indexes built from both.
TEST(RelationWebMemo, EdgesHandedOverOneByOneAreTheEdgesTheMemoHoldsThroughEveryChange) {
  TempDir dir;
  const std::string gp = graph_path(dir.file("mem"));
  std::mt19937 rng(11);
  const std::vector<std::string> names = {"auth", "redis", "db", "cache-1", "", "ünï"};
  auto pick = [&] { return names[rng() % names.size()]; };
  auto random_edge = [&] {
    Json e = new_edge(pick(), rng() % 5 == 0 ? "precedes" : "uses", pick(),
                      {.fact_id = rng() % 4 ? std::optional<std::string>("F" + std::to_string(rng() % 9)) : std::nullopt,
                       .provenance = rng() % 6 == 0 ? Json{{"source", "auto-ledger"}} : Json(nullptr)});
    if (rng() % 7 == 0) e["valid_to"] = "2025";
    if (rng() % 7 == 0) e["dst_raw"] = pick();
    return e;
  };
  // While this is not empty the file ends in half a line, and the steps that append other lines,
  // rewrite or replace the file are skipped until the rest is written or the file is removed.
  std::string torn;  // a line being written, its end still to come
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    switch (rng() % 10) {
      case 0:  // a line half written, or the rest of one
        if (torn.empty()) {
          torn = base::dump_spaced(random_edge(), base::NonAscii::kKeep) + "\n";
          // The length counts bytes, so the cut may fall anywhere in the line, even between the
          // two bytes of a "ü".
          ASSERT_TRUE(base::make_dirs(dir.file("mem")) && base::append_locked(gp, torn.substr(0, torn.size() / 2)));
        } else {
          ASSERT_TRUE(base::append_locked(gp, torn.substr(torn.size() / 2)));
          torn.clear();
        }
        break;
      case 1:  // lines that are not edges
        if (torn.empty()) {
          ASSERT_TRUE(base::make_dirs(dir.file("mem")) && base::append_locked(gp, "\n[1]\nnot json\n"));
        }
        break;
      case 2:  // a rewrite that drops some edges, in place of the file
        // The verdict is drawn afresh on each call, which suits rewrite_graph because it asks once
        // per edge. rewrite_graph_ahead may ask about an edge again and needs a steady answer.
        if (torn.empty()) rewrite_graph(gp, [&](const Json&) { return rng() % 3 != 0; });
        break;
      case 3:  // another file renamed over it, of the same size
        if (torn.empty() && base::read_file(gp)) {
          std::string text = *base::read_file(gp);
          // `at` is the quote and at + 1 the F, so the digit after it is replaced: "F5" becomes
          // "FG". The size stays the same while the content changes.
          if (const std::size_t at = text.find("\"F"); at != std::string::npos) text[at + 2] = 'G';
          ASSERT_TRUE(base::atomic_write(gp, text));
        }
        break;
      case 4:
        _clear_graph_memo();
        break;
      case 5:
        if (rng() % 4 == 0) {
          std::filesystem::remove(gp);
          // The half line went with the file, so its second half must not be appended to a new
          // one.
          torn.clear();
        }
        break;
      default:
        if (torn.empty()) {
          ASSERT_TRUE(append_edge(gp, random_edge()));
        }
        break;
    }
    // Read one by one before or after the memo has the file as it stands.
    const bool memo_first = rng() % 2 == 0;
    std::vector<Json> memo;
    if (memo_first) memo = load_graph(gp);
    // Taken after the optional load above, which may add an entry of its own, so a difference
    // below can come only from for_each_edge.
    const std::size_t memos = _graph_memo_size();
    std::vector<Json> one_by_one;
    EdgeIndexBuilder built;
    // When the memo was loaded just before, this goes over its objects; otherwise the memo may be
    // empty or out of date and the file is parsed. Both routes must give the same edges.
    for_each_edge(gp, [&](const Json& e) {
      one_by_one.push_back(e);
      built.add(e);
    });
    EXPECT_EQ(_graph_memo_size(), memos);  // the memo is not filled
    if (!memo_first) memo = load_graph(gp);
    ASSERT_EQ(one_by_one, memo);
    // The builder saw the edges one at a time, while index_edges gets the whole list. Equal dumps
    // mean the same numbering of nodes and facts, not merely the same set of edges.
    EXPECT_EQ(index_dump(built.finish()), index_dump(index_edges(ptrs(memo))));
  }
}

}  // namespace
}  // namespace tamberlow::relation_web
