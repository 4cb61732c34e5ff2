#include "engine/hooks/_event_journal/parsed_ledger.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/ingest.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_event_journal/query.h"
#include "engine/testing/testing.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace tamberlow::event_journal {
namespace {

using base::Json;

Json event(const std::string& tid, const std::string& at, const Json& extra = Json::object()) {
  Json e = {{"ev", "command"}, {"at", at}, {"tool", "Bash"}, {"ok", nullptr}, {"tid", tid}};
  for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
  return e;
}

Json edit(const std::string& tid, const std::string& at, const std::string& path, const std::string& old_text,
          const std::string& new_text) {
  return {{"ev", "file_edit"}, {"at", at}, {"tool", "Edit"}, {"ok", true}, {"tid", tid},
          {"path", path},      {"old", old_text}, {"new", new_text}};
}

// `e` with the outcome `ok` (null: not known yet).
Json with_ok(Json e, const Json& ok) {
  e["ok"] = ok;
  return e;
}

std::vector<long long> steps(const EventList& events) {
  std::vector<long long> out;
  for (const LedgerRecord* e : events) out.push_back(e->at("step").get<long long>());
  return out;
}

class ParsedLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override { _clear_ledger_memo(); }
  void TearDown() override { _clear_ledger_memo(); }

  void write(const std::string& text) { dir_.write("ledger.jsonl", text); }
  void append(const std::string& text) {
    const int fd = ::open(lpath_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  ParsedLedger parse() { return _parsed_ledger(lpath_); }

  testing::TempDir dir_;
  std::string lpath_ = dir_.file("ledger.jsonl");
};

TEST_F(ParsedLedgerTest, MissingLedgerIsEmptyAndNotRemembered) {
  ParsedLedger p = parse();
  EXPECT_TRUE(p.all->empty());
  EXPECT_TRUE(p.durable->empty());
  EXPECT_EQ(p.coverage.to_json().dump(), R"({"n":0})");
  EXPECT_EQ(_ledger_memo_size(), 0u);

  write(line(event("a", "2025-01-01T10:00:00")));
  EXPECT_EQ(tids(*parse().all), std::vector<std::string>{"a"});
}

// Only a missing ledger holds no events. One that is there and cannot be
// read is said, naming it, by every reader (the views' query, the
// appenders' look-up, an append), never read as empty.
TEST_F(ParsedLedgerTest, ALedgerThatCannotBeReadIsSaidNeverReadAsEmpty) {
  const std::string move_away = lpath_ + " is not a regular file; move it away to use this project's memory again";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string what;
  };
  std::vector<Case> cases = {
      {"a folder in its place", [&] { ASSERT_EQ(::mkdir(lpath_.c_str(), 0700), 0); }, move_away},
      {"a FIFO in its place", [&] { ASSERT_EQ(::mkfifo(lpath_.c_str(), 0600), 0); }, move_away},
  };
  if (::geteuid() != 0) {  // root reads whatever the mode
    // This ledger lies in no project's state folder: its words say "this
    // memory" where a project's say "this project's memory".
    cases.push_back({"the user's own at mode 000",
                     [&] {
                       write(line(event("a", "2025-01-01T10:00:00")));
                       ASSERT_EQ(::chmod(lpath_.c_str(), 0), 0);
                     },
                     lpath_ + " cannot be read: its mode is 000, which does not let its owner read and write it; run "
                              "`chmod u+rw " + lpath_ + "` to use this memory again"});
  }
  const std::string mem_dir = dir_.path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _clear_ledger_memo();
    c.make();
    auto said = [&](const std::function<void()>& read) {
      try {
        read();
        ADD_FAILURE() << "read as a ledger";
      } catch (const LedgerAccessError& e) {
        EXPECT_EQ(e.what(), c.what);
      }
    };
    said([&] { parse(); });
    said([&] { query(mem_dir, {}); });
    said([&] { _call_records(lpath_, {"a"}); });
    // The calls of a transcript are not taken as recorded.
    try {
      record_events(mem_dir, test_lines::call("toolu_1", "Bash", {{"command", "make"}}) + test_lines::result("toolu_1"));
      ADD_FAILURE() << "recorded";
    } catch (const LedgerAccessError& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with(lpath_ + " ")) << e.what();
    }
    EXPECT_EQ(_ledger_memo_size(), 0u);
    std::filesystem::remove_all(lpath_);
    EXPECT_TRUE(parse().all->empty());  // gone: no events
  }
}

