// Near duplicates that another clone's memories bring into a project,
// through the daemon: a pull that adds an entry dated before the last pass
// (alone, or with the other clone's marker files as git merges them), and
// a sync tool that writes the entries log in place, keeping its size and
// its times. The next pass merges each, forced (the "consolidate" request)
// or not (the daemon's own loop), and the passes after it merge nothing.
#include "engine/base/files.h"
#include "engine/base/process.h"
#include "engine/base/regex.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <list>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace store = entry_vault;

const std::string kFact = "Deploy with make release from the project root";
// The same words: a near duplicate by token overlap and by any embedder.
const std::string kSameFact = "deploy with make release, from the project root!";

// An entry dated `days` ago.
Json dated_entry(const std::string& text, double days) {
  Json e = store::new_entry(text, "semantic");
  e["created_at"] = e["valid_from"] = scoring::_iso_days_ago(scoring::_now_dt(), days);
  return e;
}

// An entry's line as the store writes it, without its line break.
std::string line_of(const Json& entry) {
  tamberlow::testing::TempDir scratch;
  EXPECT_TRUE(store::append_entry(scratch.file("memory.jsonl"), entry));
  const std::string line = base::read_file(scratch.file("memory.jsonl")).value_or("\n");
  return line.substr(0, line.size() - 1);
}

// One clone of a project, with its memory folder.
struct Clone {
  tamberlow::testing::TempDir root;

  std::string dir() const { return store::dir_for_ref(root.path(), "project"); }
  std::string jp() const { return store::jsonl_path(dir()); }
  std::string file(std::string_view name) const { return dir() + "/" + std::string(name); }
  std::string add(const std::string& text, double days) const {
    const Json e = dated_entry(text, days);
    EXPECT_TRUE(store::append_entry(jp(), e));
    return e["id"];
  }
  std::set<std::string> current() const {
    std::set<std::string> ids;
    for (const store::Record& r : store::current_entries(store::load_entries(jp()))) ids.insert((*r)["id"]);
    return ids;
  }
  bool retired(const std::string& id) const {
    for (const store::Record& r : store::load_entries(jp())) {
      if ((*r)["id"] == id && r->value("valid_to", "") != "") return true;
    }
    return false;
  }
};

// What a change brought: the near duplicate, the other entries it added,
// and the entry whose line it took.
struct Brought {
  std::string duplicate;
  std::set<std::string> added;
  std::string replaced;
};

// Passes over the memory folders of clones: the daemon's own loop, which
// skips a folder it finds as its last pass left it, or "consolidate"
// requests to a daemon whose loop never comes in a test's time.
class Passes {
 public:
  explicit Passes(bool forced) : forced_(forced), daemon_(forced ? real_daemon() : quick_daemon()) {
    EXPECT_TRUE(daemon_.wait_listening()) << daemon_.err();
  }

  DaemonChild& daemon() { return daemon_; }
  // A clone that lives as long as the daemon, which may pass it again.
  const Clone& clone() { return clones_.emplace_back(); }

  // The first pass, which compares every entry of the folder.
  void first(const Clone& c) {
    if (forced_) {
      EXPECT_EQ(consolidate(c).value("merged", -1), 0);
      return;
    }
    EXPECT_EQ(daemon_.call({{"op", "ping"}, {"root", c.root.path()}})["ok"], true);
    // The pass that ends first may have begun before the root was named;
    // the one after it began after.
    const std::size_t seen = passes().size();
    EXPECT_TRUE(tamberlow::testing::wait_until([&] { return passes().size() >= seen + 2; }, 120.0)) << daemon_.err();
  }

  // Before a change: the passes of the loop logged so far came before it.
  void mark() { seen_ = passes().size(); }

  // What the first pass to merge anything since the mark merged (0 when
  // none did within a generous time).
  long long next(const Clone& c) {
    if (forced_) return consolidate(c).value("merged", -1);
    long long merged = 0;
    tamberlow::testing::wait_until(
        [&] {
          const std::vector<long long> all = passes();
          for (; seen_ < all.size() && merged == 0; ++seen_) merged = all[seen_];
          return merged > 0;
        },
        60.0);
    return merged;
  }

  // What the passes after it merged: one forced pass, or the loop's next
  // two, which began after it ended.
  long long again(const Clone& c) {
    if (forced_) return consolidate(c).value("merged", -1);
    EXPECT_TRUE(tamberlow::testing::wait_until([&] { return passes().size() >= seen_ + 2; }, 120.0))
        << daemon_.err();
    const std::vector<long long> all = passes();
    long long merged = 0;
    for (std::size_t i = seen_; i < all.size(); ++i) merged += all[i];
    return merged;
  }

  Json consolidate(const Clone& c) {
    const Json reply = daemon_.call({{"op", "consolidate"}, {"root", c.root.path()}, {"ws", "w1"}});
    EXPECT_EQ(reply["ok"], true) << reply.dump() << daemon_.err();
    return reply.value("stats", Json::object());
  }

 private:
  // What each pass of the loop merged, as its log line says.
  std::vector<long long> passes() {
    static const base::Regex line(R"(consolidated \{'scopes': \d+, 'merged': (\d+),)");
    std::vector<long long> merged;
    const std::string err = daemon_.err();
    for (const base::Match& m : line.find_all(err)) merged.push_back(std::stoll(m.str(1)));
    return merged;
  }

  bool forced_;
  DaemonChild daemon_;
  std::list<Clone> clones_;
  std::size_t seen_ = 0;
};

// Changes the folder's files as a pull or a sync tool does: under the
// folder's write lock, as the store's writers take it, so that no pass
// reads a file half written.
void as_a_tool(const Clone& c, const std::function<void()>& change) {
  const store::DirWriteLock hold(c.dir());
  change();
}

