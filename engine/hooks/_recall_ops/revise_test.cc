// Revise over real logs: the refusals and their order, the standing the new
// version keeps, the log it leaves, anchoring in a real git repository, a
// failed first append, and two revisions of one entry at once.
#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/_recall_ops/fake_engine.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_llm_instructions/llm_instructions.h"
#include "engine/testing/fault_injection.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace tamberlow::recall_ops::testing {
namespace {

// Tests compare the whole reply with this object, so a refusal carrying an extra key, such as an
// id, would fail them too.
Json refusal(std::string_view message) { return {{"error", std::string(message)}}; }

// The current version of `id` as the log reads now; null when none.
Json current(const FakeEngine& engine, const std::string& id) {
  for (const entry_vault::Record& r : entry_vault::current_entries(entry_vault::load_entries(engine.log_path()))) {
    // The record is copied out as a value, so the result stays usable after the loaded list is
    // gone.
    if ((*r)["id"] == id) return *r;
  }
  // nullptr becomes a JSON null, which callers tell from an entry with is_null() or is_object().
  return nullptr;
}

// Tests take this count before and after a call and compare the two, so the lines that add()
// itself wrote do not matter.
std::size_t log_lines(const FakeEngine& engine) {
  return tamberlow::testing::read_json_lines(engine.log_path()).size();
}

// The new entry a successful revise wrote.
Json revised(FakeEngine& engine, const std::string& id, const Json& text, const ReviseOptions& opts = {},
             const Json& ws = "w1") {
  // The default workspace "w1" matters to the provenance checks: it is the channel expected when
  // the old entry has none.
  const Json reply = revise(engine, ws, engine.root(), id, text, opts);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns Json.
  EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
  EXPECT_EQ(reply.value("superseded", ""), id);
  return current(engine, reply.value("id", ""));
}

// A FakeEngine whose directory look-up never finds the entry.
class NoDirEngine : public FakeEngine {
 public:
  // The entry is still in the log and current, so a revise through this engine passes the id and
  // text checks and stops only at the directory.
  std::optional<std::string> _find_dir(const std::string&, const Json&, const std::string&) override {
    return std::nullopt;
  }
};

TEST(Revise, RefusalsComeInOrderAndWriteNothing) {
  FakeEngine engine;
  const std::string old = engine.add("Use pnpm 8");
  const std::string newer = engine.add("Use pnpm 9", {{"supersedes", old}});
  // Taken after both adds, so any growth found at the end comes from a refused revise.
  const std::size_t before = log_lines(engine);

  // Both the id and the text are bad here; the reply names the id, which shows that the id is
  // checked first.
  EXPECT_EQ(revise(engine, "w", engine.root(), "nope", "   "), refusal(REVISE_UNKNOWN_ID));
  EXPECT_EQ(revise(engine, "w", engine.root(), "", "text"), refusal(REVISE_UNKNOWN_ID));
  // `old` is in the log but superseded by `newer`, so it is refused as not current rather than as
  // unknown.
  EXPECT_EQ(revise(engine, "w", engine.root(), old, "Use pnpm 10"), refusal(REVISE_NOT_CURRENT));
  EXPECT_EQ(revise(engine, "w", engine.root(), old, 5), refusal(REVISE_NOT_CURRENT));  // the text is not looked at
  // Eight characters of the id are enough to find the entry: the refusal is about the text, not
  // about an unknown id.
  EXPECT_EQ(revise(engine, "w", engine.root(), newer.substr(0, 8), " \t "), refusal(REVISE_EMPTY_TEXT));
  EXPECT_EQ(revise(engine, "w", engine.root(), newer, nullptr), refusal(REVISE_EMPTY_TEXT));
  // A number as text is a caller's error and throws, unlike null or blank text, which gets a
  // refusal. The same 5 passed unnoticed above because the currency check came first.
  EXPECT_THROW(revise(engine, "w", engine.root(), newer, 5), std::invalid_argument);
  NoDirEngine lost;
  const std::string there = lost.add("A fact");
  EXPECT_EQ(revise(lost, "w", lost.root(), there, "Another"), refusal(REVISE_NO_DIR));
  EXPECT_EQ(log_lines(engine), before);
  // A refusal changes nothing in the log, so the match cache must not be dropped either.
  EXPECT_EQ(engine.calls["_matcache_drop"], 0);
}

TEST(Revise, TheReasonJoinsTheTextWithoutItsTrailingStops) {
  struct Case {
    const char* text;
    // Json rather than a string, so that a null reason and an empty one can both be tried.
    Json why;
    const char* want;
  };
  // Stops and blanks are cut from the text only when a reason follows: "x ..." with "r" loses the
  // dots and the space before them, while with a null or empty reason it keeps its dots. The
  // reason is trimmed at both ends and loses its final stops as well.
  const Case cases[] = {
      {"Use pnpm 9. ", "v8 lockfile rejected.", "Use pnpm 9 \u2014 because v8 lockfile rejected"},
      {"x ...", "r", "x \u2014 because r"},
      {"x ...", nullptr, "x ..."},
      {"x ...", "", "x ..."},
      {"  y.\t", "  the docs say so..  ", "y \u2014 because the docs say so"},
  };
  for (const Case& c : cases) {
    FakeEngine engine;
    const Json e = revised(engine, engine.add("old"), c.text, {.why = c.why});
    EXPECT_EQ(e["text"], c.want) << c.text;
  }
}

TEST(Revise, TheNewVersionKeepsTheOldStanding) {
  FakeEngine engine;
  // Salience: raised to 0.6, kept above it, 0.6 when absent.
  for (const auto& [given, want] : std::vector<std::pair<Json, double>>{{0.3, 0.6}, {0.9, 0.9}, {nullptr, 0.6}}) {
    const Json e = revised(engine, engine.add("s", {{"salience", given}}), "t");
    EXPECT_DOUBLE_EQ(e["salience"].get<double>(), want) << given.dump();
  }

  // Filled with fields that must carry over, along with two that must not: helpful_count and the
  // provenance session.
  const std::string full = engine.add("Deploy with make", {{"type", "procedural"},
                                                           {"tags", {"deploy", "ops"}},
                                                           {"polarity", "avoid"},
                                                           {"subject", "deploy-tool"},
                                                           {"detail", "  run it from the root  "},
                                                           {"command", "make deploy"},
                                                           {"helpful_count", 4},
                                                           {"provenance", {{"channel", "c0"}, {"session", "s"}}}});
  // No options are given, so the detail and command checked below can come only from the old
  // entry.
  Json e = revised(engine, full, "Deploy with just");
  EXPECT_EQ(e["type"], "procedural");
  EXPECT_EQ(e["tags"], Json({"deploy", "ops"}));
  EXPECT_EQ(e["polarity"], "avoid");
  EXPECT_EQ(e["subject"], "deploy-tool");
  EXPECT_EQ(e["detail"], "run it from the root");
  EXPECT_EQ(e["command"], "make deploy");
  EXPECT_EQ(e["supersedes"], full);
  // The field is written as an explicit false, although the old entry was added without it.
  EXPECT_EQ(e["pinned"], false);
  EXPECT_FALSE(e.contains("helpful_count"));
  // Compared as a whole object, which also proves that the old session "s" is gone. The old
  // channel "c0" wins over the workspace "w1" that revised() passes.
  EXPECT_EQ(e["provenance"], Json({{"source", "agent-tool"},
                                   {"domain", llm_instructions::_capture_domain()},
                                   {"channel", "c0"}}));

  // Given detail and command replace the old ones ("" drops), cut to 240 and 200.
  const std::string with_detail = engine.add("d", {{"detail", "old detail"}, {"command", "old cmd"},
                                                   {"polarity", "prefer"}, {"type", nullptr}});
  // The empty detail removes the old one, and the 250-character command is cut to 200. The last
  // argument is an empty workspace, needed for the channel check below.
  e = revised(engine, with_detail, "d2", {.detail = "", .command = std::string(250, 'c')}, "");
  EXPECT_FALSE(e.contains("detail"));
  EXPECT_EQ(e["command"], std::string(200, 'c'));
  // "prefer" is not carried over, whereas "avoid" was kept above.
  EXPECT_FALSE(e.contains("polarity"));
  // The old type was null, so the new version falls back to "semantic".
  EXPECT_EQ(e["type"], "semantic");
  // No old channel and an empty workspace: no channel at all.
  EXPECT_EQ(e["provenance"], Json({{"source", "agent-tool"}, {"domain", llm_instructions::_capture_domain()}}));
  e = revised(engine, engine.add("x"), "x2", {.detail = std::string(300, 'd')});
  EXPECT_EQ(e["detail"], std::string(240, 'd'));
  // The old entry has no channel, so the workspace supplies it.
  EXPECT_EQ(e["provenance"]["channel"], "w1");
  EXPECT_GT(engine.calls["_matcache_drop"], 0);
}

TEST(Revise, TheLogGetsTheNewVersionThenTheRetirementThenThePin) {
  FakeEngine engine;
  const std::string pinned = engine.add("Always lint", {{"pinned", true}});
  const std::size_t before = log_lines(engine);
  const Json reply = revise(engine, "w", engine.root(), pinned, "Always lint and test");
  const std::string now = reply["id"].get<std::string>();

  const std::vector<Json> lines = tamberlow::testing::read_json_lines(engine.log_path());
  // ASSERT, because the lines up to before + 2 are indexed next and a shorter log would be read
  // out of bounds.
  ASSERT_EQ(lines.size(), before + 3);
  // The new version must come first: if writing stops after it, the log holds both versions
  // instead of a retired entry with no replacement.
  EXPECT_EQ(lines[before].value("id", ""), now);
  EXPECT_EQ(lines[before].value("pinned", false), true);
  EXPECT_EQ(lines[before + 1].value("invalidate", ""), pinned);
  EXPECT_EQ(lines[before + 1].value("by", ""), "revise:" + now);
  EXPECT_EQ(lines[before + 2].value("pin", ""), now);
  EXPECT_EQ(lines[before + 2].value("value", false), true);
  EXPECT_TRUE(current(engine, pinned).is_null());

  // An unpinned entry: no pin record.
  const std::string plain = engine.add("Plain");
  const std::size_t mid = log_lines(engine);
  revise(engine, "w", engine.root(), plain, "Plainer");
  // Two lines: the new version and the retirement.
  EXPECT_EQ(log_lines(engine), mid + 2);
}

TEST(Revise, TheNewVersionIsAnchoredToTheFilesItsTextsName) {
  tamberlow::testing::GitRepo repo;
  repo.write("src/util.py", "def parse():\n    pass\n");
  const std::string head = repo.commit("first");
  FakeEngine engine(repo.root());
  // The new text names no path; the command given with it does.
  const Json e = revised(engine, engine.add("parse lives in src/util.py"), "parse() moved",
                         {.command = "python src/util.py --check"});
  EXPECT_EQ(e["files"], Json({"src/util.py"}));
  EXPECT_TRUE(e["file_state"].contains("src/util.py")) << e.dump();
  // Checked as a prefix of the full hash, so a shortened commit id passes as well.
  EXPECT_TRUE(head.starts_with(e["provenance"]["commit"].get<std::string>())) << e.dump();
}

TEST(Revise, AFailedFirstAppendLeavesTheOldEntryCurrent) {
  FakeEngine engine;
  const std::string id = engine.add("Keep me");
  const std::size_t before = log_lines(engine);
  // In a child whose files may grow by a side record but not by an entry
  // version: the entry's append fails, part written at most.
  const long long size = static_cast<long long>(*base::file_size(engine.log_path()));
  // The file size limit and the signal setting apply to a whole process, so they are confined to a
  // child and cannot disturb the other tests.
  const auto end = tamberlow::testing::run_child([&] {
    // By default SIGXFSZ kills a process that writes past its limit. Ignored, it lets the write
    // fail with an error that revise can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit is on the total size of a file, hence the current size plus 200 bytes of room. An
    // unprivileged process whose hard limit is already lower cannot raise it to infinity, and
    // setrlimit then fails.
    const rlimit room{static_cast<rlim_t>(size + 200), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &room) != 0) throw std::runtime_error("no file size limit");
    try {
      revise(engine, "w", engine.root(), id, "Replace me");
    } catch (const std::system_error&) {
      return;  // the failure the caller sees
    }
    // Reached whenever revise returns normally, even with a refusal.
    throw std::runtime_error("revise wrote past the limit");
  });
  EXPECT_EQ(end, tamberlow::testing::ChildEnd::kExited);
  EXPECT_EQ(log_lines(engine), before);  // a torn line is no record
  const Json still = current(engine, id);
  // ASSERT, since reading a key from a const null Json throws.
  ASSERT_TRUE(still.is_object()) << "the old entry was retired";
  EXPECT_EQ(still["text"], "Keep me");
}

