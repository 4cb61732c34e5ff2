#include "engine/base/erased_ids.h"
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/line_reader.h"
#include "engine/base/regex.h"
#include "engine/inhouse/_entry_vault/test_support.h"

#include <chrono>
#include <cmath>
#include <future>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include <sys/stat.h>

namespace tamberlow::entry_vault::test {
namespace {

using testing::FakeClock;

constexpr double kMarch15 = 1742034030.0;  // 2025-03-15T10:20:30Z

Json make(const std::string& text, NewEntryOptions opts = {}) { return new_entry(text, "semantic", opts); }

void write_raw(const std::string& path, const std::string& bytes) {
  base::make_dirs(path.substr(0, path.find_last_of('/')));
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// ---------------------------------------------------------------------------
// Entries, side records and their folding

TEST_F(StoreTest, RoundTripFoldsSideRecordsIntoTheLatestVersion) {
  FakeClock clock(kMarch15);
  Json a = make("use pnpm", {.tags = Json::array({"tooling"}), .salience = 0.6,
                             .provenance = Json{{"source", "auto-local"}, {"channel", "ws1"}}});
  Json b = make("tests run with make check");
  Json c = make("old deploy script");
  for (const Json& e : {a, b, c}) ASSERT_TRUE(append_entry(jp(), e));
  const std::string ia = a["id"], ib = b["id"], ic = c["id"];

  clock.advance(60);
  EXPECT_TRUE(append_pin(jp(), ia, true));
  EXPECT_TRUE(append_salience(jp(), ia, 0.9));
  EXPECT_TRUE(append_flag(jp(), ia, "code_changed", true));
  EXPECT_TRUE(append_flag(jp(), ia, "file_state", Json{{"src/a.py", "0123456789ab"}}));
  EXPECT_TRUE(_append_raw(jp(), Json{{"feedback", ia}, {"verdict", "helpful"}, {"at", "2025-03-15T10:21:30+00:00"}}));
  EXPECT_TRUE(_append_raw(jp(), Json{{"feedback", ia}, {"verdict", "stale"}, {"at", "2025-03-15T10:21:30+00:00"}}));
  EXPECT_TRUE(append_use(jp(), ia));
  EXPECT_TRUE(append_use(jp(), ia));
  EXPECT_TRUE(append_invalidation(jp(), ib, "feedback:wrong"));
  // A new entry that names c as replaced retires c without a separate record.
  clock.advance(60);
  Json d = make("deploy with ./deploy.sh", {.supersedes = ic});
  ASSERT_TRUE(append_entry(jp(), d));

  Records all = load_entries(jp());
  ASSERT_EQ(all.size(), 4u);  // versions only: side records are folded, not listed
  Json va = version(all, ia);
  EXPECT_EQ(va["pinned"], true);
  EXPECT_EQ(va["salience"], 0.9);
  EXPECT_EQ(va["code_changed"], true);
  EXPECT_EQ(va["file_state"], (Json{{"src/a.py", "0123456789ab"}}));
  EXPECT_EQ(va["helpful_count"], 1);
  EXPECT_EQ(va["stale_count"], 1);
  EXPECT_EQ(va["use_count"], 2);
  EXPECT_EQ(va["last_used"], "2025-03-15T10:21:30+00:00");
  EXPECT_EQ(va["_uses_recent"], 2);
  EXPECT_FALSE(va.contains("valid_to"));
  EXPECT_EQ(version(all, ib)["valid_to"], "2025-03-15T10:21:30+00:00");
  EXPECT_EQ(version(all, ic)["valid_to"], "2025-03-15T10:22:30+00:00");

  Records cur = current_entries(all);
  std::vector<std::string> ids;
  for (const Record& r : cur) ids.push_back((*r)["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{ia, d["id"]}));
}

TEST_F(StoreTest, LinesKeepThePersistedKeyOrderAndTheOriginalStyle) {
  FakeClock clock(kMarch15);
  Json e = make("Größe ändern", {.provenance = Json{{"source", "agent-tool"}}});
  e["_dir"] = "/somewhere";  // runtime keys never reach the file
  e["extra"] = 1;            // foreign keys are kept, after the persisted ones
  e["subject"] = "ui";       // added after provenance, stored before polarity
  e["polarity"] = "avoid";
  ASSERT_TRUE(append_entry(jp(), e));
  auto written = lines(jp());
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], "{\"id\": \"" + e["id"].get<std::string>() +
                            "\", \"type\": \"semantic\", \"text\": \"Größe ändern\", \"tags\": [], "
                            "\"created_at\": \"2025-03-15T10:20:30+00:00\", \"valid_from\": "
                            "\"2025-03-15T10:20:30+00:00\", \"supersedes\": null, \"salience\": 0.5, "
                            "\"pinned\": false, \"provenance\": {\"source\": \"agent-tool\"}, \"subject\": \"ui\", "
                            "\"polarity\": \"avoid\", \"extra\": 1}");
}

TEST_F(StoreTest, LoadGivesFreshObjectsAndCurrentEntriesGivesItsInputsOwn) {
  ASSERT_TRUE(append_entry(jp(), make("one")));
  ASSERT_TRUE(append_entry(jp(), make("two")));
  Records first = load_entries(jp());
  Records second = load_entries(jp());
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0].get(), second[0].get());
  (*first[0])["text"] = "changed";
  EXPECT_EQ((*second[0])["text"], "one");

