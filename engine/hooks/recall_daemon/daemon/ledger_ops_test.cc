// The event-ledger ops end to end: a recall_daemon child (no model server)
// answering "events" and "file_at" over its socket, and the real tool server
// program showing their replies.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

namespace tamberlow::recall_daemon::testing {
namespace {

// The fixture ledger of the ledger views: a passing run, an edit, a failing
// rerun behind a directory change and a redirection, and a passing rerun.
std::string fixture_ledger() {
  // An event's place in this list is its step in the replies, 0 to 3. The three runs are spelled
  // differently, yet they count as one command, test:pytest|tests/a.py, and that is what turns
  // pass, fail, pass into two transitions. The expected blocks below quote these commands, paths
  // and texts to the letter, so a change here has to be carried into them.
  const std::vector<Json> events = {
      {{"ev", "test_run"}, {"tool", "Bash"}, {"at", "2024-05-02T14:00:00"}, {"tid", "t0"}, {"cmd", "pytest -x tests/a.py"},
       {"ok", true}},
      {{"ev", "file_edit"}, {"tool", "Edit"}, {"at", "2024-05-02T14:01:00"}, {"tid", "t1"}, {"ok", true},
       {"path", "src/app.py"}, {"old", "a\nb"}, {"new", "x = 1"}, {"symbol", "parse_dates"}},
      {{"ev", "test_run"}, {"tool", "Bash"}, {"at", "2024-05-02T14:02:00"}, {"tid", "t2"},
       {"cmd", "cd /repo && python -m pytest tests/a.py -q > out.txt"}, {"ok", false}},
      {{"ev", "test_run"}, {"tool", "Bash"}, {"at", "2024-05-02T14:03:00"}, {"tid", "t3"}, {"cmd", "pytest tests/a.py"},
       {"ok", true}},
  };
  std::string text;
  // The ledger is one compact JSON object per line, and the last line ends with a newline too.
  for (const Json& e : events) text += base::dump_compact(e) + "\n";
  return text;
}

// One daemon for the whole program; each test's project is its own folder.
class LedgerOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GoogleTest runs this once before the first test of a suite. FileAtOps inherits it, so that
    // suite starts a child of its own and keeps it in the same static pointer. The wait has to
    // come before any call, which could otherwise reach the child before it listens.
    daemon_ = new DaemonChild(real_daemon());
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->err();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  // The daemon is another process, so a sanitizer report there does not fail the test by itself.
  // Its error output is searched after every test, and the whole of it is printed when the word
  // turns up.
  void TearDown() override { EXPECT_EQ(daemon_->err().find("Sanitizer"), std::string::npos) << daemon_->err(); }

  void write_ledger(const std::string& text) const {
    // The directory must be the one the daemon derives from the request, so the workspace here is
    // the same "w1" that call() fills in. A test that passes another "ws" or "root" would not be
    // asking about this ledger.
    const std::string dir = entry_vault::scope_dir(root(), "w1", "channel");
    base::make_dirs(dir);
    ASSERT_TRUE(base::atomic_write(dir + "/ledger.jsonl", text));
  }
  // Takes the request by value and fills in only the keys it lacks, so a test can name another op,
  // root or workspace, and a request used in a loop stays as it was.
  Json call(Json req) const {
    if (!req.contains("op")) req["op"] = "events";
    if (!req.contains("root")) req["root"] = root();
    if (!req.contains("ws")) req["ws"] = "w1";
    return daemon_->call(req);
  }
  static std::vector<long long> steps(const Json& events) {
    std::vector<long long> out;
    // An event without a step becomes -1, which no expected list holds, so the comparison fails
    // and shows the list instead of the lookup throwing.
    for (const Json& e : events) out.push_back(e.value("step", -1LL));
    return out;
  }
  // GoogleTest builds a new fixture object for each test, so each has its own project folder, and
  // the shared daemon finds no ledger there that an earlier test wrote.
  const std::string& root() const { return project_.path(); }