TEST(Revise, OfTwoRevisionsOfOneEntryAtOnceOnlyOneSucceeds) {
  FakeEngine engine;
  // Repeated because the interleaving of the threads differs from run to run.
  for (int round = 0; round < 10; ++round) {
    const std::string id = engine.add("Round " + std::to_string(round));
    std::atomic<int> ready{0};
    Json replies[2];
    std::thread threads[2];
    // Each thread has an engine of its own over the same log.
    FakeEngine mine[2] = {FakeEngine(engine.root()), FakeEngine(engine.root())};
    for (int t = 0; t < 2; ++t) {
      threads[t] = std::thread([&, t] {
        // Each thread reports in and spins until both have, so that the two revise calls start as
        // close together as possible.
        ++ready;
        while (ready.load() < 2) {
        }
        // Each thread writes only its own slot, and the slots are read after the joins, so they
        // need no lock.
        replies[t] = revise(mine[t], "w", engine.root(), id, "Revised by " + std::to_string(t));
      });
    }
    for (std::thread& t : threads) t.join();
    // contains() gives a bool, so the sum is the number of winners, 0 to 2.
    const int ok = replies[0].contains("ok") + replies[1].contains("ok");
    ASSERT_EQ(ok, 1) << replies[0].dump() << " " << replies[1].dump();
    const Json& other = replies[0].contains("ok") ? replies[1] : replies[0];
    EXPECT_EQ(other, refusal(REVISE_NOT_CURRENT));
    // The log is checked as well as the replies: a loser that was refused but had already appended
    // its version would show up as a second successor.
    int successors = 0;
    for (const entry_vault::Record& r : entry_vault::current_entries(entry_vault::load_entries(engine.log_path()))) {
      // The null default makes an entry without `supersedes` compare unequal to the id.
      successors += (*r).value("supersedes", Json()) == id;
    }
    EXPECT_EQ(successors, 1);
  }
}

}  // namespace
}  // namespace tamberlow::recall_ops::testing
