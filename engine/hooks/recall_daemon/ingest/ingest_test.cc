/*
 * Checks how a batch of candidates turns into stored memory entries, by comparing the returned
 * counts with what is left on disk. A test seeds entries with `store`, passes a batch to `ingest`,
 * then reads back the entries still current and, where it matters, the relation graph or co-use
 * rows. Seeding has to come first, because duplicates and retirements are judged against what is
 * already stored as well as against earlier candidates of the same batch. The first tests compare
 * texts by their words; the last ones install a table of vectors to exercise matching by embedding
 * and its fallback.
 */
#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/recall_daemon/ingest_test_support.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <sys/resource.h>

#include <csignal>
#include <system_error>

namespace tamberlow::recall_daemon::testing {
namespace {

// "w001 w002 ... w<n>" from `from`.
std::string words(int from, int to) {
  // Numbers are padded to three digits, so each is one distinct word and overlaps can be counted
  // exactly: `words(1, 60)` shares 60 words with `words(1, 100)`. The result is empty when `from`
  // exceeds `to`.
  std::string s;
  for (int i = from; i <= to; ++i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "w%03d", i);
    if (!s.empty()) s += ' ';
    s += buf;
  }
  return s;
}

// The result points into the map passed in, so that map has to outlive it. Callers that pass the
// temporary from `current()` may only test the pointer for null.
const Json* by_text(const std::map<std::string, Json>& entries, const std::string& text) {
  for (const auto& [id, e] : entries) {
    if (e.value("text", "") == text) return &e;
  }
  return nullptr;
}

TEST_F(IngestTest, NothingToIngestWritesNothing) {
  // A blank text and a missing text both count as skipped, so the second batch gives 2 and the
  // empty one gives 0.
  for (const std::vector<Record>& cs : {std::vector<Record>{}, cands({{{"text", "   "}}, {{"tags", {"x"}}}})}) {
    Json stats = ingest(cs);
    // The comparison covers the whole object, so it also proves that `_new_ids` is absent when
    // nothing was added.
    EXPECT_EQ(stats, (Json{{"added", 0}, {"superseded", 0}, {"skipped", static_cast<int>(cs.size())}, {"edges", 0}}));
  }
  EXPECT_FALSE(base::file_exists(jp()));
  EXPECT_FALSE(base::file_exists(graph()));
}

TEST_F(IngestTest, EntriesCarryTheDefaultsLimitsAndNormalisedPaths) {
  const std::string path = root() + "/src/app.py";
  std::vector<Record> cs = cands({
      {{"text", "  High salience fact  "}, {"salience", 5}, {"subject", " Auth "}, {"tags", {"AUTH", "x"}}},
      {{"text", "Zero salience fact"}, {"salience", 0}, {"type", "procedural"}, {"polarity", "avoid"}},
      {{"text", "Unreadable salience fact"}, {"salience", "abc"}, {"speaker", "Assistant"},
       {"provenance", {{"channel", "ws9"}}}},
      {{"text", "Wrote a reproduction script to check the parser"}, {"salience", 0.9}},
      {{"text", "The entry point is " + path}, {"detail", "see " + path + " " + std::string(300, 'd')},
       {"command", "   "}, {"subject", "entry"}},
  });
  // The fraction and the non-UTC offset are deliberate: the stored times below drop the .654321
  // but keep +02:00.
  const base::DateTime now = *base::parse_iso("2026-01-05T10:20:30.654321+02:00");
  Json stats = ingest(cs, now);

  ASSERT_EQ(stats["added"], 5);
  std::vector<std::string> keys;
  for (auto it = stats.begin(); it != stats.end(); ++it) keys.push_back(it.key());
  // Compared as a sequence, so the order of the keys is checked along with their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"added", "superseded", "skipped", "edges", "_new_ids"}));
  const std::map<std::string, Json> cur = current();
  ASSERT_EQ(cur.size(), 5u);

  const Json& high = *by_text(cur, "High salience fact");
  // Salience is clamped at both ends: 5 becomes 1.0 here, and 0 becomes 0.05 below instead of
  // vanishing.
  EXPECT_EQ(high["salience"], 1.0);
  EXPECT_EQ(high["subject"], "Auth");
  EXPECT_EQ(high["tags"], (Json{"AUTH", "x"}));  // the subject is there already, in other case
  EXPECT_EQ(high["type"], "semantic");
  // The default source appears only when the candidate brings no provenance; the entry with its
  // own channel gets the lower-cased speaker added but no source.
  EXPECT_EQ(high["provenance"], (Json{{"source", "auto-local"}}));
  EXPECT_EQ(high["supersedes"], nullptr);
  EXPECT_EQ(high["created_at"], "2026-01-05T10:20:30+02:00");
  EXPECT_EQ(high["valid_from"], "2026-01-05T10:20:30+02:00");

  const Json& zero = *by_text(cur, "Zero salience fact");
  EXPECT_EQ(zero["salience"], 0.05);
  EXPECT_EQ(zero["type"], "procedural");
  EXPECT_EQ(zero["polarity"], "avoid");

  const Json& odd = *by_text(cur, "Unreadable salience fact");
  // A salience that can't be read as a number falls back to 0.6 and does not reject the candidate.
  EXPECT_EQ(odd["salience"], 0.6);
  EXPECT_EQ(odd["provenance"], (Json{{"channel", "ws9"}, {"speaker", "assistant"}}));

  // The candidate asked for 0.9, yet a text that merely reports work done on a script is held down
  // to 0.12.
  EXPECT_EQ((*by_text(cur, "Wrote a reproduction script to check the parser"))["salience"], 0.12);

  const Json& entry = *by_text(cur, "The entry point is ./src/app.py");
  // The detail is 317 characters once its path is shortened (17 up to the first d, then 300) and
  // is cut to 240. An exact 240 shows that paths are rewritten before the cut; cutting first would
  // leave less.
  EXPECT_EQ(base::cp_len(entry["detail"].get<std::string>()), 240u);
  EXPECT_TRUE(base::starts_with(entry["detail"].get<std::string>(), "see ./src/app.py d"));
  EXPECT_FALSE(entry.contains("command"));
  EXPECT_EQ(entry["tags"], (Json{"entry"}));
  // The caller's candidate sees the stored path form too.
  EXPECT_EQ((*cs[4])["text"], "The entry point is ./src/app.py");
  // A blank command is left out of the entry, but the caller's map keeps its blanks.
  EXPECT_EQ((*cs[4])["command"], "   ");
}

TEST_F(IngestTest, SameSubjectRetiresTheEntryUnlessTheirStepsAreApart) {
  // Builds a provenance holding a step span. The candidates below use both the "10-12" and the
  // "[10, 12]" spelling, which have to be read as the same range.
  auto steps = [](const char* s) { return Json{{"steps", s}}; };
  Json old_plain = store("Deploys go through make deploy", {{"subject", "  Deploy "}});
  Json old_apart = store("Cache lives in redis", {{"subject", "cache"}, {"provenance", steps("4-9")}});
  Json old_touch = store("Queue is rabbit", {{"subject", "queue"}, {"provenance", steps("4-10")}});
  Json first_apart = store("Port is 8080", {{"subject", "port"}, {"provenance", steps("1")}});
  Json then_touch = store("Port is 8081", {{"subject", "port"}, {"provenance", steps("11")}});

  Json stats = ingest(cands({
      {{"text", "Deploys go through the release workflow now"}, {"subject", "DEPLOY"}},
      {{"text", "Cache moved to memcached"}, {"subject", "Cache"}, {"provenance", steps("10-12")}},
      {{"text", "Queue switched to kafka"}, {"subject", "queue"}, {"provenance", steps("10-12")}},
      {{"text", "Port changed to 9090"}, {"subject", "port"}, {"provenance", steps("[10, 12]")}},
  }));
  EXPECT_EQ(stats["added"], 4);
  // Deploy, queue and the port entry from step 11 are retired. Subjects match regardless of case
  // and surrounding blanks, and entries without steps get no protection from the rule about spans.
  EXPECT_EQ(stats["superseded"], 3);
  const std::map<std::string, Json> cur = current();
  EXPECT_FALSE(cur.count(old_plain["id"]));
  EXPECT_TRUE(cur.count(old_apart["id"]));  // steps 4-9 and 10-12 are apart
  EXPECT_FALSE(cur.count(old_touch["id"]));  // 4-10 and 10-12 share step 10
  // One subject can hold several current entries, and each is judged on its own: step 1 lies
  // outside 10-12 and stays, while step 11 lies inside and goes.
  EXPECT_TRUE(cur.count(first_apart["id"]));
  EXPECT_FALSE(cur.count(then_touch["id"]));
  EXPECT_EQ((*by_text(cur, "Deploys go through the release workflow now"))["supersedes"], old_plain["id"]);

  // Two candidates of one call with one subject: the second replaces the first.
  stats = ingest(cands({{{"text", "Linter is ruff"}, {"subject", "lint"}},
                        {{"text", "Linter is flake8 again"}, {"subject", "lint"}}}));
  EXPECT_EQ(stats["added"], 2);
  EXPECT_EQ(stats["superseded"], 1);
  EXPECT_TRUE(by_text(current(), "Linter is flake8 again"));
  EXPECT_FALSE(by_text(current(), "Linter is ruff"));
}

TEST_F(IngestTest, OnlyACurrentEntryCanBeNamedAsReplaced) {
  Json live = store("Tests run with pytest", {{"subject", "tests"}, {"type", "procedural"}});
  Json gone = store("Old fact");
  // The retired entry's id still exists in the file, which separates "unknown id" from "known but
  // no longer current"; both must end up as a null `supersedes`.
  ASSERT_TRUE(entry_vault::append_invalidation(jp(), gone["id"].get<std::string>()));
  Json stats = ingest(cands({
      {{"text", "Unrelated one"}, {"supersedes", "no-such-id"}},
      {{"text", "Unrelated two"}, {"supersedes", gone["id"]}},
      {{"text", "Something else entirely"}, {"supersedes", live["id"]}, {"subject", "other"}},
  }));
  EXPECT_EQ(stats["added"], 3);
  // Naming a live entry retires it although subject and type both differ, so an explicit id does
  // not depend on the subject match.
  EXPECT_EQ(stats["superseded"], 1);
  const std::map<std::string, Json> cur = current();
  EXPECT_EQ((*by_text(cur, "Unrelated one"))["supersedes"], nullptr);
  EXPECT_EQ((*by_text(cur, "Unrelated two"))["supersedes"], nullptr);
  EXPECT_EQ((*by_text(cur, "Something else entirely"))["supersedes"], live["id"]);
  EXPECT_FALSE(cur.count(live["id"]));
}

TEST_F(IngestTest, LexicalDuplicatesFromAtThreshold) {
  store(words(1, 100));
  // Jaccard 60/100 is a duplicate, 59/100 is not; the same text twice in
  // one call is written once. Words alike are no duplicate when the
  // candidate adds a term of its own: 99 words and one more (Jaccard
  // 99/101), or the same words with another number.
  Json stats = ingest(cands({{{"text", words(1, 60)}}, {{"text", words(1, 59)}}, {{"text", "brand new fact here"}},
                             {{"text", "Brand new FACT here!"}}, {{"text", words(1, 99) + " w777"}},
                             {{"text", "brand new fact here 2"}}}));
  // The 60-word text comes first and is skipped, so it never becomes something to compare with.
  // Otherwise the 59-word text would match it at 59/60 and be skipped too.
  EXPECT_EQ(stats["added"], 4);
  // The second skip is "Brand new FACT here!", which differs from the candidate before it only in
  // case and punctuation.
  EXPECT_EQ(stats["skipped"], 2);
  const std::map<std::string, Json> cur = current();
  EXPECT_TRUE(by_text(cur, words(1, 59)));
  EXPECT_FALSE(by_text(cur, words(1, 60)));
  EXPECT_TRUE(by_text(cur, words(1, 99) + " w777"));
  EXPECT_TRUE(by_text(cur, "brand new fact here 2"));
}

TEST_F(IngestTest, EpisodicEventsRecurAfterTwoDays) {
  // At this time the release entry is three days and three hours old and the standup entry two
  // days and three hours. The first counts as happening again, the second still as a duplicate.
  const base::DateTime now = *base::parse_iso("2026-01-05T12:00:00+00:00");
  store("Release train shipped v2", {{"type", "episodic"}, {"subject", "release"}, {"valid_from", "2026-01-02T09:00:00+00:00"}});
  Json near = store("Standup moved to ten", {{"type", "episodic"}, {"valid_from", "2026-01-03T09:00:00+00:00"}});
  Json stats = ingest(cands({
      {{"text", "Release train shipped v2"}, {"type", "episodic"}, {"subject", "release"}},
      {{"text", "Standup moved to ten"}, {"type", "episodic"}},
  }), now);
  EXPECT_EQ(stats["added"], 1);  // three days later: a new occurrence, retiring nothing
  EXPECT_EQ(stats["skipped"], 1);
  EXPECT_EQ(stats["superseded"], 0);
  // Both stored entries stay beside the new occurrence, even though the release pair shares a
  // subject that would otherwise retire the older one.
  EXPECT_EQ(current().size(), 3u);
}

TEST_F(IngestTest, RelationAndBridgeEdgesAndOneCoUseRow) {
  // Real anchoring: the files the text names become the entry's `files`.
  eng_->for_tests().ingest._anchor_files = Ingest(eng_->for_tests().models, eng_->for_tests().corpus)._anchor_files;
  root_.write("src/auth.py", "def login(): pass\n");
  root_.write("src/db.py", "USERS = {}\n");
  Json stats = ingest(cands({
      {{"text", "Auth service in " + root() + "/src/auth.py calls the user db in src/db.py"},
       {"relations", Json::array({Json{{"src", "auth service"}, {"rel", "calls"}, {"dst", "user db"}},
                                  Json{{"src", "token cache"}}, Json{{"src", "auth service"}, {"dst", "jwt"}}, "junk"})}},
  }));
  const std::string id = stats["_new_ids"][0];
  const Json files = current().at(id)["files"];
  ASSERT_EQ(files, (Json{"src/auth.py", "src/db.py"}));
  // Two relation edges, then bridges of four names to the two files.
  EXPECT_EQ(stats["edges"], 2 + 4 * 2);
  const std::vector<Json> edges = relation_web::load_graph(graph());
  ASSERT_EQ(edges.size(), 10u);
  EXPECT_EQ(edges[0]["rel"], "calls");
  EXPECT_EQ(edges[1]["rel"], "related_to");
  for (const Json& e : edges) EXPECT_EQ(e["fact_id"], id);
  EXPECT_EQ(edges[2]["src"], "auth service");
  EXPECT_EQ(edges[2]["rel"], "implemented_in");
  EXPECT_EQ(edges[2]["dst"], files[0]);
  EXPECT_EQ(edges[4]["src"], "user db");
  EXPECT_EQ(edges[6]["src"], "token cache");  // a name without a partner still bridges
  EXPECT_EQ(edges[9]["src"], "jwt");
  EXPECT_EQ(edges[9]["dst"], files[1]);
  EXPECT_FALSE(base::file_exists(entry_vault::assoc_path(mem_dir())));  // one entry: no co-use row

  std::vector<Record> many;
  // Each text has three words of its own beside the three shared ones, a Jaccard of 3/9, well
  // under the 0.6 threshold, so all twenty are stored.
  for (int i = 0; i < 20; ++i) many.push_back(cand(Json{{"text", "distinct fact number " + words(i * 3, i * 3 + 2)}}));
  stats = ingest(many);
  ASSERT_EQ(stats["added"], 20);
  std::vector<std::string> ids = stats["_new_ids"].get<std::vector<std::string>>();
  // Co-use is recorded for at most 16 entries of a batch, those with the lowest ids in sorted
  // order, not the first ones written.
  std::sort(ids.begin(), ids.end());
  ids.resize(16);
  const std::vector<entry_vault::AssocCount> rows = entry_vault::load_assoc(entry_vault::assoc_path(mem_dir()));
  std::set<std::string> in_rows;
  for (const auto& r : rows) {
    in_rows.insert(r.a);
    in_rows.insert(r.b);
  }
  EXPECT_EQ(in_rows, std::set<std::string>(ids.begin(), ids.end()));
}

// The old entry is retired only after its replacement is stored: when the
// write fails, the old fact must stay current.
TEST_F(IngestTest, AFailedWriteLeavesTheReplacedEntryCurrent) {
  Json old = store("Build with make", {{"subject", "build"}});
  const long long size = *base::file_size(jp());
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the file size limit raises SIGXFSZ, which kills the process by default. Ignoring it
  // makes the write fail with an error that ingestion can report.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = saved;
  // Room for a retirement record but not for a whole entry: retiring first
  // would get through and lose the fact.
  tight.rlim_cur = static_cast<rlim_t>(size + 120);
  // The limit applies to the whole process. Only the soft limit is lowered, so the saved value can
  // be put back afterwards without extra privileges.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  EXPECT_THROW(ingest(cands({{{"text", "Build with ninja"}, {"subject", "build"}}})), std::system_error);
  // The same order has to hold when the old entry is named by id, not just when it is found by
  // subject.
  EXPECT_THROW(ingest(cands({{{"text", "Build with bazel"}, {"supersedes", old["id"]}}})), std::system_error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  const std::map<std::string, Json> cur = current();
  ASSERT_EQ(cur.size(), 1u);
  EXPECT_TRUE(cur.count(old["id"]));
}

TEST_F(IngestTest, ACandidateThatIsNotAMapEndsTheIngestion) {
  EXPECT_THROW(ingest({cand(Json{{"text", "ok"}}), cand(Json::array({1}))}), std::invalid_argument);
  // The first candidate is valid, yet no file appears: the bad item is found before any entry is
  // written.
  EXPECT_FALSE(base::file_exists(jp()));
}

// --- Semantic mode ---------------------------------------------------------------------

TEST_F(IngestTest, SemanticDuplicatesAgainstStoredAndEarlierCandidates) {
  store("Stored fact A");
  store("Old episode", {{"type", "episodic"}, {"valid_from", "2020-01-01T00:00:00+00:00"}});
  use_table_embedder(
      {
          {"Stored fact A", axis(0)},
          {"Warm-up fact", axis(4)},
          {"Old episode", axis(3)},
          {"The stored fact A", at_sim(0.95)},
          {"The stored fact B", axis(1)},
          {"Stored fact B", axis(1)},
          {"The old episode", axis(3)},
          {"New thing", axis(2)},
          {"The new thing", axis(2)},
      },
      {"Stored fact B"});
  // The stored entries get their vectors now; the one stored next cannot.
  ASSERT_EQ(ingest(cands({{{"text", "Warm-up fact"}}}))["added"], 1);
  store("Stored fact B");
  Json stats = ingest(cands({
      {{"text", "The stored fact A"}},
      {{"text", "The stored fact B"}},
      {{"text", "The old episode"}, {"type", "episodic"}},
      {{"text", "New thing"}, {"type", "episodic"}},
      {{"text", "The new thing"}, {"type", "episodic"}},
  }));
  // Each candidate restates the entry it is near. A duplicate of a stored
  // entry; an entry without a vector never makes a duplicate; an old
  // episodic entry is a recurrence, not a duplicate; the second statement
  // of a new fact is a duplicate of the first whatever its type.
  EXPECT_EQ(stats["added"], 3);
  EXPECT_EQ(stats["skipped"], 2);
  const std::map<std::string, Json> cur = current();
  EXPECT_FALSE(by_text(cur, "The stored fact A"));
  EXPECT_TRUE(by_text(cur, "The stored fact B"));
  EXPECT_TRUE(by_text(cur, "The old episode"));
  EXPECT_TRUE(by_text(cur, "New thing"));
  EXPECT_FALSE(by_text(cur, "The new thing"));
}

TEST_F(IngestTest, AFailedCandidateEmbeddingFallsBackToLexicalMode) {
  store(words(1, 10));
  // The stored text has a vector but the candidate's embedding fails. Without the fallback there
  // would be nothing to compare, and the restated fact would be stored again.
  use_table_embedder({{words(1, 10), axis(0)}}, {words(1, 9)});
  Json stats = ingest(cands({{{"text", words(1, 9)}}}));
  EXPECT_EQ(stats["skipped"], 1);  // Jaccard 0.9 against the stored text
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