  static DaemonChild* daemon_;
  tamberlow::testing::TempDir project_;
};

DaemonChild* LedgerOps::daemon_ = nullptr;

TEST_F(LedgerOps, EventsViews) {
  write_ledger(fixture_ledger());
  // A request with no view and no filter gives the plain listing. Its coverage counts the four
  // events and takes its two times from the first and the last of them.
  const Json listing = call(Json::object());
  EXPECT_EQ(steps(listing["events"]), (std::vector<long long>{0, 1, 2, 3}));
  EXPECT_EQ(listing["coverage"],
            Json({{"n", 4}, {"observed_from", "2024-05-02T14:00:00"}, {"observed_to", "2024-05-02T14:03:00"}}));
  EXPECT_TRUE(base::starts_with(listing["block"].get<std::string>(), "## Activity record (exact, parsed from tool calls)"));
  // The expected order is not alphabetical, so this holds only while the reply keeps its keys in
  // the order they were put in.
  std::vector<std::string> keys;
  for (auto it = listing.begin(); it != listing.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"events", "coverage", "block"}));

  // The first run has nothing before it to differ from, so three runs give two transitions: step
  // 2, where the pass of step 0 turns into a failure, and step 3, where it passes again.
  const Json flips = call({{"flips", true}});
  ASSERT_EQ(flips["flips"].size(), 2u) << flips.dump();
  EXPECT_EQ(flips["flips"][0]["step"], 2);
  EXPECT_TRUE(base::starts_with(flips["block"].get<std::string>(), "## Outcome transitions"));

  // Both ends of a window are part of it: "1-2" gives two events. A lone number is a window of one
  // step, and its block is headed as a trajectory window too.
  EXPECT_EQ(steps(call({{"steps", "1-2"}})["events"]), (std::vector<long long>{1, 2}));
  const Json first = call({{"steps", "0"}});
  ASSERT_EQ(first["events"].size(), 1u);
  EXPECT_EQ(first["events"][0]["tid"], "t0");
  EXPECT_EQ(first["block"],
            "## Trajectory window (exact turns, in order, around the relevant steps)\n"
            "[step 0] test_run: pytest -x tests/a.py [ok]");

  // A switch need not be a JSON boolean: the number 1 turns this view on, and the string "true"
  // does the same for the story below. The edit's old text, "a\nb", has no place in the net
  // result, which shows what was written last.
  EXPECT_EQ(call({{"net", 1}})["block"],
            "## Net result (the LAST standing change per file — the record's final state of each touched file):\n"
            "[step 1] src/app.py\n"
            "    → x = 1");
  // In the fixture parse_dates stands only in the symbol of step 1, not in its path or text, so
  // the hit shows that symbols are searched. The other words of the question get no line, and the
  // closing line about terms seen together comes even for a single term.
  EXPECT_EQ(call({{"first_seen", true}, {"query", "when was parse_dates first edited"}})["block"],
            "## First evidence in the record (earliest step showing each term):\n"
            "· 'parse_dates' first appears at [step 1] file_edit: src/app.py\n"
            "· FIRST event showing these together (the discovery moment): [step 1] file_edit: src/app.py");
  // The edit of step 1 lies between the runs of steps 0 and 2, so it is listed under the failure.
  // Nothing was edited between steps 2 and 3, and the story says so and names the previous run.
  // The net result and the last verification follow in the same block.
  EXPECT_EQ(call({{"story", "true"}})["block"],
            "## Causal chain (outcome transitions + responsible edits):\n"
            "· [step 2] pass→fail: test:pytest|tests/a.py\n"
            "  ↳ edit(s) between the two runs: [step 1] src/app.py\n"
            "· [step 3] fail→pass: test:pytest|tests/a.py\n"
            "  ↳ no edit between the runs (previous run of this command was at [step 2])\n"
            "\n"
            "## Net result (the LAST standing change per file — the record's final state of each touched file):\n"
            "[step 1] src/app.py\n"
            "    → x = 1\n"
            "\n"
            "## Final verification: [step 3] pytest tests/a.py → exit ok");
  // The question names step 2, and the reply also holds step 3, the next run of the same test, but
  // not the earlier pass or the edit. The connected view below starts from the same step and takes
  // in all four.
  const Json relevant = call({{"query", "what broke at step 2"}});
  EXPECT_EQ(steps(relevant["events"]), (std::vector<long long>{2, 3}));
  EXPECT_TRUE(base::starts_with(relevant["block"].get<std::string>(), "## Relevant recorded activity"));
  const std::string connected = call({{"connected", true}, {"query", "why did step 2 fail"}})["block"];
  EXPECT_TRUE(base::starts_with(connected, "## Trajectory window")) << connected;
  for (const char* step : {"[step 0]", "[step 1]", "[step 2]", "[step 3]"}) {
    EXPECT_NE(connected.find(step), std::string::npos) << connected;
  }
  // No event holds "zzzz", and still every step is listed: this view weighs the steps by the query
  // and does not filter them. The whole reply is compared, so it also shows that there is a block
  // and neither events nor coverage.
  EXPECT_EQ(call({{"resonant", true}, {"query", "zzzz"}}),
            Json({{"block",
                   "## Resonance profile of the record (every step with content, resonant peaks in extra depth; "
                   "edits later superseded are branch-labelled):\n"
                   "[step 0] test_run: pytest -x tests/a.py [ok]\n"
                   "[step 1] file_edit: src/app.py [ok]\n"
                   "    → x = 1\n"
                   "[step 2] test_run: cd /repo && python -m pytest tests/a.py -q > out.txt [FAILED]\n"
                   "[step 3] test_run: pytest tests/a.py [ok]"}}));
}