  Records cur = current_entries(first);
  ASSERT_EQ(cur.size(), 2u);
  EXPECT_EQ(cur[0].get(), first[0].get());
  EXPECT_EQ(cur[1].get(), first[1].get());
  // A change made through the current list shows in the list it came from,
  // which is how consolidation retires entries in memory.
  (*cur[1])["valid_to"] = "2025-03-15T10:20:30+00:00";
  EXPECT_EQ((*first[1])["valid_to"], "2025-03-15T10:20:30+00:00");
  EXPECT_EQ(current_entries(first).size(), 1u);
}

TEST_F(StoreTest, LatestVersionOfAnIdWinsAndSideRecordsApplyToTheVersionBeforeThem) {
  Json e = make("first wording");
  ASSERT_TRUE(append_entry(jp(), e));
  ASSERT_TRUE(append_pin(jp(), e["id"].get<std::string>()));
  Json again = e;
  again["text"] = "second wording";
  ASSERT_TRUE(append_entry(jp(), again));

  Records all = load_entries(jp());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ((*all[0])["pinned"], true);
  Records cur = current_entries(all);
  ASSERT_EQ(cur.size(), 1u);
  EXPECT_EQ((*cur[0])["text"], "second wording");
  EXPECT_EQ((*cur[0])["pinned"], false);
}

TEST_F(StoreTest, UnreadableLinesAreSkippedAndTheRestStillLoads) {
  Json a = make("before the damage");
  ASSERT_TRUE(append_entry(jp(), a));
  write_raw(jp(), "not json at all\n[1, 2]\n\n   \n{\"text\": \"no id\"}\n{\"id\": \"bad\xff\xfe\", \"text\": \"x\"}\n");
  Json b = make("after the damage");
  ASSERT_TRUE(append_entry(jp(), b));
  write_raw(jp(), "{\"id\": \"cut-by-a-crash\", \"te");  // torn tail

  Records all = load_entries(jp());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ((*all[0])["id"], a["id"]);
  EXPECT_EQ((*all[1])["id"], b["id"]);

  // The next append starts on a line of its own, so the torn tail costs only itself.
  Json c = make("after the crash");
  ASSERT_TRUE(append_entry(jp(), c));
  EXPECT_EQ(load_entries(jp()).size(), 3u);
}

// log_has_version answers what the ids of load_entries answer, over lines
// that hold the id in other forms: escaped, under another key, in a field
// record, twice in one record, in a line that is not UTF-8.
TEST_F(StoreTest, LogHasVersionAgreesWithTheLoadedVersions) {
  write_raw(jp(),
            "{\"id\": \"a/1\", \"text\": \"plain\"}\n"
            "{\"id\": \"b\\/2\", \"text\": \"escaped slash\"}\n"
            "{\"id\": \"\\u0063-3\", \"text\": \"escaped letter\"}\n"
            "{\"pin\": \"d-4\", \"value\": true}\n"
            "{\"id\": \"e-5\", \"set\": {\"salience\": 0.9}}\n"
            "{\"id\": \"f-6\", \"set\": {\"salience\": 0.9}, \"text\": \"a version after all\"}\n"
            "{\"id\": \"g-7\", \"set\": \"not fields\"}\n"
            "{\"id\": \"h-8\", \"id\": \"i-9\", \"text\": \"the last key counts\"}\n"
            "{\"id\": \"j-10\", \"text\": \"bad \xff\"}\n"
            "{\"id\": \"k-11\", \"text\": \"torn\n"
            "[\"l-12\"]\n"
            "{\"id\": \"\", \"text\": \"empty\"}\n"
            "{\"text\": \"mentions m-13 only\"}\n");
  std::set<std::string> loaded;
  for (const Record& r : load_entries(jp())) loaded.insert((*r)["id"].get<std::string>());
  EXPECT_EQ(loaded, (std::set<std::string>{"a/1", "b/2", "c-3", "f-6", "g-7", "i-9"}));
  for (const char* id : {"a/1", "b/2", "c-3", "d-4", "e-5", "f-6", "g-7", "h-8", "i-9", "j-10", "k-11", "l-12", "m-13",
                         "a", "a/1 ", ""}) {
    EXPECT_EQ(log_has_version(jp(), id), loaded.count(id) == 1) << id;
  }
  EXPECT_FALSE(log_has_version(jsonl_path(dir() + "/none"), "a/1"));
  base::make_dirs(jsonl_path(dir() + "/folder"));
  EXPECT_THROW(log_has_version(jsonl_path(dir() + "/folder"), "a/1"), std::system_error);
}

// The view rendered straight from the log's lines shows what the loaded
// current entries show, whatever side records and odd lines the log holds.
TEST_F(StoreTest, ViewFromTheLogMatchesTheLoadedCurrentEntries) {
  const char* lines[] = {
      R"({"id": "a", "text": "kept"})",
      R"({"id": "b", "text": "superseded by c"})",
      R"({"id": "c", "text": "supersedes b", "supersedes": "b", "created_at": "2025-03-15T10:20:30+00:00"})",
      R"({"id": "d", "text": "d"})",
      R"({"id": "e", "text": "e"})",
      R"({"id": "f", "text": "supersedes d, e and itself", "supersedes": ["d", 5, "e", "f"]})",
      R"({"invalidate": "a", "at": "2025-03-15T10:20:30+00:00"})",
      R"({"id": "a", "set": {"valid_to": null, "text": "revived by a field record"}})",
      R"({"id": "g", "text": "  spaced  ", "valid_to": ""})",
      R"({"id": "h", "text": "retired at birth", "valid_to": "2025-01-01"})",
      R"({"id": "i", "text": "old wording"})",
      R"({"id": "i", "text": "new wording"})",
      R"({"id": "j", "text": 42})",
      R"({"id": "k", "set": {"text": "pinned, not a field record"}, "pin": "k"})",
      R"({"id": "k", "text": "k"})",
      R"({"pin": "k", "value": true})",
      R"({"id": "l", "set": {"text": "no version yet"}})",
      R"({"id": "m", "text": null})",
      R"({"id": "n\u0021", "text": "escaped id", "id": "n!"})",
      R"({"id": "o", "text": "set twice"})",
      R"({"id": "o", "set": {"valid_to": "x", "valid_to": false, "_x": 1, "id": "z", "text": "set by a field record"}})",
      R"({"id": "p", "text": "invalidated twice"})",
      R"({"invalidate": "p"})",
      R"({"invalidate": "p"})",
      R"({"id": "q", "text": "bad bytes)" "\xff" R"("})",
      R"([1, 2])",
      "",
      R"({"id": "", "text": "empty id"})",
      R"({"id": "r", "text": "torn)",
  };
  std::string log;
  for (const char* l : lines) log += std::string(l) + "\n";
  write_raw(jp(), log);
  const std::string view = render_log_view(jp());
  EXPECT_EQ(view, render_view(current_entries(load_entries(jp()))));
  EXPECT_EQ(view,
            "# Memory\n\n- revived by a field record [m:a]\n- supersedes b [m:c]\n- supersedes d, e and itself [m:f]\n"
            "- spaced [m:g]\n- new wording [m:i]\n- 42 [m:j]\n- k [m:k]\n-  [m:m]\n- escaped id [m:n!]\n"
            "- set by a field record [m:o]\n");
  EXPECT_EQ(render_log_view(jsonl_path(dir() + "/none")), "# Memory\n\n_No current entries._\n");
}