// A ledger whose mode or owner changed since it was read is not served from
// the memo to a reader it no longer lets in.
TEST_F(ParsedLedgerTest, ALedgerMadeUnreadableAfterItWasReadIsSaid) {
  write(line(event("a", "2025-01-01T10:00:00")));
  ASSERT_EQ(::chmod(lpath_.c_str(), 0644), 0);
  struct stat st {};
  ASSERT_EQ(::stat(lpath_.c_str(), &st), 0);
  // Root reads every file: the reader that the new mode keeps out is
  // another user, on a thread of its own (a raw setresuid changes the
  // calling thread alone).
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }
  auto read_as_reader = [&] {
    std::optional<std::string> error;
    std::thread([&] {
      if (root && ::syscall(SYS_setresuid, -1, 65534, -1) != 0) {
        error = "cannot become another user";
        return;
      }
      try {
        EXPECT_EQ(tids(*parse().all), std::vector<std::string>{"a"});
      } catch (const LedgerAccessError& e) {
        error = e.what();
      }
    }).join();
    return error;
  };
  if (const std::optional<std::string> first = read_as_reader(); first) {
    if (root) {
      GTEST_SKIP() << "user 65534 cannot read " << lpath_ << " (" << *first
                   << "): set TMPDIR to a folder every user may enter";
    }
    FAIL() << *first;
  }
  ASSERT_EQ(::chmod(lpath_.c_str(), root ? 0600 : 0), 0);
  const struct timespec same[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, lpath_.c_str(), same, 0), 0);
  const std::optional<std::string> said = read_as_reader();
  ASSERT_TRUE(said.has_value());
  EXPECT_TRUE(said->starts_with(lpath_ + " cannot be read: ")) << *said;
}

TEST_F(ParsedLedgerTest, EmptyOrDamagedLedgerHasNoEventsButIsRemembered) {
  for (const std::string& text : {std::string(), std::string("{broken\n[1, 2]\n\"x\"\n{\"tid\": \"\"}\n\n")}) {
    _clear_ledger_memo();
    write(text);
    ParsedLedger p = parse();
    EXPECT_TRUE(p.all->empty());
    EXPECT_EQ(p.coverage.to_json().dump(), R"({"n":0,"observed_from":null,"observed_to":null})");
    EXPECT_EQ(_ledger_memo_size(), 1u);
  }
}

TEST_F(ParsedLedgerTest, LatestLineOfATidWinsAtItsFirstPlace) {
  Json later = event("a", "2025-01-01T10:00:00");
  later["ok"] = true;
  write(line(event("a", "2025-01-01T10:00:00")) + line(event("b", "2025-01-01T10:00:00")) + line(later) +
        line(event("", "2025-01-01T09:00:00")) + line(Json{{"tid", nullptr}}) + line(Json{{"tid", 0}}) +
        line(Json{{"tid", false}}) + line(Json{{"ev", "command"}}));
  ParsedLedger p = parse();
  EXPECT_EQ(tids(*p.all), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.all->front()->at("ok"), true);
  EXPECT_EQ(p.coverage.n, 2);
}

TEST_F(ParsedLedgerTest, StepsFollowTimeAndKeepStoredOnes) {
  Json stored = event("s", "2025-01-01T12:00:00");
  stored["step"] = 7;
  write(line(event("ten", "2025-01-01T10:00:00")) + line(event("nine", "2025-01-01T09:00:00")) +
        line(event("eleven", "2025-01-01T11:00:00")) + line(stored) + line(event("tie1", "2025-01-01T11:00:00")) +
        line(Json{{"ev", "command"}, {"tid", "no_at"}}) + line(event("null_at", "")));
  ParsedLedger p = parse();
  EXPECT_EQ(tids(*p.all), (std::vector<std::string>{"no_at", "null_at", "nine", "ten", "eleven", "tie1", "s"}));
  EXPECT_EQ(steps(*p.all), (std::vector<long long>{0, 1, 2, 3, 4, 5, 7}));
  EXPECT_EQ(p.coverage.to_json().dump(),
            R"({"n":7,"observed_from":"2025-01-01T09:00:00","observed_to":"2025-01-01T12:00:00"})");
  // A step is added as the record's last member.
  EXPECT_EQ(line(*p.all->at(2)),
            "{\"ev\": \"command\", \"at\": \"2025-01-01T09:00:00\", \"tool\": \"Bash\", \"ok\": null, \"tid\": "
            "\"nine\", \"step\": 2}\n");
}