TEST_F(LedgerOps, EventsSelectionAndArguments) {
  write_ledger(fixture_ledger());
  // The first test that holds decides.
  EXPECT_TRUE(base::starts_with(call({{"first_seen", true}, {"story", true}, {"query", "parse_dates"}})["block"].get<std::string>(),
                                "## First evidence"));
  // The story wins over the step window, and on the next line the window wins over the
  // transitions, which is seen from the "events" key in the reply. Together with the check above,
  // the order is first_seen, story, steps, flips.
  EXPECT_TRUE(base::starts_with(call({{"story", true}, {"steps", "1"}})["block"].get<std::string>(), "## Causal chain"));
  EXPECT_TRUE(call({{"steps", "1"}, {"flips", true}}).contains("events"));
  // With a query, the causal digest stands in front of the transitions.
  const std::string flips_block =
      call({{"flips", true}, {"query", "why did tests/a.py break"}})["block"].get<std::string>();
  // The heading is compared with its line end, and the next check wants an empty line before the
  // transitions, so the digest and the view stay two separate parts of one block.
  EXPECT_TRUE(base::starts_with(flips_block,
                                "CAUSAL EVIDENCE (exact, from the event record \u2014 trust over inference):\n"))
      << flips_block;
  EXPECT_NE(flips_block.find("\n\n## Outcome transitions"), std::string::npos) << flips_block;
  // These three views need a query. Without one they are passed over, and the request ends in the
  // plain listing, known here by its coverage.
  EXPECT_TRUE(call({{"first_seen", true}, {"connected", true}, {"resonant", true}}).contains("coverage"));
  // A null "steps" counts as not given, so the next view in the order answers. A null "limit" is
  // refused, as the end of this test shows.
  EXPECT_TRUE(call({{"steps", nullptr}, {"flips", true}}).contains("flips"));

  // An empty string, a missing end, letters, a boolean, a fraction and a list all get this one
  // answer. 1e30 is a whole number but far past what 64 bits hold, so as a JSON number it is
  // refused too, while the same kind of size written in digits in a string is accepted below.
  const Json bad = {{"error", "steps must be 'a-b' or a single step number"}};
  for (const Json& s : {Json(""), Json("-"), Json("12-"), Json("a-b"), Json(true), Json(12.5), Json::array({1}),
                        Json(1e30)}) {
    EXPECT_EQ(call({{"steps", s}}), bad) << s.dump();
  }
  // Blanks around the numbers are ignored and a reversed window is turned round, so "3-1" reads as
  // 1 to 3. Forty nines overflow 64 bits: alone they name a step past the end and match nothing,
  // as "12" does, and as the upper end they take in all that follows step 1. The last case is a
  // decimal digit outside ASCII, read as 3.
  const std::vector<std::pair<Json, std::vector<long long>>> windows = {
      {Json(3), {3}},  {Json("3"), {3}}, {Json(" 1 - 3 "), {1, 2, 3}}, {Json("3-1"), {1, 2, 3}}, {Json("12"), {}},
      {Json(std::string(40, '9')), {}}, {Json("1-" + std::string(40, '9')), {1, 2, 3}}, {Json("٣"), {3}}};
  for (const auto& [s, want] : windows) {
    const Json reply = call({{"steps", s}});
    EXPECT_EQ(steps(reply["events"]), want) << s.dump() << " " << reply.dump();
    // A well-formed window that matches nothing is no error: the list and the block are both
    // empty, with no sentence about missing events.
    if (want.empty()) {
      EXPECT_EQ(reply["block"], "");
    }
  }

  EXPECT_EQ(steps(call({{"limit", "15"}})["events"]).size(), 4u);
  // The limit keeps the newest events and leaves them in step order: 2 of the four gives steps 2
  // and 3, not 0 and 1. A limit above the count, even one of thirty digits, gives all four.
  EXPECT_EQ(steps(call({{"limit", " 2 "}})["events"]), (std::vector<long long>{2, 3}));
  EXPECT_EQ(steps(call({{"limit", std::string(30, '9')}})["events"]).size(), 4u);
  // Three runs name pytest and tests/a.py, so a result of two shows the limit at work: 2.9 is cut
  // down to 2, not rounded up to 3. A fraction in "steps" is refused instead.
  EXPECT_EQ(steps(call({{"query", "pytest tests/a.py", }, {"limit", 2.9}})["events"]).size(), 2u);
  // False is a filter value here, not an absent switch: it selects the one failed event.
  EXPECT_EQ(steps(call({{"ok", false}})["events"]), (std::vector<long long>{2}));
  EXPECT_EQ(steps(call({{"kind", "file_edit"}})["events"]), (std::vector<long long>{1}));
  EXPECT_TRUE(call({{"limit", nullptr}}).contains("error"));
  EXPECT_TRUE(call({{"query", 5}}).contains("error"));
}

