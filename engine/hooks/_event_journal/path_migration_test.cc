/*
 * Runs migrate_paths over real files in a temporary home and compares the returned counts, the
 * bytes left on disk and the marker. A test writes its input through put, migrates, then looks at
 * the result through get, has or inode. SetUp points the home at the temporary directory before a
 * migration starts, because the needles are built from the home of that moment. The last test sets
 * a writer against a thread that migrates in a loop and checks that the number of lines comes out
 * exact.
 */
#include "engine/hooks/_event_journal/path_migration.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/path_locks.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/hooks/_event_journal/journal_test_support.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace tamberlow::event_journal {
namespace {

using base::Json;

// Home <tmp>/home, project <tmp>/home/proj, memory directory inside it.
class MigrationTest : public HomeFixture {
 protected:
  // The project lies inside the home, so a project path matches both a root and a home needle and
  // the longer root needle has to win: root_ + "/a.py" must become "./a.py", not "~/proj/a.py".
  // The memory directory holds "/.tamberlow/", which lets calls without a root derive it.
  void SetUp() override {
    HomeFixture::SetUp();
    home_ = tmp_ + "/home";
    root_ = home_ + "/proj";
    mem_dir_ = root_ + "/.tamberlow/ch";
    use_home(home_);
    base::make_dirs(root_);
    base::make_dirs(mem_dir_);
  }

  // Writes relative to dir_, while the readers below use the absolute mem_dir_. Both must name the
  // same directory, so rel_ and mem_dir_ change together.
  std::string put(const std::string& name, const std::string& text) { return dir_.write(rel_ + name, text); }
  // The placeholder keeps an absent file distinct from an empty one.
  std::string get(const std::string& name) { return base::read_file(mem_dir_ + "/" + name).value_or("<missing>"); }
  bool has(const std::string& name) { return base::file_exists(mem_dir_ + "/" + name); }
  // A file renamed over another brings its own inode number, so comparing numbers before and after
  // tells a replaced file from an untouched one even when the text is equal.
  ino_t inode(const std::string& name) {
    struct stat st {};
    ::stat((mem_dir_ + "/" + name).c_str(), &st);
    return st.st_ino;
  }