// Live capture records a late call; a backfill then brings an earlier one.
// Each call has a step of its own, the same as a parse of the whole file
// gives, and the lists handed out before stay as they were.
TEST_F(ParsedLedgerTest, AnOlderCallAppendedLaterTakesItsPlace) {
  write(line(event("late", "2025-06-01T10:00:00")) + line(event("later", "2025-06-01T10:05:00")));
  ParsedLedger before = parse();
  append(line(event("early", "2025-06-01T09:00:00")));
  ParsedLedger after = parse();
  EXPECT_EQ(tids(*after.all), (std::vector<std::string>{"early", "late", "later"}));
  EXPECT_EQ(steps(*after.all), (std::vector<long long>{0, 1, 2}));
  EXPECT_EQ(steps(*before.all), (std::vector<long long>{0, 1}));
  EXPECT_EQ(before.all->at(0)->at("tid"), "late");

  Json done = event("late", "2025-06-01T10:00:00");
  done["ok"] = true;
  append(line(done) + line(event("earliest", "2025-06-01T08:00:00")));
  EXPECT_EQ(steps(*parse().all), (std::vector<long long>{0, 1, 2, 3}));
  _clear_ledger_memo();
  EXPECT_EQ(tids(*parse().all), (std::vector<std::string>{"earliest", "early", "late", "later"}));
  EXPECT_EQ(steps(*parse().all), (std::vector<long long>{0, 1, 2, 3}));
}

TEST_F(ParsedLedgerTest, UnchangedLedgerIsAMemoHit) {
  write(line(event("a", "2025-01-01T10:00:00")));
  ParsedLedger first = parse();
  ParsedLedger second = parse();
  EXPECT_EQ(first.all.get(), second.all.get());
}