TEST_F(LedgerOps, EventsWithoutLedger) {
  // This test never calls write_ledger, so the project has no ledger at all. Each view then
  // answers with its own sentence in "block" and no other key. The views that need a query are
  // given one, or they would fall through to the listing.
  const std::vector<std::pair<Json, std::string>> sentences = {
      {{{"first_seen", true}, {"query", "x_term"}}, "(no first-evidence found)"},
      {{{"story", true}}, "(no recorded story)"},
      {{{"net", true}}, "(no recorded file changes)"},
      {{{"resonant", true}, {"query", "x"}}, "(empty record)"},
      {{{"connected", true}, {"query", "step 1"}}, "(nothing connected to that query)"}};
  for (const auto& [req, sentence] : sentences) EXPECT_EQ(call(req), Json({{"block", sentence}})) << req.dump();
  const Json listing = call(Json::object());
  EXPECT_EQ(listing["events"], Json::array());
  EXPECT_EQ(listing["coverage"], Json({{"n", 0}}));
  // With no events there are no times to show, and the sentence prints None for both. Coverage
  // likewise holds "n" alone, without the two observed times.
  EXPECT_EQ(listing["block"],
            "(no matching events in captured activity None → None — 0 events observed; capture may have gaps, so "
            "this is 'not seen', not 'never happened')");
  // A step window and a query that match nothing leave the block empty, unlike the plain listing
  // above with its sentence. The window's reply has no coverage, the query's has.
  EXPECT_EQ(call({{"steps", "0-3"}}), Json({{"events", Json::array()}, {"block", ""}}));
  EXPECT_EQ(call({{"query", "anything at step 1"}}),
            Json({{"events", Json::array()}, {"coverage", {{"n", 0}}}, {"block", ""}}));
  EXPECT_EQ(call({{"flips", true}})["coverage"], Json({{"n", 0}}));
}

// Live capture records a late call, then an earlier one arrives (a backfill,
// a sub-agent's transcript). The daemon had read the ledger in between: each
// call still has a step of its own, and the views and "file_at" follow them.
TEST_F(LedgerOps, AnOlderCallIngestedLaterTakesItsOwnStep) {
  // Builds one transcript line with a single tool call. The time is a parameter because the test
  // sends the calls in the opposite order to their times.
  auto assistant = [](const std::string& tid, const std::string& name, const Json& input, const std::string& at) {
    return base::dump_compact(Json{{"type", "assistant"},
                                   {"timestamp", at},
                                   {"message", {{"role", "assistant"},
                                                {"content", Json::array({{{"type", "tool_use"}, {"id", tid},
                                                                          {"name", name}, {"input", input}}})}}}}) +
           "\n";
  };
  // For this op "events" in the reply is the number of calls added to the ledger, not a list of
  // them.
  auto ingest = [&](const std::string& text) { return call({{"op", "ingest_events"}, {"transcript", text}})["events"]; };
  EXPECT_EQ(ingest(assistant("t_late", "Write", {{"file_path", root() + "/src/late.py"}, {"content", "late = 1"}},
                             "2025-06-01T10:00:00.000Z")),
            1);
  // This read is part of the test: the daemon has now seen the ledger with the late call at step
  // 0, and must not hold on to that number once an older call arrives. The limit of 0 sets no
  // bound, as the listing of both events below shows.
  EXPECT_EQ(steps(call({{"limit", 0}})["events"]), (std::vector<long long>{0}));
  EXPECT_EQ(ingest(assistant("t_early", "Bash", {{"command", "make early"}}, "2025-06-01T09:00:00.000Z")), 1);

  const Json all = call({{"limit", 0}});
  ASSERT_EQ(all["events"].size(), 2u) << all.dump();
  // Steps follow the calls' times, not their arrival: the 09:00 call came second and takes step 0,
  // and the 10:00 call moves from step 0 to step 1.
  EXPECT_EQ(all["events"][0]["tid"], "t_early");
  EXPECT_EQ(steps(all["events"]), (std::vector<long long>{0, 1}));
  const Json first = call({{"steps", "0"}});
  ASSERT_EQ(first["events"].size(), 1u) << first.dump();
  EXPECT_EQ(first["events"][0]["tid"], "t_early");
  // The replay has to use the new numbers as well. Step 0 is now the make command, before the file
  // was written, so nothing is found; step 1 is the write itself. With the old numbering, step 0
  // would have found the text.
  auto file_at = [&](int step) { return call({{"op", "file_at"}, {"step", step}, {"file", "./src/late.py"}}); };
  EXPECT_EQ(file_at(0)["found"], false);
  EXPECT_EQ(file_at(1)["content"], "late = 1");
}

// "file_at" in a git repository with two commits at fixed dates, whose
// channel ledger holds the fixture (step 1 edits src/app.py to "x = 1").
class FileAtOps : public LedgerOps {
 protected:
  void SetUp() override {
    tamberlow::testing::EnvGuard env;
    auto commit_on = [&](const char* date, const char* text) {
      // Git stamps a commit with the current time unless both variables are set. Fixed dates give
      // the lookup by "at" a known commit to land on.
      env.set("GIT_AUTHOR_DATE", date);
      env.set("GIT_COMMITTER_DATE", date);
      repo_.write("src/app.py", text);
      return repo_.commit(date);
    };
    // The file reads "x = 0" in the first commit, "x = 2" in the second and "x = 1" in the ledger,
    // so the content of a reply tells which source answered.
    first_ = commit_on("2024-01-10T12:00:00+00:00", "x = 0\n");
    second_ = commit_on("2024-03-10T12:00:00+00:00", "x = 2\n");
    // write_ledger stores under the fixture's own project folder, so the ledger for the
    // repository's root is written here directly.
    const std::string dir = entry_vault::scope_dir(repo_.root(), "w1", "channel");
    base::make_dirs(dir);
    ASSERT_TRUE(base::atomic_write(dir + "/ledger.jsonl", fixture_ledger()));
  }
  // The root is always the repository's, whatever the request says, while the op is only a
  // default: the same helper also sends the "upsert" in Precedence.
  Json file_at(Json req) const {
    if (!req.contains("op")) req["op"] = "file_at";
    req["root"] = repo_.root();
    return call(req);
  }