TEST_F(StoreTest, MissingLogReadsAsEmpty) {
  EXPECT_TRUE(load_entries(jp()).empty());
  EXPECT_TRUE(current_entries({}).empty());
  EXPECT_EQ(read_core(dir()), "");
  EXPECT_TRUE(load_assoc(assoc_path(dir())).empty());
  EXPECT_TRUE(load_uses_rollup(jp()).empty());
}

TEST_F(StoreTest, UnreadableLogIsAnInputOutputError) {
  base::make_dirs(jp());  // a folder where the log should be
  EXPECT_THROW(load_entries(jp()), std::system_error);
}

// ---------------------------------------------------------------------------
// New entries and refused writes

TEST(NewEntry, FreshIdsTimesAndFields) {
  FakeClock clock(kMarch15);
  base::Regex hex32("^[0-9a-f]{32}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    Json e = new_entry("t", "semantic");
    std::string id = e["id"];
    EXPECT_TRUE(hex32.search(id).has_value()) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);

  Json e = new_entry("fact", "procedural",
                     {.tags = Json::array({"a"}), .salience = 0.7, .pinned = true,
                      .provenance = Json{{"source", "agent-tool"}}, .supersedes = "old-id"});
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "text", "tags", "created_at", "valid_from", "supersedes",
                                            "salience", "pinned", "provenance"}));
  EXPECT_EQ(e["created_at"], "2025-03-15T10:20:30+00:00");
  EXPECT_EQ(e["valid_from"], e["created_at"]);
  EXPECT_EQ(e["supersedes"], "old-id");
  EXPECT_EQ(e["pinned"], true);

  EXPECT_THROW(new_entry("t", "semantic", {.salience = std::nan("")}), std::invalid_argument);
  EXPECT_THROW(new_entry("t", "semantic", {.salience = INFINITY}), std::invalid_argument);
}