TEST_F(ParsedLedgerTest, AppendOnTheSameFileReadsOnlyTheNewBytes) {
  const std::string l1 = line(event("a", "2025-01-01T10:00:00", {{"cmd", "make one"}}));
  write(l1 + line(event("b", "2025-01-01T10:01:00")));
  ParsedLedger before = parse();
  append(line(event("c", "2025-01-01T10:02:00")) + line(event("d", "2025-01-01T10:03:00")));

  // The records read before are the very same objects: they were not
  // parsed again. (A change to the bytes read before is noticed and parsed
  // whole: see ReplacedOrRewrittenLedgerIsParsedWhole.)
  ParsedLedger after = parse();
  EXPECT_EQ(tids(*after.all), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(steps(*after.all), (std::vector<long long>{0, 1, 2, 3}));
  EXPECT_EQ(after.all->at(0), before.all->at(0));
  EXPECT_EQ(after.all->at(1), before.all->at(1));
  EXPECT_EQ(after.all->at(0)->at("cmd"), "make one");
  EXPECT_EQ(after.coverage.observed_to, "2025-01-01T10:03:00");
}

TEST_F(ParsedLedgerTest, LineBeingWrittenIsPickedUpOnceComplete) {
  const std::string second = line(event("b", "2025-01-01T10:01:00"));
  write(line(event("a", "2025-01-01T10:00:00")) + second.substr(0, 20));
  EXPECT_EQ(tids(*parse().all), std::vector<std::string>{"a"});

  append(second.substr(20));
  ParsedLedger p = parse();
  EXPECT_EQ(tids(*p.all), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(steps(*p.all), (std::vector<long long>{0, 1}));
}

TEST_F(ParsedLedgerTest, OutcomeLineForAKnownTidReplacesItInPlace) {
  write(line(event("a", "2025-01-01T10:00:00")) + line(event("b", "2025-01-01T10:01:00")));
  parse();
  Json done = event("a", "2025-01-01T10:00:00");
  done["ok"] = false;
  append(line(done));
  ParsedLedger p = parse();
  EXPECT_EQ(tids(*p.all), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.all->at(0)->at("ok"), false);
  EXPECT_EQ(steps(*p.all), (std::vector<long long>{0, 1}));
}

TEST_F(ParsedLedgerTest, ReplacedOrRewrittenLedgerIsParsedWhole) {
  const std::string a = line(event("a", "2025-01-01T10:00:00", {{"cmd", "make one"}}));
  write(a);
  parse();

  // Replaced by rename: another file, parsed whole.
  std::string b = a;
  b.replace(b.find("one"), 3, "two");
  dir_.write("next", b);
  ASSERT_EQ(::rename(dir_.file("next").c_str(), lpath_.c_str()), 0);
  EXPECT_EQ(parse().all->at(0)->at("cmd"), "make two");

  // Rewritten in place to the same size: a new modification time means a
  // whole parse; the same one is taken for the same content.
  struct stat st {};
  ASSERT_EQ(::stat(lpath_.c_str(), &st), 0);
  std::string c = a;
  c.replace(c.find("one"), 3, "six");
  write(c);
  const struct timespec same[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, lpath_.c_str(), same, 0), 0);
  EXPECT_EQ(parse().all->at(0)->at("cmd"), "make two");

  struct timespec later[2] = {st.st_atim, st.st_mtim};
  later[1].tv_sec += 5;
  ASSERT_EQ(::utimensat(AT_FDCWD, lpath_.c_str(), later, 0), 0);
  EXPECT_EQ(parse().all->at(0)->at("cmd"), "make six");

  // Rewritten in place and longer, as a compaction's new file can be when
  // it gets the old one's inode back: parsed whole, not read on from the
  // old end.
  std::string d = a;
  d.replace(d.find("one"), 3, "ten");
  write(d + line(event("b", "2025-01-01T10:01:00", {{"cmd", "make more"}})));
  const ParsedLedger now = parse();
  ASSERT_EQ(now.all->size(), 2u);
  EXPECT_EQ(now.all->at(0)->at("cmd"), "make ten");
}

// The memo is bounded by the bytes of the parses it holds, not by their
// number: many small ledgers all stay; over the bound the least recently
// read go first, a ledger that changed is counted at its new size, and the
// ledger just read always stays, however large.
TEST_F(ParsedLedgerTest, MemoIsBoundedByBytesAndForgetsTheLeastRecentlyReadFirst) {
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i) paths.push_back(dir_.write(fmt::format("d{}/ledger.jsonl", i), line(event("a", "x"))));
  for (const std::string& p : paths) _parsed_ledger(p);
  EXPECT_EQ(_ledger_memo_size(), 20u);
  const std::size_t one = _ledger_memo_bytes() / 20;
  ASSERT_GT(one, 0u);

  _clear_ledger_memo();
  const std::size_t saved = _set_ledger_memo_budget(one * 7 / 2);  // room for three
  auto owner = [&](int i) { return _parsed_ledger(paths[static_cast<std::size_t>(i)]).owner; };
  const auto o0 = owner(0), o1 = owner(1), o2 = owner(2);
  EXPECT_EQ(_ledger_memo_size(), 3u);
  EXPECT_EQ(owner(0), o0);  // a hit, and now the most recently read
  owner(3);                 // forgets 1
  EXPECT_EQ(_ledger_memo_size(), 3u);
  EXPECT_EQ(_ledger_memo_bytes(), 3 * one);
  EXPECT_EQ(owner(0), o0);
  EXPECT_EQ(owner(2), o2);
  EXPECT_NE(owner(1), o1);  // parsed afresh, which forgets 3
  EXPECT_EQ(owner(2), o2);

  // A ledger that grew is held at its new size: 2 doubles and 0, now the
  // least recently read, goes.
  dir_.write("d2/ledger.jsonl", line(event("a", "x")) + line(event("b", "y")));
  owner(2);
  EXPECT_EQ(_ledger_memo_size(), 2u);
  EXPECT_NE(owner(0), o0);

  // One ledger over the bound stays, alone.
  std::string big;
  for (int i = 0; i < 50; ++i) big += line(event(fmt::format("t{}", i), "2025-01-01T10:00:00"));
  dir_.write("d5/ledger.jsonl", big);
  owner(5);
  EXPECT_EQ(_ledger_memo_size(), 1u);
  EXPECT_GT(_ledger_memo_bytes(), one * 7 / 2);
  _set_ledger_memo_budget(saved);
}