  tamberlow::testing::GitRepo repo_;
  std::string first_, second_;
};

TEST_F(FileAtOps, Precedence) {
  // Step 0 comes before the edit, so the replay finds nothing, and the reply stays with the ledger
  // although both commits hold the file. "partial" is false here: there is no text that could be
  // incomplete.
  EXPECT_EQ(file_at({{"step", 0}, {"file", "src/app.py"}}),
            Json({{"file", "src/app.py"}, {"step", 0}, {"content", nullptr}, {"found", false}, {"source", "ledger-replay"},
                  {"note", "State as of recorded step 0, replayed from captured edit deltas."}, {"partial", false}}));
  // A step goes before a commit: the second commit would have given "x = 2". The step may be a
  // string and comes back as a number; a fraction is accepted too, but a word is an error that
  // quotes it.
  const Json step1 = file_at({{"step", "1"}, {"file", "src/app.py"}, {"commit", second_}});
  EXPECT_EQ(step1["content"], "x = 1");
  EXPECT_EQ(step1["step"], 1);
  EXPECT_EQ(file_at({{"step", 1.9}, {"file", "src/app.py"}})["content"], "x = 1");
  EXPECT_EQ(file_at({{"step", "x"}, {"file", "src/app.py"}}), Json({{"error", "step is not a whole number: x"}}));

  // Only a file: no commit to be had, so the recorded edits answer (the
  // region of the one edit the ledger saw).
  EXPECT_EQ(file_at({{"file", "src/app.py"}}),
            Json({{"file", "src/app.py"}, {"content", "x = 1"}, {"found", true}, {"source", "ledger-replay"},
                  {"note", "Reconstructed from captured edit deltas (region-focused; git unavailable). Not the whole "
                           "file: the ledger did not see it created, so this is only what its recorded edits wrote, "
                           "from the first one on."},
                  {"partial", true}, {"partial_reasons", {"edited-region-only"}}}));
  // A file and a time: the commit current then.
  const Json at = file_at({{"file", "src/app.py"}, {"at", "2024-02-01T00:00:00Z"}});
  // The first of February lies between the two commits, so the January one is current. A commit
  // found by time is named by the first 12 characters of its hash, while one given in the request
  // is repeated as it was given.
  EXPECT_EQ(at, Json({{"file", "src/app.py"}, {"commit", first_.substr(0, 12)}, {"content", "x = 0\n"}, {"found", true},
                      {"note", "File as of commit " + first_.substr(0, 12) +
                                   "; absent => it did not exist at that commit within observed history."},
                      {"commit_known", true}}));
  EXPECT_EQ(file_at({{"file", "src/app.py"}, {"commit", second_}})["content"], "x = 2\n");
  EXPECT_EQ(file_at({{"file", "src/gone.py"}, {"commit", second_}})["found"], false);
  // An entry's commit and first file, unless the request names its own.
  Json e = entry_vault::new_entry("The app starts at zero", "semantic");
  // The entry points at the first commit and lists src/app.py first, so an answer of "x = 0" can
  // come from nowhere but those two. README.md shows that the second file is not the one read.
  e["provenance"] = {{"source", "agent-tool"}, {"commit", first_}};
  e["files"] = Json::array({"src/app.py", "README.md"});
  ASSERT_EQ(file_at({{"op", "upsert"}, {"ws", "w1"}, {"entry", e}}), Json({{"ok", true}}));
  const std::string id = e["id"];
  EXPECT_EQ(file_at({{"id", id}})["content"], "x = 0\n");
  // Eight characters of the id are enough to find the entry. Its commit gives way to the one in
  // the request, and on the next line its file does, each without touching the other value.
  EXPECT_EQ(file_at({{"id", id.substr(0, 8)}, {"commit", second_}})["content"], "x = 2\n");
  EXPECT_EQ(file_at({{"id", id}, {"file", "src/gone.py"}})["found"], false);
  // An unknown entry leaves the given file and commit.
  EXPECT_EQ(file_at({{"file", "src/app.py"}, {"commit", first_}, {"id", "nosuchid"}})["content"], "x = 0\n");

  // A commit without a file cannot be answered. The error repeats what was given and has null for
  // what was not.
  EXPECT_EQ(file_at({{"commit", "abc123"}}),
            Json({{"error", "need a resolvable commit (id/commit/at) and file"}, {"commit", "abc123"}, {"file", nullptr}}));
  // The ledger has no edit of this file and the request names no commit, so neither source can
  // answer. That is an error, not a "found": false, which would claim that the file was looked up.
  EXPECT_EQ(file_at({{"file", "src/never.py"}}),
            Json({{"error", "need a resolvable commit (id/commit/at) and file"}, {"commit", nullptr},
                  {"file", "src/never.py"}}));
  // A step alone is not enough either: without a file it ends in the same error, and the step is
  // not repeated in it.
  EXPECT_EQ(file_at({{"step", 1}}),
            Json({{"error", "need a resolvable commit (id/commit/at) and file"}, {"commit", nullptr}, {"file", nullptr}}));
}

