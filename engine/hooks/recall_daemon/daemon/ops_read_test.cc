// The read-tool ops "briefing", "get", "revise", "recap", "timeline",
// "file_brief", "history" and "related" through the router in process,
// against a real engine over a temporary project; and the reply lines
// "list" and "all" write from the listings' kept text.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/recall_daemon/block_traces.h"
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/hooks/recall_daemon/daemon/connection.h"
#include "engine/hooks/recall_daemon/daemon/router.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

namespace tamberlow::recall_daemon::testing {
namespace {

// What "get" answers alike for an id that is absent, empty or too short to resolve, so the cases
// below can compare whole replies.
const Json kUnknown = {{"error", "unknown id"}};

using ReadOpsTest = StoreTest;

// The boundary is tested on both sides: the first 7 characters of a stored id resolve to nothing,
// the first 8 find the entry.
TEST_F(ReadOpsTest, GetResolvesPrefixesOfEightCharactersAndAnswersWhileMemoryIsOff) {
  const std::string id = add("The deploy script lives in ops/deploy.sh");
  auto get = [&](const Json& key) {
    Json req = {{"op", "get"}, {"root", root()}, {"ws", "w"}};
    // A null key leaves "id" out of the request altogether instead of sending null, which makes
    // op_get fall back to its empty-text default.
    if (!key.is_null()) req["id"] = key;
    return route(engine, req);
  };
  EXPECT_EQ(get(nullptr), kUnknown);  // no "id": the empty text
  EXPECT_EQ(get(""), kUnknown);
  EXPECT_EQ(get(id.substr(0, 7)), kUnknown);
  EXPECT_EQ(get(id.substr(0, 8))["entry"]["id"], id);

  // Memory is off while this file exists in the data root. The same engine sees it on its next
  // request, so no restart is needed between the two halves of the test.
  const std::string off = data_root() + "/memory-disabled";
  std::ofstream(off).put('\n');
  const Json refused = {{"error", "memory-disabled"}, {"paused", true}, {"block", ""}, {"entries", Json::array()}};
  EXPECT_EQ(get(id)["entry"]["text"], "The deploy script lives in ops/deploy.sh");
  EXPECT_EQ(route(engine, Json{{"op", "briefing"}, {"root", root()}}), refused);
  EXPECT_EQ(route(engine, Json{{"op", "related"}, {"root", root()}, {"query", "deploy"}}), refused);
  std::filesystem::remove(off);
}

TEST_F(ReadOpsTest, RelatedLimitsAreWholeNumbersOrTheRequestFails) {
  add("A fact");
  auto related_with = [&](const Json& limit) {
    return route(engine, Json{{"op", "related"}, {"root", root()}, {"query", "fact"}, {"limit", limit}});
  };
  // A number is cut to its whole part, a boolean is taken as a number and text is trimmed before
  // parsing. Each reply is the same empty listing, so these cases show that the limit is accepted,
  // not which value it became.
  for (const Json& ok : {Json("5"), Json(7.9), Json(true), Json(" 3 ")}) {
    EXPECT_EQ(related_with(ok), Json({{"entries", Json::array()}, {"n", 0}})) << ok.dump();
  }
  // Text must spell a whole number, so "5.0" fails although the number 7.9 passes above. A null
  // that is present does not fall back to the default, and the message writes it as None.
  for (const auto& [bad, message] : std::vector<std::pair<Json, std::string>>{
           {"abc", "limit is not a whole number: abc"},
           {"5.0", "limit is not a whole number: 5.0"},
           {nullptr, "limit is not a whole number: None"}}) {
    try {
      related_with(bad);
      ADD_FAILURE() << "accepted " << bad.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST_F(ReadOpsTest, BriefingKeepsItsDefaultBudgetAndLogsWhatItShows) {
  const std::string rule = add("Run make lint before every commit", {{"pinned", true}});
  const std::string warning = add("Do not bump the lockfile by hand", {{"polarity", "avoid"}});
  const std::string fact = add("The staging database was moved to eu-west-1");
  const std::string user_fact = add("I like short commit subjects", Json::object(), user_dir());

  // The budget of 10 is sent to show that it has no effect: op_briefing never reads the key, so
  // all four entries still appear.
  const Json reply = route(engine, Json{{"op", "briefing"}, {"ws", "w1"}, {"root", root()}, {"budget", 10}});
  EXPECT_EQ(reply["n"], 4) << reply.dump();
  const std::string block = reply["block"].get<std::string>();
  EXPECT_TRUE(block.starts_with("## Always-true rules (pinned)\n")) << block;
  EXPECT_NE(block.find("[m:" + rule + "]"), std::string::npos);

  // One use per shown id, one co-use row per directory with two or more.
  std::vector<std::string> project_ids = {rule, warning, fact};
  // The user directory showed a single entry, so it gets a use row but no co-use row; the three
  // project entries share one.
  EXPECT_EQ(use_counts(jp(mem_dir())), (std::map<std::string, long long>{{rule, 1}, {warning, 1}, {fact, 1}}));
  EXPECT_EQ(use_counts(jp(user_dir())), (std::map<std::string, long long>{{user_fact, 1}}));
  const std::vector<std::string> co = lines(entry_vault::assoc_path(mem_dir()));
  ASSERT_EQ(co.size(), 1u);
  // The co-use row holds its ids sorted, unlike the ring's record below, so the expected list must
  // be sorted before comparing.
  std::sort(project_ids.begin(), project_ids.end());
  EXPECT_EQ(base::parse_json(co[0])->at("co"), Json(project_ids));

  // The ring's record lists the ids in block order.
  const std::vector<std::string> ring = lines(engine.for_tests().corpus._injected_path(root()));
  ASSERT_EQ(ring.size(), 1u);
  const Json rec = *base::parse_json(ring[0]);
  EXPECT_EQ(rec["ws"], "w1");
  // Block order is recovered from the offset of each id's tag: sorting the (offset, id) pairs
  // gives the order shown. An id missing from the block would get npos and sort last.
  std::vector<std::pair<std::size_t, std::string>> at;
  for (const std::string& id : {rule, warning, fact, user_fact}) at.emplace_back(block.find("[m:" + id + "]"), id);
  std::sort(at.begin(), at.end());
  Json in_order = Json::array();
  for (const auto& [_, id] : at) in_order.push_back(id);
  EXPECT_EQ(rec["ids"], in_order);
}

TEST_F(ReadOpsTest, ReviseChecksTheIdBeforeTheTextAndAnswersWhileMemoryIsOff) {
  const std::string id = add("Use pnpm 8", {{"pinned", true}});
  auto revise = [&](const Json& extra) {
    Json req = {{"op", "revise"}, {"ws", "w1"}, {"root", root()}};
    for (const auto& [k, v] : extra.items()) req[k] = v;
    return route(engine, req);
  };
  // With neither key sent, the id is what the reply complains of; the text is looked at once the
  // id resolves.
  EXPECT_EQ(revise(Json::object()), Json({{"error", "unknown id"}}));
  EXPECT_EQ(revise({{"id", id}}), Json({{"error", "empty text"}}));

  const std::string off = data_root() + "/memory-disabled";
  std::ofstream(off).put('\n');
  const Json reply = revise({{"id", id.substr(0, 8)}, {"text", "Use pnpm 9"}, {"why", "v8 lockfile rejected."},
                             {"detail", nullptr}, {"command", "pnpm i"}});
  std::filesystem::remove(off);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["superseded"], id);
  const Json got = route(engine, Json{{"op", "get"}, {"root", root()}, {"id", reply["id"]}});
  // The reason is joined to the text after a dash and loses its closing full stop. "pinned" was
  // not sent, so it comes from the old version, while the channel is the "ws" of the revising
  // request.
  EXPECT_EQ(got["entry"]["text"], "Use pnpm 9 \u2014 because v8 lockfile rejected");
  EXPECT_EQ(got["entry"]["command"], "pnpm i");
  EXPECT_EQ(got["entry"]["pinned"], true);
  EXPECT_EQ(got["entry"]["provenance"]["channel"], "w1");
  // The old id still resolves, but its entry has been superseded. Revising it again would fork the
  // chain of versions, so it gets an error of its own rather than "unknown id".
  EXPECT_EQ(revise({{"id", id}, {"text", "again"}}),
            Json({{"error", "not current \u2014 revise the latest version (see get)"}}));
}

TEST_F(ReadOpsTest, TheOtherReadToolsTakeTheirDefaultsAndAreGated) {
  const std::string id = add("The parser lives in src/util.py", {{"subject", "parser"}, {"files", {"src/util.py"}}});
  auto ask = [&](const Json& req) {
    Json full = req;
    full["root"] = root();
    return route(engine, full);
  };
  // A missing key becomes empty text in the op, and the engine answers with an error record;
  // nothing is thrown, unlike for a bad limit.
  EXPECT_EQ(ask({{"op", "history"}}), Json({{"error", "empty subject"}}));
  EXPECT_EQ(ask({{"op", "file_brief"}}), Json({{"error", "empty path"}}));
  EXPECT_EQ(ask({{"op", "history"}, {"subject", "PARSER"}})["n"], 1);
  EXPECT_EQ(ask({{"op", "file_brief"}, {"file", "src/util.py"}})["memories"], 1);
  const Json recap = ask({{"op", "recap"}});
  // With no "since" the op asks for "7d". The heading shows just the date, hence the first ten
  // characters of the ISO time.
  EXPECT_TRUE(recap["block"].get<std::string>().starts_with(
      "## Memory recap since " + scoring::_iso_days_ago(scoring::_now_dt(), 7).substr(0, 10)))
      << recap.dump();
  EXPECT_EQ(recap["new"], 1);
  // A null query counts as not given and filters nothing out, while a null limit, two checks
  // below, is an error.
  const Json timeline = ask({{"op", "timeline"}, {"query", nullptr}, {"limit", "5"}});
  EXPECT_EQ(timeline["n"], 1);
  EXPECT_NE(timeline["block"].get<std::string>().find("[m:" + id + "]"), std::string::npos);
  EXPECT_THROW(ask({{"op", "timeline"}, {"limit", nullptr}}), std::invalid_argument);

  const std::string off = data_root() + "/memory-disabled";
  std::ofstream(off).put('\n');
  const Json refused = {{"error", "memory-disabled"}, {"paused", true}, {"block", ""}, {"entries", Json::array()}};
  // None of these requests carries its subject or file, yet "history" answers the refusal and not
  // "empty subject": the gate comes before the engine's own checks.
  for (const char* op : {"recap", "timeline", "file_brief", "history"}) EXPECT_EQ(ask({{"op", op}}), refused) << op;
  std::filesystem::remove(off);
}

// "list" and "all" write their reply lines from text kept per record; the
// lines must be the ones their reply maps make, byte for byte, on generated
// stores read again after appends, uses, pins, forgets, hard erases and
// compactions (which replace records or the whole log between reads).
TEST_F(ReadOpsTest, ListAndAllWriteTheLinesTheirReplyMapsMake) {
  namespace ev = entry_vault;
  // The fixed seed repeats the same draws on each run, so a failing round can be reached again.
  std::mt19937 rng(20261213);
  auto pick = [&](const std::vector<Json>& from) { return from[rng() % from.size()]; };
  // Equal, missing, empty, non-text and differently written times, so ties
  // and the key rules all occur.
  const std::vector<Json> stamps = {"2025-05-01T00:00:00+00:00", "2025-05-01T00:00:00+00:00", "2025-06-02T10:00:00Z",
                                    "", nullptr, 20250101, "2024-12-31", "2026-01-01T00:00:00.5+00:00"};
  // Values whose written form is easy to get wrong: exponents, negative zero, text beyond ASCII,
  // escapes, control characters, and an object whose keys are not given in alphabetical order.
  const std::vector<Json> values = {0.5,  1e-07, 1e+16, -0.0, 3, true, nullptr, "caf\u00e9 \u2014 \u65e5\u672c",
                                    "tab\tquote\"slash\\", "\x7f\x01", Json::array({1.25, "x", Json::object()}),
                                    Json::object({{"z", 1}, {"a", Json::array()}})};
  std::vector<std::string> ids;
  auto add_random = [&] {
    const std::string dir = rng() % 3 == 0 ? user_dir() : mem_dir();
    Json e = ev::new_entry("fact " + std::to_string(rng() % 100) + " \u00fcber", "semantic");
    if (rng() % 2) e["valid_from"] = pick(stamps);
    if (rng() % 3 == 0) e["created_at"] = pick(stamps);
    if (rng() % 2) e["extra"] = pick(values);
    if (rng() % 4 == 0) e["salience"] = pick(values);
    if (rng() % 9 == 0) e[pick({"_scope", "_source", "_kind"}).get<std::string>()] = pick(values);  // a tag key of its own
    if (rng() % 3 == 0) e["provenance"] = {{"channel", pick({"ws-a", "ws-b", "", 5, "ws-c"})}};
    if (rng() % 7 == 0 && !ids.empty()) e["id"] = ids[rng() % ids.size()];  // a new version, maybe elsewhere
    // A failed ASSERT leaves just this lambda, so the id is not recorded but the rounds go on.
    ASSERT_TRUE(ev::append_entry(jp(dir), e));
    ids.push_back(e["id"].get<std::string>());
  };
  const std::vector<Json> requests = {
      {{"op", "list"}},
      {{"op", "list"}, {"scope", "user"}},
      {{"op", "list"}, {"scope", "channel"}},
      {{"op", "list"}, {"scope", "project"}, {"agent", "a1"}},
      {{"op", "list"}, {"scope", " User"}},
      {{"op", "all"}},
  };
  // The status of "all" reports the free memory of the moment.
  auto steady = [](std::string line) {
    constexpr std::string_view kFree = "\"availableNow\": ";
    // The search runs from the end because the entries come first in the line and the status after
    // them. A line without the key, as "list" writes, passes through unchanged; otherwise
    // "availableNow": 8123 becomes "availableNow": N.
    const std::size_t at = line.rfind(kFree);
    if (at != std::string::npos) {
      const std::size_t digits = at + kFree.size();
      line.replace(digits, line.find_first_not_of("0123456789", digits) - digits, "N");
    }
    return line;
  };
  auto check = [&](const std::string& after) {
    for (const Json& req : requests) {
      Json full = req;
      full["root"] = root();
      full["ws"] = "w";
      std::string line;
      // Given a string to fill, the router writes the finished line there and returns null;
      // without one it returns the reply map, which reply_line then turns into the expected text.
      EXPECT_TRUE(route(engine, full, nullptr, &line).is_null());
      line = steady(line);
      const std::string want = steady(reply_line(route(engine, full)));
      // The comparison stops at the shorter length, so when one line is a prefix of the other the
      // difference is reported at its end. Up to 120 bytes before it are shown: a difference at
      // byte 500 prints bytes 380 to 619 of both lines.
      if (line != want) {
        // The first difference, with some context: the lines are long.
        const std::size_t at = static_cast<std::size_t>(
            std::mismatch(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(std::min(line.size(), want.size())),
                          want.begin()).first - line.begin());
        const std::size_t from = at < 120 ? 0 : at - 120;
        FAIL() << after << ": " << req.dump() << " differs at byte " << at << "\n  written: "
               << line.substr(from, 240) << "\n  wanted:  " << want.substr(from, 240);
      }
    }
  };

  check("an empty store");
  // Twelve rounds of 25 appends make 300 records. Uses and pins each get three rounds, forgets,
  // erases and compactions two, and each change is checked before the next so that text kept from
  // the previous read has a chance to be stale.
  for (int round = 0; round < 12; ++round) {
    for (int k = 0; k < 25; ++k) add_random();
    check("appends");
    // Ids stay in the list after a forget or an erase, so a later round may name an entry that is
    // gone. The results of those calls are therefore not asserted; the lines must agree either
    // way.
    const std::string id = ids[rng() % ids.size()];
    switch (round % 5) {
      case 0:
        for (int k = 0; k < 5; ++k) ev::append_use(jp(rng() % 2 ? mem_dir() : user_dir()), ids[rng() % ids.size()]);
        check("uses");
        break;
      case 1:
        engine.pin("w", root(), Json(id), rng() % 2 == 0);
        check("a pin");
        break;
      case 2:
        engine.forget("w", root(), Json(id));
        check("a forget");
        break;
      case 3:
        engine.erase("w", root(), id);
        check("a hard erase");
        break;
      case 4: {
        const std::string log = jp(mem_dir());
        // The identity is taken before the log is read. Taken afterwards, it could cover an append
        // that the kept entries lack, and the rewrite would have no way to tell.
        const ev::FileIdent measured = ev::_file_ident(log);
        std::vector<Json> keep;
        // Each record is copied out of the loaded log, and just the current ones, so superseded
        // versions are gone from the project's file after the rewrite.
        for (const ev::Record& r : ev::current_entries(ev::load_entries(log))) keep.push_back(*r);
        ASSERT_TRUE(ev::rewrite_log(log, keep, measured));
        check("a compaction");
        break;
      }
    }
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