// A record whose member list is full when it gets its "step" (a dozen
// members) keeps its fields: they are read after the list has moved.
TEST_F(ParsedLedgerTest, ARecordWithAFullMemberListKeepsItsFields) {
  for (int extra = 0; extra <= 14; ++extra) {
    SCOPED_TRACE(extra);
    Json e = event(fmt::format("t{}", extra), fmt::format("2025-01-01T10:00:0{}", extra % 10),
                   Json{{"path", "./src/a_long_enough_path.py"}});
    for (int k = 0; e.size() < static_cast<std::size_t>(6 + extra); ++k) e[fmt::format("x{}", k)] = "v";
    write(line(e));
    _clear_ledger_memo();
    const ParsedLedger p = parse();
    ASSERT_EQ(p.all->size(), 1u);
    EXPECT_EQ(p.coverage.observed_from, e["at"].get<std::string>());
    EXPECT_EQ(p.all->at(0)->at("step"), 0);
    EXPECT_EQ(p.all->at(0)->at("path"), "./src/a_long_enough_path.py");
  }
}

// A ledger of several megabytes is parsed in parts at once; the result is
// that of one pass: a tid whose lines lie in different parts keeps its first
// place and its last record.
TEST_F(ParsedLedgerTest, LargeLedgerParsedInPartsIsOneLedger) {
  std::string text;
  const std::string padding(400, 'x');
  int n = 0;
  while (text.size() < (5u << 20)) {
    char at[32];
    std::snprintf(at, sizeof at, "2025-01-%02dT%02d:%02d:%02d", 1 + n / 86400, n / 3600 % 24, n / 60 % 60, n % 60);
    text += line(event(fmt::format("t{}", n), at, {{"cmd", padding}}));
    ++n;
  }
  Json last = event("t0", "2025-01-01T00:00:00", {{"cmd", "final"}});
  last["ok"] = true;
  text += line(last) + "{\"tid\": \"half";
  write(text);
  ParsedLedger p = parse();
  ASSERT_EQ(p.coverage.n, n);
  EXPECT_EQ(p.all->front()->at("cmd"), "final");
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(p.all->at(i)->at("tid"), fmt::format("t{}", i));
    ASSERT_EQ(p.all->at(i)->at("step"), i);
  }
}

TEST_F(ParsedLedgerTest, UnicodeLineSeparatorsStayInsideARecord) {
  Json e = event("a", "2025-01-01T10:00:00", {{"cmd", "echo \u2028 \u2029 \u0085 done"}});
  write(line(e) + "{\"tid\": \"bad\xff\", \"at\": \"x\"}\n");
  ParsedLedger p = parse();
  ASSERT_EQ(p.all->size(), 2u);
  EXPECT_EQ(p.all->at(0)->at("cmd"), "echo \u2028 \u2029 \u0085 done");
  // Undecodable bytes read as U+FFFD.
  EXPECT_EQ(p.all->at(1)->at("tid"), "bad\xef\xbf\xbd");
}

TEST_F(ParsedLedgerTest, DurableListLeavesOutScaffoldAndRevertPairs) {
  Json scaffold = edit("s", "2025-01-01T10:00:00", "./repro.py", "a", "print('DEBUG')");
  scaffold["scaffold"] = 1;
  write(line(scaffold) + line(edit("e1", "2025-01-01T10:01:00", "./a.py", "x = 1", "x = 2")) +
        line(edit("e2", "2025-01-01T10:02:00", "./a.py", "x = 2", "x = 1")) +
        line(event("c", "2025-01-01T10:03:00")));
  ParsedLedger p = parse();
  EXPECT_EQ(p.coverage.n, 4);
  EXPECT_EQ(tids(*p.all), (std::vector<std::string>{"s", "e1", "e2", "c"}));
  EXPECT_EQ(tids(*p.durable), std::vector<std::string>{"c"});
}