  std::string home_;
  std::string root_;
  std::string rel_ = "home/proj/.tamberlow/ch/";
  std::string mem_dir_;
};

TEST_F(MigrationTest, LedgerRecordsGetTheStoredPathForm) {
  put("ledger.jsonl",
      "{\"ev\": \"file_edit\", \"tid\": \"a\", \"path\": \"" + root_ + "/src/a.py\", \"old\": \"\", \"new\": \"" +
          home_ + "/notes\"}\n"
          "{\"ev\": \"test_run\", \"tid\": \"b\", \"cmd\": \"pytest " + root_ + "/tests\"}\n"
          "{\"ev\": \"file_view\", \"tid\": \"c\", \"path\": \"./src/b.py\"}\n");
  const Json stats = migrate_paths(mem_dir_, root_);
  // Two of three: the last record is already in stored form and does not count.
  EXPECT_EQ(stats.dump(), R"({"ledger.jsonl":2})");
  EXPECT_EQ(get("ledger.jsonl"),
            "{\"ev\": \"file_edit\", \"tid\": \"a\", \"path\": \"./src/a.py\", \"old\": \"\", \"new\": \"~/notes\"}\n"
            "{\"ev\": \"test_run\", \"tid\": \"b\", \"cmd\": \"pytest ./tests\"}\n"
            "{\"ev\": \"file_view\", \"tid\": \"c\", \"path\": \"./src/b.py\"}\n");
  // The marker holds the same counts as the result but is written with a space after each colon,
  // unlike the compact dump().
  EXPECT_EQ(get(".paths-migrated"), R"({"ledger.jsonl": 2})");
  EXPECT_FALSE(has("ledger.jsonl.tmp"));
}

TEST_F(MigrationTest, NormalisedFilesAreLeftAsTheyAre) {
  // The extra blank line is a probe: a rewrite drops blank lines, as the entries log test shows,
  // so its survival proves that a file without changed records is not written at all.
  const std::string ledger = "{\"ev\": \"file_view\", \"tid\": \"c\", \"path\": \"./src/b.py\"}\n\n";
  put("ledger.jsonl", ledger);
  put("memory.md", "- see ./src/b.py\r\n");
  const ino_t before = inode("ledger.jsonl");
  EXPECT_EQ(migrate_paths(mem_dir_).dump(), R"({"ledger.jsonl":0})");
  EXPECT_EQ(get("ledger.jsonl"), ledger);
  EXPECT_EQ(inode("ledger.jsonl"), before);
  // CRLF survives for the same reason; a rewritten view comes out with LF.
  EXPECT_EQ(get("memory.md"), "- see ./src/b.py\r\n");
}

TEST_F(MigrationTest, EntriesLogLinesTheFixerCannotReadStayPut) {
  // Two file_state keys, one with and one without the leading "/", both become "./a.py". They
  // merge into one key at the first one's position with the later value, 2. Values that are not
  // strings, such as 7 and 5, pass through.
  put("memory.jsonl",
      "{\"id\": \"m1\", \"text\": \"ran " + root_ + "/x\", \"files\": [\"" + root_ + "/a.py\", 7], \"file_state\": {\"" +
          root_ + "/a.py\": 1, \"" + root_.substr(1) + "/a.py\": 2, \"./b\": 3}}\n"
          "\n"
          "not json " + root_ + "\n"
          "[1, 2]\n"
          "{\"id\": \"m2\", \"text\": \"\", \"subject\": 5, \"detail\": \"" + home_ + "/proj-old/b\"}\n");
  const Json stats = migrate_paths(mem_dir_);
  // Only m1 and m2 count; the dropped blank line is no change of its own.
  EXPECT_EQ(stats.dump(), R"({"memory.jsonl":2})");
  EXPECT_EQ(get("memory.jsonl"),
            "{\"id\": \"m1\", \"text\": \"ran ./x\", \"files\": [\"./a.py\", 7], \"file_state\": {\"./a.py\": 2, \"./b\": 3}}\n"
            "not json " + root_ + "\n"
            "[1, 2]\n"
            "{\"id\": \"m2\", \"text\": \"\", \"subject\": 5, \"detail\": \"~/proj-old/b\"}\n");
}

TEST_F(MigrationTest, GraphAndSessionsFields) {
  // An upper-case root is found only by case-insensitive matching, which "src" gets here and
  // "src_raw" does not.
  std::string upper_root = root_;
  for (char& c : upper_root) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  put("graph.jsonl", "{\"src\": \"" + upper_root + "/src\", \"src_raw\": \"" + upper_root + "/src\", \"dst\": \"" +
                         root_ + ".bak\", \"node\": \"" + root_ + "/n\", \"provenance\": {\"of\": \"" + root_ +
                         "/o\"}}\n");
  put("sessions.jsonl", "{\"session\": \"s\", \"path\": \"" + home_ + "/.claude/projects/x.jsonl\"}\n");
  const Json stats = migrate_paths(mem_dir_);
  EXPECT_EQ(stats.dump(), R"({"graph.jsonl":1,"sessions.jsonl":1})");
  // In "dst" the root is followed by ".", which is no boundary for the case-insensitive match, so
  // only the shorter home needle applies and gives "~/proj.bak".
  EXPECT_EQ(get("graph.jsonl"), "{\"src\": \"./src\", \"src_raw\": \"" + upper_root +
                                    "/src\", \"dst\": \"~/proj.bak\", \"node\": \"./n\", \"provenance\": {\"of\": \"./o\"}}\n");
  EXPECT_EQ(get("sessions.jsonl"), "{\"session\": \"s\", \"path\": \"~/.claude/projects/x.jsonl\"}\n");
}

TEST_F(MigrationTest, DerivedFilesAndTextsThenASecondRunChangesNothing) {
  put("memory.jsonl", "{\"id\": \"m1\", \"text\": \"see " + root_ + "/a.py\"}\n");
  put("memory.md", "- see " + root_ + "/a.py\r\n- done\n");
  put("core.md", "nothing to change\n");
  put("ledger-vec.jsonl", "{}\n");
  for (const char* f : {"embeddings.f32", "embeddings.ids", "embeddings.meta.json"}) put(f, "x");
  const ino_t before = inode("memory.md");

  const Json first = migrate_paths(mem_dir_);
  // core.md is missing from the counts because its text did not change.
  EXPECT_EQ(first.dump(),
            R"({"memory.jsonl":1,"memory.md":1,"ledger-vec.jsonl":-1,"embeddings.f32":-1,"embeddings.ids":-1,"embeddings.meta.json":-1})");
  EXPECT_EQ(get("memory.md"), "- see ./a.py\n- done\n");
  // Replaced through a temporary file, not written over in place.
  EXPECT_NE(inode("memory.md"), before);
  EXPECT_FALSE(has("memory.md.tmp"));
  EXPECT_FALSE(has("ledger-vec.jsonl"));
  EXPECT_FALSE(has("embeddings.ids"));
  EXPECT_EQ(get(".paths-migrated"),
            R"({"memory.jsonl": 1, "memory.md": 1, "ledger-vec.jsonl": -1, "embeddings.f32": -1, "embeddings.ids": -1, "embeddings.meta.json": -1})");

  // The embedding cache stays when the entries log did not change.
  for (const char* f : {"embeddings.f32", "embeddings.ids", "embeddings.meta.json"}) put(f, "x");
  // The vector file was removed by the first run and not put back, so no -1 appears for it.
  EXPECT_EQ(migrate_paths(mem_dir_).dump(), R"({"memory.jsonl":0})");
  EXPECT_TRUE(has("embeddings.f32"));
  // The marker describes the latest run only; the counts of the first are gone.
  EXPECT_EQ(get(".paths-migrated"), R"({"memory.jsonl": 0})");
}

TEST_F(MigrationTest, OutsideAProjectOnlyTheHomeApplies) {
  // This directory has no "/.tamberlow/" in its path, so no root can be derived and a project file
  // is written from the home as "~/proj/a.py".
  testing::TempDir other;
  base::make_dirs(other.file("mem"));
  other.write("mem/ledger.jsonl", "{\"tid\": \"a\", \"path\": \"" + root_ + "/a.py\"}\n");
  EXPECT_EQ(migrate_paths(other.file("mem")).dump(), R"({"ledger.jsonl":1})");
  EXPECT_EQ(base::read_file(other.file("mem/ledger.jsonl")), "{\"tid\": \"a\", \"path\": \"~/proj/a.py\"}\n");
}

TEST_F(MigrationTest, ParsedLedgersAreForgotten) {
  put("ledger.jsonl", "{\"tid\": \"a\"}\n");
  // Called only to fill the memo. The record holds no path, so the check below shows that
  // forgetting does not depend on a changed ledger.
  _parsed_ledger(mem_dir_ + "/ledger.jsonl");
  EXPECT_GE(_ledger_memo_size(), 1u);
  migrate_paths(mem_dir_);
  EXPECT_EQ(_ledger_memo_size(), 0u);
}

TEST_F(MigrationTest, FailuresAndMissingDirectory) {
  EXPECT_EQ(migrate_paths(dir_.file("nowhere")).dump(), "{}");
  EXPECT_FALSE(base::file_exists(dir_.file("nowhere")));

  // The byte 0xff cannot occur in UTF-8. It sits in the graph because that file is handled before
  // the entries log, whose untouched text then shows where the run stopped.
  put("graph.jsonl", "{\"node\": \"\xff\"}\n");
  put("memory.jsonl", "{\"text\": \"" + root_ + "\"}\n");
  EXPECT_THROW(migrate_paths(mem_dir_), MigrationError);
  // The migration stopped there: later files are as they were, no marker.
  EXPECT_EQ(get("memory.jsonl"), "{\"text\": \"" + root_ + "\"}\n");
  EXPECT_FALSE(has(".paths-migrated"));
}

// Lines appended to the graph and the entries log while migrations run (as
// their stores append: under the path's lock) all survive.
TEST_F(MigrationTest, AppendsDuringMigrationsAreKept) {
  constexpr int kLines = 400;
  const std::string graph = mem_dir_ + "/graph.jsonl", entries = mem_dir_ + "/memory.jsonl";
  std::atomic<bool> done{false};
  std::thread migrator([&] {
    while (!done.load()) migrate_paths(mem_dir_, root_);
  });
  for (int i = 0; i < kLines; ++i) {
    const std::string n = std::to_string(i);
    for (const auto& [path, rec] : {std::pair{graph, Json{{"node", root_ + "/g" + n}}},
                                   std::pair{entries, Json{{"id", "m" + n}, {"text", "see " + root_ + "/e" + n}}}}) {
      // Taken and released for each line, which leaves gaps between appends for a migration to run
      // in.
      base::PathLock hold(path);
      ASSERT_TRUE(base::append_locked(path, base::dump_spaced(rec, base::NonAscii::kKeep) + "\n"));
    }
  }
  done = true;
  // Joined before counting, so that no replacement is still under way when the files are read.
  migrator.join();
  for (const std::string& path : {graph, entries}) {
    const std::string text = base::read_file(path).value_or("");
    // Counts lines instead of comparing text, since a record appended after the last migration
    // still holds its absolute path. The exact number rules out both lost and doubled lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kLines) << path;
  }
}

}  // namespace
}  // namespace tamberlow::event_journal