// A file git does not find is absent at a commit only when git knows the
// commit; of one it does not know, or where git cannot say, nothing is
// claimed but that.
TEST_F(FileAtOps, AnUnknownCommitIsSaidUnknown) {
  // The repository knows this commit, so the missing file really is absent there. "commit_known"
  // is what sets this reply apart from the next two, which are also "found": false.
  const Json gone = file_at({{"file", "src/gone.py"}, {"commit", second_}});
  EXPECT_EQ(gone["found"], false);
  EXPECT_EQ(gone["commit_known"], true);
  EXPECT_TRUE(gone["note"].get<std::string>().starts_with("File as of commit " + second_ + "; absent =>")) << gone;

  // The name is well-formed as a short hash but belongs to no commit here. The note names the
  // repository that was asked and says that nothing was read.
  const Json unknown = file_at({{"file", "src/app.py"}, {"commit", "deadbeef"}});
  EXPECT_EQ(unknown,
            Json({{"file", "src/app.py"}, {"commit", "deadbeef"}, {"content", nullptr}, {"found", false},
                  {"note", "Commit deadbeef is not known to the git repository at " + repo_.root() +
                               ", so nothing was read: give a commit that git log lists there, or a step to replay "
                               "the recorded edits."},
                  {"commit_known", false}}));

  // The test's project folder is no repository.
  const Json no_repo = call({{"op", "file_at"}, {"file", "src/app.py"}, {"commit", "HEAD"}});
  EXPECT_EQ(no_repo["found"], false);
  EXPECT_EQ(no_repo["commit_known"], nullptr);
  EXPECT_TRUE(no_repo["note"].get<std::string>().starts_with("Git could not read commit HEAD at " + root())) << no_repo;
}

// A commit that git would read as an option never reaches git as one.
TEST_F(FileAtOps, CommitThatLooksLikeAnOption) {
  tamberlow::testing::TempDir out;
  // Git's diff-printing commands take --output with a file name and write there. If the commit
  // were read as that option, a file would appear at this path, in a folder that starts out empty.
  const std::string pwn = out.path() + "/pwn";
  const Json reply = file_at({{"file", "src/app.py"}, {"commit", "--output=" + pwn}});
  EXPECT_EQ(reply["found"], false) << reply.dump();
  EXPECT_EQ(reply["content"], nullptr);
  EXPECT_FALSE(base::file_exists(pwn));
}

// The ledger spells a file under the project "./src/new.py"; "file_at"
// finds it under that spelling, relative to the root, absolute, or with
// dots, in both replays.
TEST_F(LedgerOps, FileAtTakesEverySpellingOfAProjectFile) {
  namespace lines = event_journal::test_lines;
  // The host names the file by its absolute path, and the ledger turns that into "./src/new.py",
  // which is checked first because the spellings below are all matched against it.
  const std::string transcript =
      lines::call("toolu_w", "Write", {{"file_path", root() + "/src/new.py"}, {"content", "print('new')\n"}}) +
      lines::result("toolu_w");
  ASSERT_EQ(call({{"op", "ingest_events"}, {"transcript", transcript}})["events"], 1);
  ASSERT_EQ(call({{"op", "events"}})["events"][0]["path"], "./src/new.py");
  for (const std::string& file : {std::string("./src/new.py"), std::string("src/new.py"), root() + "/src/new.py",
                                  std::string("src/../src/./new.py")}) {
    // With a step the replay stops at that step, without one it runs to the end. Four spellings in
    // both ways make eight replies that must agree on the text.
    for (const Json& how : {Json{{"step", 0}}, Json::object()}) {
      Json req = how;
      req["op"] = "file_at";
      req["file"] = file;
      const Json reply = call(req);
      EXPECT_EQ(reply["found"], true) << req.dump() << " " << reply.dump();
      EXPECT_EQ(reply["content"], "print('new')\n") << req.dump();
      // The reply repeats the spelling that was asked for, not the one the ledger keeps, so a
      // client can match it to its request.
      EXPECT_EQ(reply["file"], file);
    }
  }
  EXPECT_EQ(call({{"op", "file_at"}, {"file", "src/other.py"}, {"step", 0}})["found"], false);
}