// A refusal that arrives in a later line takes the edit out of the pairing
// as if the ledger had been read whole: the parse that extends the last one
// and a parse of the same bytes from scratch give the same durable list.
TEST_F(ParsedLedgerTest, AnOutcomeThatArrivesLaterPairsAsTheWholeLedger) {
  const Json a = edit("a", "2025-01-01T10:00:00", "./a.py", "x = 1", "x = 2");
  const Json b = edit("b", "2025-01-01T10:01:00", "./a.py", "x = 2", "x = 1");
  const Json c = edit("c", "2025-01-01T10:02:00", "./a.py", "x = 2", "x = 1");
  struct Case {
    const char* name;
    std::vector<Json> first;
    std::vector<std::string> durable_first;
    std::vector<Json> later;
    std::vector<std::string> durable_later;
  };
  const std::vector<Case> cases = {
      {"the undo refused later", {a, with_ok(b, nullptr)}, {}, {with_ok(b, false)}, {"a", "b"}},
      {"the undone edit refused later", {with_ok(a, nullptr), b}, {}, {with_ok(a, false)}, {"a", "b"}},
      {"the undo refused later, a new undo pairs instead",
       {a, with_ok(b, nullptr)},
       {},
       {with_ok(b, false), c},
       {"b"}},
      {"the undo applied later", {a, with_ok(b, nullptr)}, {}, {b}, {}},
      {"a refused undo said applied by a later line", {a, with_ok(b, false)}, {"a", "b"}, {b}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _clear_ledger_memo();
    std::string first;
    std::string later;
    for (const Json& e : c.first) first += line(e);
    for (const Json& e : c.later) later += line(e);
    write(first);
    EXPECT_EQ(tids(*parse().durable), c.durable_first);
    append(later);
    EXPECT_EQ(tids(*parse().durable), c.durable_later);
    // Another name is another memo entry: the same bytes parsed whole.
    EXPECT_EQ(tids(*_parsed_ledger(dir_.write(fmt::format("whole-{}", n++), first + later)).durable),
              c.durable_later);
  }
}

TEST(NetReverts, PairsTable) {
  const std::string long_text(400, 'y');
  struct Case {
    const char* name;
    std::vector<Json> events;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"edit undone on the same path",
       {edit("a", "1", "./a.py", "x = 1", "x = 2"), edit("b", "2", "./a.py", "x = 2", "x = 1")},
       {}},
      {"same undo on another path pairs with nothing",
       {edit("a", "1", "./a.py", "x = 1", "x = 2"), edit("b", "2", "./b.py", "x = 2", "x = 1")},
       {"a", "b"}},
      {"each edit belongs to one pair at most",
       {edit("a", "1", "./a.py", "x = 1", "x = 2"), edit("b", "2", "./a.py", "x = 2", "x = 1"),
        edit("c", "3", "./a.py", "x = 1", "x = 2")},
       {"c"}},
      {"a 400-character new text never opens a pair",
       {edit("a", "1", "./a.py", "x", long_text), edit("b", "2", "./a.py", long_text, "x")},
       {"a", "b"}},
      {"an insertion pairs with the first later edit holding its text",
       {edit("a", "1", "./a.py", "", "foo()"), edit("b", "2", "./a.py", "foo()", "foo(1)")},
       {}},
      {"a deletion never opens a pair but can close one",
       {edit("a", "1", "./a.py", "x = 1", "  "), edit("b", "2", "./a.py", "", "tmp()"),
        edit("c", "3", "./a.py", "tmp()", "")},
       {"a"}},
      {"texts are compared trimmed on one side only",
       {edit("a", "1", "./a.py", "\tx = 1\n", "  x = 2  "), edit("b", "2", "./a.py", "x = 2", "x = 1")},
       {}},
      {"creations and other kinds pass through",
       {Json{{"ev", "file_create"}, {"tid", "a"}, {"path", "./a.py"}, {"new", "x"}},
        Json{{"ev", "command"}, {"tid", "b"}, {"old", "x"}, {"new", ""}}},
       {"a", "b"}},
      {"edits without a path form their own group",
       {Json{{"ev", "file_edit"}, {"tid", "a"}, {"old", "p"}, {"new", "q"}},
        Json{{"ev", "file_edit"}, {"tid", "b"}, {"path", nullptr}, {"old", "q"}, {"new", "p"}}},
       {}},
      {"a refused undo undoes nothing",
       {edit("a", "1", "./a.py", "x = 1", "x = 2"), with_ok(edit("b", "2", "./a.py", "x = 2", "x = 1"), false)},
       {"a", "b"}},
      {"a refused edit is undone by nothing",
       {with_ok(edit("a", "1", "./a.py", "x = 1", "x = 2"), false), edit("b", "2", "./a.py", "x = 2", "x = 1")},
       {"a", "b"}},
      {"a refused undo leaves the edit to the next undo",
       {edit("a", "1", "./a.py", "x = 1", "x = 2"), with_ok(edit("b", "2", "./a.py", "x = 2", "x = 1"), false),
        edit("c", "3", "./a.py", "x = 2", "x = 1")},
       {"b"}},
      {"edits whose outcome is not known pair",
       {with_ok(edit("a", "1", "./a.py", "x = 1", "x = 2"), nullptr), edit("b", "2", "./a.py", "x = 2", "x = 1")},
       {}},
      {"an edit without old is no edit to pair",
       {Json{{"ev", "file_edit"}, {"tid", "a"}, {"path", "./a"}, {"new", "q"}},
        Json{{"ev", "file_edit"}, {"tid", "b"}, {"path", "./a"}, {"old", "q"}, {"new", ""}}},
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    const PackedRecords events = pack_records(c.events);
    EXPECT_EQ(tids(_net_reverts(events.events)), c.kept) << c.name;
  }
}

// A plain model of the parsed ledger, built the way its rules read: the
// latest record per tid at its first place, a stable sort by "at", the place
// as the step of a record without one in its line, durable = not scaffold,
// without revert pairs (of edits the host did not refuse) found by a direct
// search.
class Model {
 public:
  void take(const std::string& bytes) {
    for (const std::string& text : base::split_on(bytes, "\n")) {
      std::optional<Json> rec = base::parse_json(text);
      if (!rec || !rec->is_object() || !base::truthy(rec->value("tid", Json()))) continue;
      const std::string tid = rec->at("tid").get<std::string>();
      if (!by_tid_.count(tid)) order_.push_back(tid);
      by_tid_[tid] = *rec;
    }
  }

  std::vector<Json> all() {
    std::vector<std::string> sorted = order_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const std::string& a, const std::string& b) { return at(by_tid_[a]) < at(by_tid_[b]); });
    std::vector<Json> out;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      Json r = by_tid_[sorted[i]];
      if (!r.contains("step") || !r["step"].is_number_integer()) r["step"] = i;
      out.push_back(std::move(r));
    }
    return out;
  }

  static std::vector<std::string> durable(const std::vector<Json>& all) {
    std::vector<const Json*> kept;
    for (const Json& e : all) {
      if (!base::truthy(e.value("scaffold", Json()))) kept.push_back(&e);
    }
    std::set<std::size_t> reverted;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const Json& a = *kept[i];
      if (!is_edit(a) || reverted.count(i)) continue;
      const std::string an = base::strip(text(a, "new"));
      const std::string ao = base::strip(text(a, "old"));
      if (an.empty() || base::cp_len(an) >= 400 || base::cp_len(ao) >= 400) continue;
      for (std::size_t j = i + 1; j < kept.size(); ++j) {
        const Json& b = *kept[j];
        if (!is_edit(b) || reverted.count(j) || b.value("path", Json()) != a.value("path", Json())) continue;
        if (text(b, "old").find(an) != std::string::npos && text(b, "new").find(ao) != std::string::npos) {
          reverted.insert(i);
          reverted.insert(j);
          break;
        }
      }
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (!reverted.count(i)) out.push_back(kept[i]->at("tid").get<std::string>());
    }
    return out;
  }

 private:
  static std::string at(const Json& r) { return r.value("at", Json()).is_string() ? r["at"].get<std::string>() : ""; }
  static std::string text(const Json& r, const char* key) {
    return r.value(key, Json()).is_string() ? r[key].get<std::string>() : "";
  }
  static bool is_edit(const Json& r) {
    return r.value("ev", "") == "file_edit" && r.contains("old") && !r["old"].is_null() &&
           r.value("ok", Json()) != Json(false);
  }

  std::map<std::string, Json> by_tid_;
  std::vector<std::string> order_;
};