Brought pulled(Passes&, const Clone& a) {
  Brought b;
  const Json other = dated_entry(kSameFact, 3);
  b.duplicate = other["id"];
  as_a_tool(a, [&] {
    ASSERT_TRUE(base::atomic_write(a.jp(), *base::read_file(a.jp()) + line_of(other) + "\n"));
  });
  return b;
}

Brought pulled_with_markers(Passes& p, const Clone& a) {
  // The other clone, whose pass compared its own entries only.
  const Clone& other = p.clone();
  Brought b;
  b.duplicate = other.add(kSameFact, 3);
  for (unsigned seed = 100; seed < 103; ++seed) b.added.insert(other.add(random_fact(seed), 3));
  EXPECT_EQ(p.consolidate(other).value("merged", -1), 0);
  tamberlow::testing::TempDir scratch;
  const std::string base_version = scratch.write("base", "");
  const base::RunResult merged =
      base::run_capture({"git", "merge-file", "-p", "--union", a.file(".merge-compared"), base_version,
                         other.file(".merge-compared")},
                        std::chrono::seconds(60));
  EXPECT_TRUE(merged.started && !merged.timed_out) << merged.err;
  EXPECT_NE(merged.out.find("compared"), std::string::npos) << merged.out;
  as_a_tool(a, [&] {
    ASSERT_TRUE(base::atomic_write(a.jp(), *base::read_file(a.jp()) + *base::read_file(other.jp())));
    ASSERT_TRUE(base::atomic_write(a.file(".merge-compared"), merged.out));
    ASSERT_TRUE(base::atomic_write(a.file(".merged-at"), *base::read_file(other.file(".merged-at"))));
  });
  return b;
}

// The line of an entry in the middle of the log gives way to the
// duplicate's line of the same length, written into the file itself, and
// the log's times are put back: its file, size and modification time are
// those the last pass left.
Brought synced_in_place(Passes&, const Clone& a, const std::string& middle) {
  Brought b;
  b.replaced = middle;
  as_a_tool(a, [&] {
    struct stat was {};
    ASSERT_EQ(::stat(a.jp().c_str(), &was), 0);
    const std::string log = *base::read_file(a.jp());
    const std::size_t at = log.find("\"" + middle + "\"");
    ASSERT_NE(at, std::string::npos);
    const std::size_t start = log.rfind('\n', at) + 1;
    const std::size_t length = log.find('\n', at) - start;
    ASSERT_GT(start, 4096u) << "past the first bytes of the log";
    ASSERT_GT(log.size() - start - length, 4096u) << "before its last bytes";
    Json other = dated_entry(kSameFact, 2);
    b.duplicate = other["id"];
    const std::size_t short_by = length - line_of(other).size();
    ASSERT_GE(short_by, 2u);
    other["tags"] = Json::array({std::string(short_by - 2, 'x')});  // `["x…"]` for `[]`
    const std::string line = line_of(other);
    ASSERT_EQ(line.size(), length);
    const int fd = ::open(a.jp().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, line.data(), line.size(), static_cast<off_t>(start)), static_cast<ssize_t>(line.size()));
    ::close(fd);
    const struct timespec times[2] = {was.st_atim, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, a.jp().c_str(), times, 0), 0);
    struct stat now {};
    ASSERT_EQ(::stat(a.jp().c_str(), &now), 0);
    ASSERT_EQ(std::tie(now.st_dev, now.st_ino, now.st_size), std::tie(was.st_dev, was.st_ino, was.st_size));
    ASSERT_EQ(base::nanoseconds_of(now.st_mtim), base::nanoseconds_of(was.st_mtim));
  });
  return b;
}

TEST(NearDuplicateMerge, TheNextPassMergesWhatNoPassComparedWhateverItsDateAndTheLogsTimes) {
  struct Change {
    const char* name;
    std::function<Brought(Passes&, const Clone&, const std::string& middle)> bring;
  };
  const std::vector<Change> changes = {
      {"pulled, dated before the last pass", [](Passes& p, const Clone& a, auto&) { return pulled(p, a); }},
      {"pulled with the marker files git merged",
       [](Passes& p, const Clone& a, auto&) { return pulled_with_markers(p, a); }},
      {"synced in place, size and times kept", synced_in_place},
  };
  for (const bool forced : {false, true}) {
    Passes passes(forced);
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(change.name) + (forced ? ", forced" : ", by the loop"));
      const Clone& a = passes.clone();
      const std::string fact = a.add(kFact, 1);
      // Enough entries that the middle one lies past the first and before
      // the last few KiB of the log.
      std::vector<std::string> others;
      for (unsigned seed = 0; seed < 40; ++seed) others.push_back(a.add(random_fact(seed), 1));
      passes.first(a);
      const std::set<std::string> before = a.current();
      ASSERT_EQ(before.size(), 41u);

      passes.mark();
      const Brought b = change.bring(passes, a, others[20]);
      EXPECT_EQ(passes.next(a), 1);
      std::set<std::string> want = before;
      want.insert(b.added.begin(), b.added.end());
      want.erase(b.replaced);
      EXPECT_EQ(a.current(), want);
      EXPECT_TRUE(want.contains(fact)) << "the later of the two stays";
      EXPECT_TRUE(a.retired(b.duplicate));

      EXPECT_EQ(passes.again(a), 0) << "nothing compared before is merged again";
      EXPECT_EQ(a.current(), want);
    }
    const std::string err = passes.daemon().err();
    EXPECT_NE(err.find(".merge-compared is not the list of compared entries the merge step wrote (two clones' "
                       "lists that git merged, or damage): the merge step compares every entry again"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