TEST_F(StoreTest, RefusedWritesLeaveTheLogAlone) {
  EXPECT_FALSE(append_entry(jp(), Json::object()));
  EXPECT_FALSE(append_entry(jp(), Json::array()));
  EXPECT_FALSE(append_entry(jp(), Json{{"id", ""}, {"text", "x"}}));
  EXPECT_FALSE(append_entry(jp(), Json{{"id", 7}, {"text", "x"}}));
  EXPECT_FALSE(append_assoc(assoc_path(dir()), {"only-one"}));
  EXPECT_THROW(append_salience(jp(), "x", std::nan("")), std::invalid_argument);
  EXPECT_THROW(append_flag(jp(), "x", "id", "y"), std::invalid_argument);
  EXPECT_THROW(append_flag(jp(), "x", "_dir", "y"), std::invalid_argument);
  EXPECT_THROW(_append_raw(jp(), Json::array()), std::invalid_argument);
  Json e = make("x");
  e["detail"] = std::nan("");
  EXPECT_THROW(append_entry(jp(), e), std::invalid_argument);
  EXPECT_FALSE(base::file_exists(jp()));
  EXPECT_FALSE(base::file_exists(assoc_path(dir())));
}

// A batch of salience changes is one append of the records one call per
// change writes, all stamped alike, leaving out entries erased meanwhile;
// a value that is not finite refuses the whole batch.
TEST_F(StoreTest, SalienceChangesGoInOneAppendWithoutErasedEntries) {
  Json a = make("kept"), b = make("erased"), c = make("kept too");
  for (const Json* e : {&a, &b, &c}) ASSERT_TRUE(append_entry(jp(), *e));
  const std::string before = base::read_file(jp()).value_or("");
  const std::vector<SalienceSet> bad = {{a["id"], 0.3}, {c["id"], std::nan("")}};
  EXPECT_THROW(append_saliences(jp(), bad), std::invalid_argument);
  EXPECT_EQ(base::read_file(jp()).value_or(""), before);

  base::EraseNote(dir(), b["id"].get<std::string>()).done();
  const std::vector<SalienceSet> changes = {{a["id"], 0.25}, {b["id"], 0.5}, {c["id"], 0.75}};
  EXPECT_EQ(append_saliences(jp(), changes), 2u);
  EXPECT_EQ(append_saliences(jp(), {}), 0u);
  const std::vector<Json> lines = tamberlow::testing::read_json_lines(jp());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3]["set_salience"], a["id"]);
  EXPECT_EQ(lines[3]["value"], 0.25);
  EXPECT_EQ(lines[4]["set_salience"], c["id"]);
  EXPECT_EQ(lines[4]["at"], lines[3]["at"]);
  std::map<std::string, double> salience;
  for (const Record& r : current_entries(load_entries(jp()))) salience[(*r)["id"]] = (*r)["salience"].get<double>();
  EXPECT_EQ(salience[a["id"]], 0.25);
  EXPECT_EQ(salience[b["id"]], 0.5);
  EXPECT_EQ(salience[c["id"]], 0.75);
}