// Many rounds of appends (mostly later stamps, sometimes earlier or equal
// ones, now and then far older ones, as a backfill brings them; outcome
// lines for known calls, changed records, scaffold and undoing edits,
// damaged lines): after every round the parse that extends the last one
// equals the model and a parse of the same bytes read whole, and no two
// events share a step.
TEST_F(ParsedLedgerTest, ExtendingParsesMatchTheModel) {
  const std::vector<std::string> texts = {"x = 1", "x = 2", "", "foo()", "foo(1)", " x = 1 "};
  const std::vector<std::string> paths = {"./a.py", "./b.py", ""};
  for (unsigned seed = 1; seed <= 12; ++seed) {
    _clear_ledger_memo();
    write("");
    Model model;
    std::mt19937 rng(seed);
    std::vector<Json> made;
    int minute = 0;
    for (int round = 0; round < 40; ++round) {
      std::string bytes;
      const int n = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < n; ++k) {
        const unsigned roll = rng() % 100;
        Json e;
        if (roll < 15 && !made.empty()) {
          e = made[rng() % made.size()];
          e.erase("step");
          if (rng() % 3 == 0 && e.contains("new")) e["new"] = texts[rng() % texts.size()];
          else e["ok"] = rng() % 2 == 0;
        } else {
          const unsigned when = rng() % 10;
          if (when < 7) ++minute;
          const int m = when == 9   ? std::max(0, minute - 3)
                        : when == 8 ? static_cast<int>(rng() % static_cast<unsigned>(minute + 1))
                                    : minute;
          char at[32];
          std::snprintf(at, sizeof at, "2025-01-01T%02d:%02d:00", m / 60 % 24, m % 60);
          const std::string tid = fmt::format("t{}", made.size());
          if (rng() % 2 == 0) {
            e = edit(tid, rng() % 25 == 0 ? "" : at, paths[rng() % paths.size()], texts[rng() % texts.size()],
                     texts[rng() % texts.size()]);
            if (e["path"] == "") e.erase("path");
            if (rng() % 8 == 0) e["scaffold"] = 1;
          } else {
            e = event(tid, at);
            if (seed % 2 == 0 && rng() % 10 == 0) e["step"] = 1000000 + static_cast<int>(made.size());
          }
          made.push_back(e);
        }
        bytes += line(e);
        if (rng() % 20 == 0) bytes += "{damaged\n";
      }
      append(bytes);
      model.take(bytes);

      ParsedLedger p = parse();
      const std::vector<Json> expected = model.all();
      ASSERT_EQ(p.all->size(), expected.size()) << "seed " << seed << " round " << round;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(line(*p.all->at(i)), line(expected[i])) << "seed " << seed << " round " << round << " at " << i;
      }
      ASSERT_EQ(tids(*p.durable), Model::durable(expected)) << "seed " << seed << " round " << round;
      ASSERT_EQ(p.coverage.n, static_cast<long long>(expected.size()));

      // Another name is another memo entry: the same bytes parsed whole.
      const std::string whole = dir_.write("whole-" + std::to_string(seed) + "-" + std::to_string(round),
                                           *base::read_file(lpath_));
      ParsedLedger fresh = _parsed_ledger(whole);
      ASSERT_EQ(fresh.all->size(), p.all->size());
      std::set<long long> seen;
      for (std::size_t i = 0; i < p.all->size(); ++i) {
        ASSERT_EQ(line(*fresh.all->at(i)), line(*p.all->at(i))) << "seed " << seed << " round " << round;
        ASSERT_TRUE(seen.insert(p.all->at(i)->at("step").get<long long>()).second)
            << "seed " << seed << " round " << round << " at " << i;
      }
      ASSERT_EQ(tids(*fresh.durable), tids(*p.durable));
    }
  }
}

// Readers iterate published lists while a writer appends: every list a
// reader holds stays whole and valid, and the last parse sees every line.
TEST_F(ParsedLedgerTest, ReadersAndAnAppenderRunTogether) {
  write("");
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        ParsedLedger p = parse();
        long long last = -1;
        for (const LedgerRecord* e : *p.all) {
          EXPECT_LT(last, e->at("step").get<long long>());
          last = e->at("step").get<long long>();
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2025-01-01T10:%02d:%02d", i / 60, i % 60);
    append(line(event(fmt::format("t{}", i), at)));
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(parse().coverage.n, 200);
}

}  // namespace
}  // namespace tamberlow::event_journal
