/*
 * Checks both derive functions from JSON events to finished edges. The builders edit, run and view
 * make events, Records packs them into the pointer list the derive functions take, and shown
 * reduces each edge to one short text, so a case reads as a list of events and the lines it should
 * give. The table covers causal edges; the second test covers the precedes chain and empty input.
 */
#include "engine/inhouse/_event_web/event_web.h"

#include <gtest/gtest.h>

namespace tamberlow::event_web {
namespace {

Json edit(const char* tid, const char* path, Json extra = Json::object()) {
  Json e = {{"ev", "file_edit"}, {"ok", true}, {"tid", tid}, {"path", path}};
  // Merged last, so `extra` can add members such as `symbol` or `scaffold`, or replace a default.
  e.update(extra);
  return e;
}
Json run(const char* tid, const char* cmd, Json ok, const char* kind = "test_run") {
  return {{"ev", kind}, {"ok", ok}, {"tid", tid}, {"cmd", cmd}};
}
Json view(const char* tid) { return {{"ev", "file_view"}, {"ok", true}, {"tid", tid}, {"path", "./a.py"}}; }

// "src rel dst [node]" of every edge.
std::vector<std::string> shown(const std::vector<Json>& edges) {
  std::vector<std::string> out;
  for (const Json& e : edges) {
    // Checked here for each edge, because the text built below leaves the provenance out.
    EXPECT_EQ(e["provenance"], (Json{{"source", "auto-ledger"}}));
    std::string s = e["src"].get<std::string>() + " " + e["rel"].get<std::string>() + " " + e["dst"].get<std::string>();
    if (e.contains("node")) s += " [" + e["node"].get<std::string>() + "]";
    out.push_back(s);
  }
  return out;
}

// The events as the ledger query hands them out: packed records (each a
// null entry when it is no object).
struct Records {
  explicit Records(const std::vector<Json>& events) {
    std::vector<Json> objects;
    for (const Json& e : events) {
      if (e.is_object()) objects.push_back(e);
    }
    packed = event_journal::pack_records(objects);
    // Puts the packed records back where their objects stood: view, "junk", view packs two records
    // and gives the list record 0, null, record 1. This relies on pack_records keeping one record
    // per object, in order.
    std::size_t next = 0;
    for (const Json& e : events) list.push_back(e.is_object() ? packed.events[next++] : nullptr);
  }
  event_journal::PackedRecords packed;
  EventRecords list;
};

std::vector<Json> causal(const std::vector<Json>& events) { return derive_causal_edges(Records(events).list); }

TEST(LedgerEdges, CausalEdgesLinkTheLatestEditsBeforeAFlip) {
  const char* kT = "python -m pytest tests/test_a.py -q";
  struct Case {
    const char* name;
    std::vector<Json> events;
    std::vector<std::string> want;
  };
  // The first case needs both pytest spellings to share one signature, and leaves out e0, which
  // lies before r1. In the second, r2 repeats the outcome but moves the window, so r3 names e2
  // alone. The third loses e1 to the cap of three. With the null outcome, r2 is no run and r3 is
  // compared with r1. The run without a tid flips r1's outcome, then serves as the passing run
  // that r3 breaks.
  const std::vector<Case> cases = {
      {"fix: edits between a failing and a passing run, symbol else path",
       {edit("e0", "./old.py"), run("r1", kT, false), edit("e1", "./a.py", {{"symbol", "parse"}}), view("v1"),
        {{"ev", "file_create"}, {"tid", "e2"}, {"path", "./b.py"}}, run("r2", "cd /x && pytest tests/test_a.py", true),
        edit("e3", "./late.py")},
       {"e1 caused_fix r2 [parse]", "e2 caused_fix r2 [./b.py]"}},
      {"break, and a repeated outcome is no flip",
       {run("r1", kT, true), edit("e1", "./a.py"), run("r2", kT, true), edit("e2", "./a.py"), run("r3", kT, false),
        edit("e4", "./a.py"), run("r4", kT, false)},
       {"e2 caused_break r3 [./a.py]"}},
      {"only the latest edits of a long gap",
       {run("r1", kT, false), edit("e1", "./a.py"), edit("e2", "./a.py"), edit("e3", "./a.py"), edit("e4", "./a.py"),
        run("r2", kT, true)},
       {"e2 caused_fix r2 [./a.py]", "e3 caused_fix r2 [./a.py]", "e4 caused_fix r2 [./a.py]"}},
      {"runs of other signatures do not compare; commands count too",
       {run("r1", kT, false), edit("e1", "./a.py"), run("r2", "pytest tests/test_b.py", true),
        run("c1", "make build", false, "command"), edit("e2", "./m.py"), run("c2", "cd /x && make build | tail", true, "command")},
       {"e2 caused_fix c2 [./m.py]"}},
      {"scaffold edits, edits without tid and unknown outcomes are ignored",
       {run("r1", kT, false), edit("e1", "./repro.py", {{"scaffold", 1}}), edit("", "./a.py"), edit("e2", "./a.py"),
        run("r2", kT, nullptr), run("r3", kT, true)},
       {"e2 caused_fix r3 [./a.py]"}},
      {"a run without a tid still counts as the previous run, but links nothing",
       {run("r1", kT, false), edit("e1", "./a.py"), run("", kT, true), edit("e2", "./a.py"), run("r3", kT, false)},
       {"e2 caused_break r3 [./a.py]"}},
      {"a flip with no edit in between links nothing",
       {edit("e1", "./a.py"), run("r1", kT, false), run("r2", kT, true)}, {}},
      {"scripts fed on standard input are no runs",
       {run("r1", "python3 -", false, "command"), edit("e1", "./a.py"), run("r2", "python3 -", true, "command")}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(causal(c.events)), c.want) << c.name;
}

TEST(LedgerEdges, PrecedesChainsEventsWithATid) {
  // The tool event and the view with an empty tid have nothing to link, "junk" becomes a null
  // entry, and the second b repeats the first, so the chain is a, b, c.
  const std::vector<Json> events = {view("a"), {{"ev", "tool"}}, view(""), view("b"), view("b"), Json("junk"), view("c")};
  const Records records(events);
  EventRecords ptrs = records.list;
  ptrs.push_back(nullptr);
  EXPECT_EQ(shown(derive_precedes_edges(ptrs)), (std::vector<std::string>{"a precedes b", "b precedes c"}));
  EXPECT_TRUE(derive_precedes_edges({}).empty());
  EXPECT_TRUE(derive_causal_edges({}).empty());
}

}  // namespace
}  // namespace tamberlow::event_web