TEST_F(StoreTest, AppendIntoAnUnwritablePlaceIsAnInputOutputError) {
  write_raw(root() + "/.tamberlow", "a file where the folder should be");
  EXPECT_THROW(append_entry(jp(), make("x")), std::system_error);
  EXPECT_THROW(append_use(jp(), "x"), std::system_error);
}

// ---------------------------------------------------------------------------
// Uses, co-use rows, identity

TEST_F(StoreTest, UseTallyReadsOnlyNewLinesAndNoticesARewrite) {
  FakeClock clock(kMarch15);
  Json e = make("counted");
  const std::string id = e["id"];
  ASSERT_TRUE(append_entry(jp(), e));
  // An old use counts in the total but not as recent.
  write_raw(uses_path(jp()), "{\"use\": \"" + id + "\", \"at\": \"2025-01-01T00:00:00+00:00\"}\n");
  ASSERT_TRUE(append_use(jp(), id));
  Json v = version(load_entries(jp()), id);
  EXPECT_EQ(v["use_count"], 2);
  EXPECT_EQ(v["_uses_recent"], 1);

  // A line still being written is not counted until it is whole.
  write_raw(uses_path(jp()), "{\"use\": \"" + id + "\", \"at\": \"2025-03-15T10:20:30+00:00\"}");
  EXPECT_EQ(version(load_entries(jp()), id)["use_count"], 2);
  write_raw(uses_path(jp()), "\n");
  EXPECT_EQ(version(load_entries(jp()), id)["use_count"], 3);

  // Replaced by a shorter file (as erase does): counted afresh.
  ASSERT_TRUE(base::atomic_write(uses_path(jp()), "{\"use\": \"" + id + "\", \"at\": \"2025-03-14T00:00:00+00:00\"}\n"));
  v = version(load_entries(jp()), id);
  EXPECT_EQ(v["use_count"], 1);
  EXPECT_EQ(v["last_used"], "2025-03-14T00:00:00+00:00");
}

