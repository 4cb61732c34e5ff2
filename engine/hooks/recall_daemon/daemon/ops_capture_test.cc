// The capture ops through the router in process.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/recall_daemon/corpus/test_store.h"
#include "engine/hooks/recall_daemon/daemon/router.h"
#include "engine/hooks/recall_daemon/test_support.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/stderr_capture.h"

#include <gtest/gtest.h>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace lines = event_journal::test_lines;

class CaptureOpsTest : public StoreTest {
 protected:
  std::string channel() const { return entry_vault::scope_dir(root(), "w", "channel"); }
  std::size_t ledger_lines() const { return lines_of(event_journal::ledger_path(channel())).size(); }
  static std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    for (std::string& l : base::split_lf(base::read_file(path).value_or(""))) {
      if (!l.empty()) out.push_back(std::move(l));
    }
    return out;
  }
  static std::string two_calls() {
    return lines::call("t1", "Bash", {{"command", "make"}}) + lines::result("t1") +
           lines::call("t2", "Read", {{"file_path", "README.md"}}) + lines::result("t2");
  }
  tamberlow::testing::EnvGuard env_;
};

TEST_F(CaptureOpsTest, IngestEventsAppendsOnlyNewEvents) {
  Json req = {{"op", "ingest_events"}, {"ws", "w"}, {"root", root()}, {"transcript", two_calls()}};
  EXPECT_EQ(route(engine, req), Json({{"ok", true}, {"events", 2}}));
  EXPECT_EQ(route(engine, req), Json({{"ok", true}, {"events", 0}}));  // the same turn again
  EXPECT_EQ(route(engine, Json{{"op", "ingest_events"}, {"ws", "w"}, {"root", root()}}),
            Json({{"ok", true}, {"events", 0}}));
  EXPECT_EQ(ledger_lines(), 2u);
}

TEST_F(CaptureOpsTest, UpsertAppendsTheRecordAsItIs) {
  Json entry = entry_vault::new_entry("kept as sent", "semantic");
  entry["custom"] = {{"x", 1}};
  EXPECT_EQ(route(engine, Json{{"op", "upsert"}, {"ws", "w"}, {"root", root()}, {"entry", entry}}),
            Json({{"ok", true}}));
  std::vector<std::string> log = lines_of(entry_vault::jsonl_path(channel()));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(base::parse_json(log[0])->at("custom"), entry["custom"]);
  // Without an entry the store gets an empty object, which it refuses.
  EXPECT_EQ(route(engine, Json{{"op", "upsert"}, {"ws", "w"}, {"root", root()}}), Json({{"ok", false}}));
}

TEST_F(CaptureOpsTest, OnlyExtractPausesWhileTheMemoryIsSwitchedOff) {
  env_.set("TAMBERLOW_MEMORY_DISABLED", "1");
  Json off = route(engine, Json{{"op", "extract"}, {"ws", "w"}, {"root", root()}, {"transcript", two_calls()}});
  EXPECT_EQ(off["error"], "memory-disabled");
  EXPECT_EQ(ledger_lines(), 0u);
  EXPECT_EQ(route(engine, Json{{"op", "ingest_events"}, {"ws", "w"}, {"root", root()}, {"transcript", two_calls()}}),
            Json({{"ok", true}, {"events", 2}}));
}

TEST_F(CaptureOpsTest, ExtractAnswersWithTheStatsAndSaysWhenATurnStaysBackfillable) {
  env_.unset("TAMBERLOW_LLM_URL");
  env_.set("TAMBERLOW_MEMORY_MODELS", root() + "/no-models");
  const std::string transcript_path = root() + "/session-1.jsonl";
  ASSERT_TRUE(base::atomic_write(transcript_path, two_calls()));
  Json req = {{"op", "extract"}, {"ws", "w"}, {"root", root()}, {"transcript", two_calls()},
              {"transcript_path", transcript_path}};
  tamberlow::testing::StderrCapture err;
  Json reply = route(engine, req);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["stats"]["added"], 0);
  EXPECT_EQ(reply["stats"]["confirmed"], 0);
  EXPECT_EQ(ledger_lines(), 2u);
  EXPECT_NE(err.text().find("tamberlow-memory: live turn NOT marked covered \u2014 extractor unavailable; it remains "
                            "backfillable\n"),
            std::string::npos)
      << err.text();

  // Ready candidates run no extraction and are ingested as given.
  Json given = {{"op", "extract"}, {"ws", "w"}, {"root", root()},
                {"candidates", Json::array({{{"text", "The build runs with make -j4"}}})}};
  EXPECT_EQ(route(engine, given)["stats"]["added"], 1);
  given["candidates"] = "not a list";
  EXPECT_THROW(route(engine, given), std::invalid_argument);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