// "file_at" says when its text is not the file's whole text, with keys a
// client can test and words in the note: a created file longer than the
// ledger keeps, a file first seen through an edit, and an edit it could not
// apply (one in the part of the file the ledger did not keep, a multi-edit
// whose text it did not keep), which stops it rather than losing the text.
// An exact replay keeps its reply as it was, with "partial": false.
TEST_F(LedgerOps, FileAtSaysWhenItsTextIsPartial) {
  namespace lines = event_journal::test_lines;
  std::string body;  // 40 lines, 560 characters: the ledger keeps 400
  // Each line has 14 characters, such as "value_10 = 10" and its line end, so 40 lines make 560.
  // The first 400 are 28 whole lines and 8 characters of the next. value_11 is on the second line
  // and is kept; value_45 starts at character 490 and is lost.
  for (int i = 10; i < 50; ++i) body += "value_" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  const std::string big = root() + "/src/big.py";
  const std::string small = root() + "/src/small.py";
  // The calls in order, one second apart: their steps are their places.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"Write", {{"file_path", big}, {"content", body}}},
      {"Edit", {{"file_path", big}, {"old_string", "value_11 = 11"}, {"new_string", "value_11 = 0"}}},
      {"Edit", {{"file_path", big}, {"old_string", "value_45 = 45"}, {"new_string", "value_45 = 0"}}},
      {"Write", {{"file_path", small}, {"content", "a = 1\n"}}},
      {"Edit", {{"file_path", small}, {"old_string", "a = 1"}, {"new_string", "a = 2"}}},
      {"Edit", {{"file_path", root() + "/src/seen.py"}, {"old_string", "def f(): pass"},
                {"new_string", "def f():\n    return 1"}}},
      {"MultiEdit", {{"file_path", small}, {"edits", Json::array({{{"old_string", "a = 2"}, {"new_string", "a = 3"}}})}}},
  };
  std::string transcript;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string tid = "toolu_" + std::to_string(i);
    // The call's index is its second, which puts the times in the order of the list. The steps and
    // times quoted in the notes below follow from that, so a call put in the middle would shift
    // them.
    char at[48];
    std::snprintf(at, sizeof at, "2025-06-01T10:00:%02zu.000Z", i);
    transcript += lines::call(tid, calls[i].first, calls[i].second, at) + lines::result(tid);
  }
  ASSERT_EQ(call({{"op", "ingest_events"}, {"transcript", transcript}})["events"], 7);

  // The cut comes before the edit, as it does in the ledger. The replacement is one character
  // shorter, so the expected text has 399 characters; editing first and cutting afterwards would
  // leave 400 and not match.
  std::string head = base::cp_head(body, 400);
  head.replace(head.find("value_11 = 11"), 13, "value_11 = 0");
  const std::string kept_no_text = "Stopped before the edit of step 6 (at 2025-06-01T10:00:06): the ledger kept no "
                                   "text of it; this is the text before it, without that edit and the ones after it.";
  const std::string cut_words = " Not the whole file: the ledger keeps only the first 400 characters of a created "
                                "file and of each edit, and this replay used a text cut there.";
  // For small.py, step 4 is exact, and step 6 is a multi-edit without text, so the content stays
  // that of step 4. For big.py, step 1 edits a kept line, while step 2 looks for value_45 past the
  // cut and stops, as does the replay without a step. seen.py has one edit and no creation, so
  // just the edited region is known.
  struct Case {
    Json req;
    Json content;
    Json reasons;  // null: exact
    Json stopped_at_step;
    std::string note_tail;  // what the note says after its first sentence
  } cases[] = {
      {{{"file", "src/small.py"}, {"step", 4}}, "a = 2\n", nullptr, nullptr, ""},
      {{{"file", "src/small.py"}, {"step", 6}}, "a = 2\n", {"stopped-at-unapplied-edit"}, 6, " " + kept_no_text},
      {{{"file", "src/big.py"}, {"step", 1}}, head, {"cut-at-ledger-limit"}, nullptr, cut_words},
      {{{"file", "src/big.py"}, {"step", 2}}, head, {"cut-at-ledger-limit", "stopped-at-unapplied-edit"}, 2,
       cut_words + " Stopped before the edit of step 2 (at 2025-06-01T10:00:02): its old text is not in the "
                   "replayed text; this is the text before it, without that edit and the ones after it."},
      {{{"file", "src/big.py"}}, head, {"cut-at-ledger-limit", "stopped-at-unapplied-edit"}, 2, ""},
      {{{"file", "src/seen.py"}}, "def f():\n    return 1", {"edited-region-only"}, nullptr,
       " Not the whole file: the ledger did not see it created, so this is only what its recorded edits wrote, "
       "from the first one on."},
  };
  for (const Case& c : cases) {
    Json req = c.req;
    req["op"] = "file_at";
    const Json reply = call(req);
    SCOPED_TRACE(reply.dump());
    EXPECT_EQ(reply["content"], c.content);
    EXPECT_EQ(reply["found"], true);
    EXPECT_EQ(reply["partial"], !c.reasons.is_null());
    // A key the reply does not have reads as null, the value a case uses for "not expected". An
    // exact replay therefore must not carry reasons or a step it stopped at.
    EXPECT_EQ(reply.value("partial_reasons", Json()), c.reasons);
    EXPECT_EQ(reply.value("stopped_at_step", Json()), c.stopped_at_step);
    const std::string note = reply["note"];
    // The note's first sentence depends on whether a step was asked for; the limits of the text
    // come after it.
    const std::string first = c.req.contains("step")
                                  ? "State as of recorded step " + c.req["step"].dump() +
                                        ", replayed from captured edit deltas."
                                  : "Reconstructed from captured edit deltas (region-focused; git unavailable).";
    EXPECT_TRUE(note.starts_with(first));
    // An empty tail means that the rest of the note is not compared for that case.
    if (!c.note_tail.empty()) {
      EXPECT_EQ(note.substr(first.size()), c.note_tail);
    }
  }
}