// The uses of a retrieval go out as one record, after a torn line too (on
// a line of its own), counted as the lines one append per id writes, with
// its pinned memories as a set or not.
TEST_F(StoreTest, UsesWrittenTogetherCountAsTheLinesWrittenOneByOne) {
  FakeClock clock(kMarch15);
  Json a = make("first"), b = make("second");
  ASSERT_TRUE(append_entry(jp(), a));
  ASSERT_TRUE(append_entry(jp(), b));
  const std::string ia = a["id"], ib = b["id"];
  const std::vector<std::string_view> ids = {ia, ib, ia, "not-stored"};
  const std::string torn = "{\"use\": \"" + ia + "\"";  // a writer killed mid-line

  write_raw(uses_path(jp()), torn);
  for (std::string_view id : ids) ASSERT_TRUE(append_use(jp(), id));
  const Records counted = load_entries(jp());

  ASSERT_TRUE(base::atomic_write(uses_path(jp()), torn));
  ASSERT_TRUE(append_uses(jp(), ids));
  const std::string together = base::read_file(uses_path(jp())).value();
  ASSERT_TRUE(together.starts_with(torn + "\n")) << together;
  EXPECT_EQ(std::count(together.begin(), together.end(), '\n'), 2) << together;
  const Records again = load_entries(jp());
  for (const std::string& id : {ia, ib}) {
    EXPECT_EQ(version(again, id)["use_count"], version(counted, id)["use_count"]) << id;
    EXPECT_EQ(version(again, id)["_uses_recent"], version(counted, id)["_uses_recent"]) << id;
    EXPECT_EQ(version(again, id)["last_used"], version(counted, id)["last_used"]) << id;
  }
  EXPECT_EQ(version(again, ia)["use_count"], 2);
  // The three uses of that day of stored entries, as statistics read a
  // record's (that of an id no entry has counts nothing).
  EXPECT_EQ(load_uses_rollup(jp()), (std::map<std::string, long long>{{"2025-03-15", 3}}));
  EXPECT_FALSE(append_uses(jp(), {}));
  EXPECT_EQ(base::read_file(uses_path(jp())).value(), together);

  // Eight of them pinned go in as a set, and one of those given twice
  // counts twice all the same.
  std::vector<std::string> pinned;
  for (int i = 0; i < 8; ++i) {
    Json e = make("pinned " + std::to_string(i));
    ASSERT_TRUE(append_entry(jp(), e));
    pinned.push_back(e["id"]);
  }
  std::vector<std::string_view> block(pinned.begin(), pinned.end());
  block.push_back(pinned[0]);
  block.push_back(ib);
  ASSERT_TRUE(base::atomic_write(uses_path(jp()), ""));
  ASSERT_TRUE(append_uses(jp(), block, std::vector<std::string_view>(pinned.begin(), pinned.end())));
  EXPECT_NE(base::read_file(uses_path(jp()))->find("\"set:"), std::string::npos);
  const Records pinned_counts = load_entries(jp());
  for (const std::string& id : pinned) {
    EXPECT_EQ(version(pinned_counts, id)["use_count"], id == pinned[0] ? 2 : 1) << id;
  }
  EXPECT_EQ(version(pinned_counts, ib)["use_count"], 1);
  EXPECT_EQ(load_uses_rollup(jp()), (std::map<std::string, long long>{{"2025-03-15", 10}}));
}

// The entries `ids` in the log at `jp`, so that rows of them count.
void store_entries(const std::string& jp, std::initializer_list<const char*> ids) {
  for (const char* id : ids) ASSERT_TRUE(append_entry(jp, Json{{"id", id}, {"text", id}}));
}

TEST_F(StoreTest, CoUseRowsCountEachPairOnce) {
  const std::string ap = assoc_path(dir());
  store_entries(jp(), {"a", "b", "c"});
  ASSERT_TRUE(append_assoc(ap, {"a", "b", "c"}));
  ASSERT_TRUE(append_assoc(ap, {"a", "b"}));
  write_raw(ap, "garbage\n{\"co\": null}\n{\"co\": [\"b\", \"a\"]}\n");
  auto counts = load_assoc(ap);
  ASSERT_EQ(counts.size(), 4u);
  EXPECT_EQ(counts[0].a + counts[0].b, "ab");
  EXPECT_EQ(counts[0].n, 2);
  EXPECT_EQ(counts[1].a + counts[1].b, "ac");
  EXPECT_EQ(counts[2].a + counts[2].b, "bc");
  EXPECT_EQ(counts[3].a + counts[3].b, "ba");
  EXPECT_EQ(counts[3].n, 1);
}

