// A host transcript the daemon follows, read again from an earlier place
// for every reason a daemon has to, through the capture op: the ledger file
// holds each call once, and a second line for it only when its outcome came
// after its first line.
#include "engine/base/files.h"
#include "engine/base/json_scan.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/ingest.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/hooks/recall_daemon/daemon/ledger_follow.h"
#include "engine/hooks/recall_daemon/daemon/router.h"
#include "engine/hooks/recall_daemon/test_support.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace lines = event_journal::test_lines;

class LedgerRereadsTest : public OfflineStoreTest {
 protected:
  void SetUp() override {
    OfflineStoreTest::SetUp();
    forget();
    env_.set("HOME", root() + "/home");
    env_.set("TAMBERLOW_MEMORY_MODELS", root() + "/no-models");
  }
  void TearDown() override {
    forget();
    OfflineStoreTest::TearDown();
  }
  // What a daemon knows of the transcripts it follows, gone as in a restart.
  void forget() const {
    _forget_followed_transcripts();
    event_journal::_clear_ledger_memo();
  }
  std::string follow_file() const { return data_root() + "/" + std::string(LEDGER_FOLLOW_FILE); }
  std::string ledger() const { return event_journal::ledger_path(entry_vault::scope_dir(root(), "", "channel")); }

  // An edit and its result, as the host writes a turn; its ledger line is
  // one of the longest.
  void add_turn(const std::string& tid) const {
    ASSERT_TRUE(base::append_locked(tp_, lines::call(tid, "Edit", {{"file_path", root() + "/src/" + tid + ".py"},
                                                                   {"old_string", tid + std::string(400, 'o')},
                                                                   {"new_string", tid + std::string(400, 'n')}}) +
                                             lines::result(tid)));
  }
  void capture(const std::string& root) {
    const Json req = {{"op", "extract"}, {"ws", ""}, {"root", root}, {"transcript", ""}, {"transcript_path", tp_}};
    ASSERT_EQ(route(engine, req)["ok"], true);
  }
  // The outcome of each line of the ledger file, by tid.
  std::map<std::string, std::vector<bool>> outcomes() const {
    std::map<std::string, std::vector<bool>> out;
    for (const std::string& line : base::split_lf(base::read_file(ledger()).value_or(""))) {
      const std::optional<base::JsonSpan> rec = base::json_root(line);
      if (!rec) continue;
      const std::optional<base::JsonSpan> ok = base::json_member(*rec, "ok");
      out[base::json_string(base::json_member(*rec, "tid").value())].push_back(ok && ok->kind != base::JsonKind::kNull);
    }
    return out;
  }

  const std::string tp_ = root() + "/home/.claude/projects/-p/5f0c.jsonl";
};

TEST_F(LedgerRereadsTest, ACallIsNeverWrittenTwice) {
  // 800 edits after a call that waits for its result: a ledger of over half
  // a megabyte, and a follower that goes back to that call after a restart.
  ASSERT_TRUE(base::make_dirs(root() + "/home/.claude/projects/-p"));
  ASSERT_TRUE(base::atomic_write(tp_, R"({"type":"user","message":{"role":"user","content":"serve it"}})" "\n" +
                                          lines::call("first", "Bash", {{"command", "make serve"}})));
  for (int i = 0; i < 800; ++i) add_turn(fmt::format("s{}", i));
  capture(root());
  ASSERT_EQ(outcomes().size(), 801u);
  ASSERT_GT(base::file_size(ledger()).value_or(0), 640u << 10);

  const std::string other_spelling = root() + "-link";
  ASSERT_EQ(::symlink(root().c_str(), other_spelling.c_str()), 0);
  struct Case {
    const char* why;
    std::function<void()> before;
    std::string root;
  };
  const Case cases[] = {
      {"a restart", [&] { forget(); }, root()},
      {"a damaged follow file",
       [&] {
         ASSERT_TRUE(base::atomic_write(follow_file(), "{\"" + tp_));
         forget();
       },
       root()},
      {"a transcript the follow file no longer names (one of more than it keeps)",
       [&] {
         base::remove_file(follow_file());
         forget();
       },
       root()},
      {"a host rewrite of the transcript",
       [&] {
         std::string text = base::read_file(tp_).value();
         text.replace(text.find("serve it"), 8, "serve up");
         ASSERT_TRUE(base::atomic_write(tp_, text));
       },
       root()},
      {"a second spelling of the root", [] {}, other_spelling},
      {"a backfill of the session", [&] { event_journal::ingest_file(entry_vault::scope_dir(root(), "", "channel"), tp_); },
       root()},
  };
  std::size_t calls = 801;
  for (const Case& c : cases) {
    c.before();
    for (int i = 0; i < 3; ++i) add_turn(std::string(c.why).substr(0, 6) + std::to_string(calls + i));
    calls += 3;
    capture(c.root);
    const auto got = outcomes();
    EXPECT_EQ(got.size(), calls) << c.why;
    for (const auto& [tid, oks] : got) {
      ASSERT_TRUE(oks.size() == 1 || (oks.size() == 2 && !oks[0] && oks[1])) << c.why << ": " << tid << " on "
                                                                             << oks.size() << " lines";
    }
  }
  // The call that waited gets its outcome, on a second line.
  ASSERT_TRUE(base::append_locked(tp_, lines::result("first")));
  forget();
  capture(root());
  EXPECT_EQ(outcomes()["first"], (std::vector<bool>{false, true}));
  EXPECT_EQ(base::split_lf(base::read_file(ledger()).value()).size(), calls + 2);  // and a last "\n"
  ::unlink(other_spelling.c_str());
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