// The host refused two of these calls (a Write before the file was read, an
// edit whose text did not match) and never answered one: "file_at" replays
// the calls that may have changed the file and no other, whatever the point
// asked. A replay that finds no text claims nothing partial.
TEST_F(LedgerOps, FileAtReplaysOnlyWhatHappened) {
  namespace lines = event_journal::test_lines;
  const std::string w = root() + "/src/w.py";
  struct Call {
    std::string tool;
    Json input;
    Json is_error;  // null: no result line, the outcome unknown
  };
  // The order gives the steps 0 to 5. The refused calls carry texts that occur nowhere else, so
  // they would show at once in a replay that applied them. The last call is on another file, which
  // has no earlier text to fall back on.
  const std::vector<Call> calls = {
      {"Write", {{"file_path", w}, {"content", "a = 1\n"}}, false},
      {"Write", {{"file_path", w}, {"content", "REFUSED TEXT"}}, true},
      {"Read", {{"file_path", w}}, false},
      {"Edit", {{"file_path", w}, {"old_string", "a = 1"}, {"new_string", "a = 2"}}, nullptr},
      {"Edit", {{"file_path", w}, {"old_string", "a = 2"}, {"new_string", "REFUSED EDIT"}}, true},
      {"MultiEdit", {{"file_path", root() + "/src/m.py"}, {"edits", Json::array({{{"old_string", "p"},
                                                                                 {"new_string", "q"}}})}}, false},
  };
  std::string transcript;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string tid = "toolu_" + std::to_string(i);
    char at[48];
    std::snprintf(at, sizeof at, "2025-06-01T10:00:%02zu.000Z", i);
    transcript += lines::call(tid, calls[i].tool, calls[i].input, at);
    // A null outcome writes no result line at all, which is how an unanswered call looks in a
    // transcript.
    if (!calls[i].is_error.is_null()) {
      transcript += lines::result(tid, calls[i].is_error, calls[i].is_error == true ? "File has not been read yet" : "ok");
    }
  }
  // Refused, unanswered and reading calls are events too and take steps of their own. It is the
  // replay that passes over them, so the steps below are still the places in the list.
  ASSERT_EQ(call({{"op", "ingest_events"}, {"transcript", transcript}})["events"], 6);

  // Step 1 is the refused write and leaves the text of step 0. Step 3 was never answered and may
  // have happened, so its edit counts. Step 4 is the refused edit, and the text stays "a = 2", as
  // it does when no step is given.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"step", 0}}, "a = 1\n"}, {{{"step", 1}}, "a = 1\n"}, {{{"step", 3}}, "a = 2\n"},
      {{{"step", 4}}, "a = 2\n"}, {Json::object(), "a = 2\n"},
  };
  for (const auto& [how, content] : cases) {
    Json req = how;
    req["op"] = "file_at";
    req["file"] = "src/w.py";
    const Json reply = call(req);
    EXPECT_EQ(reply["content"], content) << reply;
    EXPECT_EQ(reply["found"], true) << reply;
    // A refused call that is passed over changed nothing in the file, so it does not make the text
    // partial.
    EXPECT_EQ(reply["partial"], false) << reply;
  }

  // The multi-edit was carried out, but the ledger kept no text of it and has nothing earlier for
  // this file. The reply still names step 5 as the place where it stopped, while "partial" stays
  // false because there is no text to qualify.
  const Json none = call({{"op", "file_at"}, {"file", "src/m.py"}, {"step", 5}});
  EXPECT_EQ(none["found"], false) << none;
  EXPECT_EQ(none["partial"], false) << none;
  EXPECT_FALSE(none.contains("partial_reasons")) << none;
  EXPECT_EQ(none["stopped_at_step"], 5) << none;
  EXPECT_EQ(none["note"], "State as of recorded step 5, replayed from captured edit deltas. Stopped before the edit "
                          "of step 5 (at 2025-06-01T10:00:05): the ledger kept no text of it; nothing before it could "
                          "be replayed.");
}

// The real tool server over standard input and output, one program run per
// tool call, against the daemon above.
TEST_F(LedgerOps, ToolsThroughTheToolServer) {
  write_ledger(fixture_ledger());
  // Bound to the fixture's daemon and project, so the server has to reach the ledger written just
  // above.
  const ToolServerCalls tool(TOOL_SERVER_BIN, *daemon_, root());
  // The server's text is searched for a telling part and not compared whole, since the blocks
  // themselves are pinned down in the tests that call the daemon directly.
  EXPECT_NE(tool("events", {{"story", true}}).find("## Final verification: [step 3] pytest tests/a.py → exit ok"),
            std::string::npos);
  EXPECT_NE(tool("events", {{"steps", "1"}}).find("x = 1"), std::string::npos);
  // This word does not occur in the fixture, so it comes from the view itself, which marks the
  // passing test that failed at step 2.
  EXPECT_NE(tool("events", {{"flips", true}}).find("BROKE"), std::string::npos);
  EXPECT_NE(tool("file_at", {{"file", "src/app.py"}, {"step", 1}}).find("x = 1"), std::string::npos);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