TEST_F(StoreTest, CoUseRowsReadOnlyFromWhereTheLastReadStopped) {
  const std::string ap = assoc_path(dir());
  store_entries(jp(), {"a", "b", "c", "d", "e", "f"});
  using Row = std::vector<std::string>;
  std::optional<AssocTail> none = load_assoc_since(ap, 0);  // missing file
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->records.empty());
  EXPECT_EQ(none->end, 0);
  ASSERT_TRUE(append_assoc(ap, {"a", "b"}));
  std::optional<AssocTail> first = load_assoc_since(ap, 0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->records.size(), 1u);
  // A row caught half written is counted once, when it is whole.
  write_raw(ap, "{\"co\": [\"a\", \"b\"]}\n{\"co\": [\"b\", ");
  std::optional<AssocTail> mid = load_assoc_since(ap, first->end);
  ASSERT_TRUE(mid);
  ASSERT_EQ(mid->records.size(), 1u);
  EXPECT_EQ(mid->records[0].row, (Row{"a", "b"}));
  write_raw(ap, "\"c\"]}\n");
  std::optional<AssocTail> rest = load_assoc_since(ap, mid->end);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->records.size(), 1u);
  EXPECT_EQ(rest->records[0].row, (Row{"b", "c"}));
  // A line too long to be a record, caught before it ended, is passed over
  // to its end (its last bytes look like a row), and the rows after it read.
  write_raw(ap, "{\"note\": \"" + std::string(base::RECORD_LINE_MAX, 'x'));
  std::optional<AssocTail> unended = load_assoc_since(ap, rest->end);
  ASSERT_TRUE(unended);
  EXPECT_TRUE(unended->records.empty());
  write_raw(ap, "{\"co\": [\"e\", \"f\"]}\n{\"co\": [\"c\", \"d\"]}\n");
  std::optional<AssocTail> past = load_assoc_since(ap, unended->end);
  ASSERT_TRUE(past);
  ASSERT_EQ(past->records.size(), 1u);
  EXPECT_EQ(past->records[0].row, (Row{"c", "d"}));
  std::ofstream(ap, std::ios::binary | std::ios::trunc) << "{}\n";  // rewritten shorter
  EXPECT_FALSE(load_assoc_since(ap, past->end));
}

TEST_F(StoreTest, FileIdentChangesWithTheLogAndItsUses) {
  FileIdent missing = _file_ident(jp());
  Json e = make("x");
  ASSERT_TRUE(append_entry(jp(), e));
  FileIdent one = _file_ident(jp());
  EXPECT_NE(one, missing);
  EXPECT_EQ(one, _file_ident(jp()));
  ASSERT_TRUE(append_use(jp(), e["id"].get<std::string>()));
  FileIdent two = _file_ident(jp());
  EXPECT_NE(two, one);
  ASSERT_TRUE(append_pin(jp(), e["id"].get<std::string>()));
  EXPECT_NE(_file_ident(jp()), two);
}

long long inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_ino) : -1;
}

// Writes `bytes` over the file in place. The file keeps its inode, as a file
// written anew through a temporary one does when it gets the inode back that
// an earlier rewrite freed (ext4 hands it out again at once).
void overwrite_in_place(const std::string& path, const std::string& bytes) {
  const long long before = inode_of(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_EQ(inode_of(path), before);
}

TEST_F(StoreTest, ReadersNoticeAFileWrittenAnewUnderItsOldInode) {
  FakeClock clock(kMarch15);
  Json a = make("a"), b = make("b");
  ASSERT_TRUE(append_entry(jp(), a));
  ASSERT_TRUE(append_entry(jp(), b));
  const std::string ia = a["id"], ib = b["id"];
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_use(jp(), ia));
  const std::string ap = assoc_path(dir());
  ASSERT_TRUE(append_assoc(ap, {ia, ib}));

  // Every reader that resumes where it stopped reads once.
  const FileIdent seen = _file_ident(jp());
  ASSERT_EQ(version(load_entries(jp()), ia)["use_count"], 3);
  ASSERT_EQ(load_entries_frozen(jp())->all.size(), 2u);
  const std::optional<AssocTail> rows = load_assoc_since(ap, 0);
  ASSERT_TRUE(rows);

  // A plain append is read from where the reader stopped.
  ASSERT_TRUE(append_assoc(ap, {ib, ia}));
  const std::optional<AssocTail> appended = load_assoc_since(ap, rows->end, rows->end_mark);
  ASSERT_TRUE(appended);
  ASSERT_EQ(appended->records.size(), 1u);
  EXPECT_EQ(appended->records[0].row, (std::vector<std::string>{ib, ia}));

  // The uses and co-use files written anew, longer than before: one use of
  // a, five of b; one row of b and a.
  auto use_line = [](const std::string& id) {
    return base::dump_spaced(Json{{"use", id}, {"at", "2025-03-15T10:20:30+00:00"}}, base::NonAscii::kKeep) + "\n";
  };
  std::string uses = use_line(ia);
  for (int i = 0; i < 5; ++i) uses += use_line(ib);
  overwrite_in_place(uses_path(jp()), uses);
  overwrite_in_place(ap, base::dump_spaced(Json{{"co", Json::array({ib, ia})}}) + "\n" + std::string(200, ' ') + "\n");

  const Records now = load_entries(jp());
  EXPECT_EQ(version(now, ia)["use_count"], 1);
  EXPECT_EQ(version(now, ib)["use_count"], 5);
  std::vector<std::string> frozen, plain;
  for (const FrozenRecord& r : load_entries_frozen(jp())->all) frozen.push_back(r->dump());
  for (const Record& r : now) plain.push_back(r->dump());
  EXPECT_EQ(frozen, plain);
  EXPECT_FALSE(load_entry_uses_since(jp(), seen.uses_size, &seen).complete);
  EXPECT_FALSE(load_assoc_since(ap, appended->end, appended->end_mark));

  // The log: grown is the file measured; written anew longer is not, and a
  // compaction measured before refuses to write over it.
  ASSERT_TRUE(append_pin(jp(), ia, true));
  EXPECT_TRUE(_log_only_grew(jp(), seen));
  const std::optional<std::string> log = base::read_file(jp());
  ASSERT_TRUE(log);
  const std::string anew = base::dump_spaced(b, base::NonAscii::kKeep) + "\n" + *log;
  overwrite_in_place(jp(), anew);
  EXPECT_FALSE(_log_only_grew(jp(), seen));
  EXPECT_FALSE(rewrite_log(jp(), std::vector<Json>{a}, seen));
  EXPECT_EQ(base::read_file(jp()), anew);
}

TEST_F(StoreTest, ChannelRefsAndCoreText) {
  ASSERT_TRUE(append_entry(jp(), make("a", {.provenance = Json{{"channel", "ws-b"}}})));
  ASSERT_TRUE(append_entry(jp(), make("b", {.provenance = Json{{"channel", "ws-a"}}})));
  ASSERT_TRUE(append_entry(jp(), make("c", {.provenance = Json{{"channel", "ws-b"}}})));
  ASSERT_TRUE(append_entry(jp(), make("d")));
  EXPECT_EQ(list_channel_refs(root()), Json::array({"ws-b", "ws-a"}));

  write_raw(core_path(dir()), "Always run make check.\n");
  EXPECT_EQ(read_core(dir()), "Always run make check.\n");
}

// The first writes into a directory that does not exist yet, at once from
// many threads, each taking the directory's write lock and then appending
// under the log's own lock, as an upsert does: every one is written, and
// none waits for ever on a lock its own process holds.
TEST_F(StoreTest, FirstWritesIntoANewDirectoryAtOnceAreAllWritten) {
  constexpr int kRounds = 200, kWriters = 8;
  for (int round = 0; round < kRounds; ++round) {
    const std::string project = root() + "/project" + std::to_string(round);
    ASSERT_TRUE(base::make_dirs(project));
    const std::string d = scope_dir(project, "ws1", "channel");
    std::vector<std::future<bool>> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.push_back(std::async(std::launch::async, [&, w] {
        DirWriteLock hold(d);
        return append_entry(jsonl_path(d), new_entry("fact " + std::to_string(w), "semantic"));
      }));
    }
    for (std::future<bool>& w : writers) {
      ASSERT_EQ(w.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "round " << round << " hangs";
      EXPECT_TRUE(w.get());
    }
    EXPECT_EQ(load_entries(jsonl_path(d)).size(), static_cast<std::size_t>(kWriters));
  }
}


}  // namespace
}  // namespace tamberlow::entry_vault::test
