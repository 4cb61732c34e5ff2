#include "engine/hooks/_edit_rewind/edit_rewind.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

namespace tamberlow::edit_rewind {
namespace {

// Owns ledger events and hands them out as the ledger query does: packed
// records, packed again after a change.
class Events {
 public:
  Events& add(const char* ev, const char* path, std::optional<std::string> at, std::string old_text,
              std::string new_text) {
    Json e = Json::object();
    e["ev"] = ev;
    if (at) e["at"] = *at;
    e["path"] = path;
    if (!old_text.empty()) e["old"] = old_text;
    e["new"] = new_text;
    store_.push_back(std::move(e));
    packed_.reset();
    return *this;
  }
  Events& edit(const char* at, std::string o, std::string n, const char* path = "src/a.py") {
    return add("file_edit", path, at ? std::optional<std::string>(at) : std::nullopt, std::move(o), std::move(n));
  }
  Events& create(const char* at, std::string n, const char* path = "src/a.py") {
    return add("file_create", path, at ? std::optional<std::string>(at) : std::nullopt, "", std::move(n));
  }
  Events& other(const char* ev, const char* path = "src/a.py") {
    Json e = {{"ev", ev}, {"at", "2025-01-01T00:00:00"}, {"path", path}, {"new", "zzz"}};
    store_.push_back(std::move(e));
    packed_.reset();
    return *this;
  }
  const EventList& list() const {
    if (!packed_) packed_ = event_journal::pack_records({store_.begin(), store_.end()});
    return packed_->events;
  }
  Json& last() {
    packed_.reset();
    return store_.back();
  }

 private:
  std::deque<Json> store_;
  mutable std::optional<event_journal::PackedRecords> packed_;
};

std::optional<std::string> replay(const Events& ev, std::optional<std::string_view> at = std::nullopt) {
  return reconstruct_file_state(ev.list(), "src/a.py", at);
}

TEST(EditRewind, ReplayCases) {
  Events none;
  none.other("file_view").other("command").edit("2025-01-01T00:00:01", "", "x", "src/b.py");
  EXPECT_EQ(replay(none), std::nullopt);

  Events created;
  created.create("2025-01-01T00:00:01", "a = 1\nb = 1\na = 1\n")
      .edit("2025-01-01T00:00:02", "a = 1", "a = 2")
      .edit("2025-01-01T00:00:03", "b = 1", "b = 3");
  EXPECT_EQ(replay(created), "a = 2\nb = 3\na = 1\n");  // first occurrence only

  Events whole;
  whole.create("2025-01-01T00:00:01", "one").edit("2025-01-01T00:00:02", "", "two");
  EXPECT_EQ(replay(whole), "two");

  Events recreated;
  recreated.create("2025-01-01T00:00:01", "old body")
      .edit("2025-01-01T00:00:02", "old", "older")
      .create("2025-01-01T00:00:03", "fresh")
      .edit("2025-01-01T00:00:04", "fresh", "fresher");
  EXPECT_EQ(replay(recreated), "fresher");

  Events seen_part;
  seen_part.edit("2025-01-01T00:00:01", "def f(): pass", "def f():\n    return 1")
      .edit("2025-01-01T00:00:02", "return 1", "return 2");
  EXPECT_EQ(replay(seen_part), "def f():\n    return 2");

  Events broken;
  broken.create("2025-01-01T00:00:01", "abc")
      .edit("2025-01-01T00:00:02", "zzz", "y")
      .edit("2025-01-01T00:00:03", "abc", "later would apply");
  EXPECT_EQ(replay(broken), std::nullopt);

  // A call the host refused changed nothing: a Write before the file was
  // read, an edit whose old text did not match. One whose outcome the
  // ledger never learned may have happened.
  Events refused;
  refused.create("2025-01-01T00:00:01", "a = 1\n").create("2025-01-01T00:00:02", "REFUSED TEXT");
  refused.last()["ok"] = false;
  refused.edit("2025-01-01T00:00:03", "a = 1", "a = 2").last()["ok"] = nullptr;
  refused.edit("2025-01-01T00:00:04", "a = 2", "a = 9").last()["ok"] = false;
  refused.edit("2025-01-01T00:00:05", "a = 2", "a = 3").last()["ok"] = true;
  EXPECT_EQ(replay(refused), "a = 3\n");
  EXPECT_EQ(file_edits(refused.list(), "src/a.py").size(), 3u);

  Events multibyte;
  multibyte.create("2025-01-01T00:00:01", "é → ü → é").edit("2025-01-01T00:00:02", "é", "ö");
  EXPECT_EQ(replay(multibyte), "ö → ü → é");
}

// What a replay says of its text: exact only when it starts at the file's
// creation, used no text the ledger cut, and applied every edit; else which
// of the three it falls short by, with the text as far as it got.
TEST(EditRewind, ReplaySaysHowItFallsShort) {
  const std::string at_limit(400, 'x');  // the ledger keeps 400 code points
  const std::string under(395, 'x');  // with "\nend", 399
  Events exact, cut_create, cut_edit, region, stopped, unkept, recreated;
  exact.create("2025-01-01T00:00:01", under + "\nend").edit("2025-01-01T00:00:02", "end", "fin");
  cut_create.create("2025-01-01T00:00:01", at_limit).edit("2025-01-01T00:00:02", "xx", "y");
  cut_edit.create("2025-01-01T00:00:01", "a\n" + at_limit).edit("2025-01-01T00:00:02", at_limit, "b");
  region.edit("2025-01-01T00:00:01", "def f(): pass", "def f(): return 1");
  stopped.create("2025-01-01T00:00:01", "abc")
      .edit("2025-01-01T00:00:02", "abc", "abd")
      .edit("2025-01-01T00:00:03", "not there", "y")
      .edit("2025-01-01T00:00:04", "abd", "later would apply");
  // A multi-edit: the ledger kept no text of it.
  unkept.create("2025-01-01T00:00:01", "abc").other("file_edit").last().erase("new");
  unkept.last()["at"] = "2025-01-01T00:00:02";
  recreated.edit("2025-01-01T00:00:01", "old", at_limit).create("2025-01-01T00:00:02", "fresh");
  struct Case {
    const char* what;
    const Events& events;
    std::optional<std::string> text;
    bool cut, region;
    std::optional<std::string> stopped_at;  // the "at" of the edit it stopped at
  } cases[] = {
      {"exact", exact, under + "\nfin", false, false, std::nullopt},
      {"a created text at the limit", cut_create, std::string("y").append(398, 'x'), true, false, std::nullopt},
      {"an edit's old text at the limit", cut_edit, "a\nb", true, false, std::nullopt},
      {"first seen through an edit", region, "def f(): return 1", false, true, std::nullopt},
      {"an edit that does not apply", stopped, "abd", false, false, "2025-01-01T00:00:03"},
      {"an edit whose text was not kept", unkept, "abc", false, false, "2025-01-01T00:00:02"},
      {"a later creation starts afresh", recreated, "fresh", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Replay r = replay_file(c.events.list(), "src/a.py");
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.cut, c.cut);
    EXPECT_EQ(r.region, c.region);
    ASSERT_EQ(r.stopped_at != nullptr, c.stopped_at.has_value());
    if (c.stopped_at) {
      EXPECT_EQ(r.stopped_at->get("at").str(), *c.stopped_at);
    }
    EXPECT_EQ(r.exact(), !c.cut && !c.region && !c.stopped_at);
    // The plain replay has no partial answer for a replay that stopped.
    EXPECT_EQ(replay(c.events), c.stopped_at ? std::nullopt : c.text);
  }
  Events first_unkept;
  first_unkept.other("file_edit").last().erase("new");
  const Replay r = replay_file(first_unkept.list(), "src/a.py");
  EXPECT_EQ(r.text, std::nullopt);
  EXPECT_NE(r.stopped_at, nullptr);
}

TEST(EditRewind, OrderTiesAndCutOff) {
  Events ev;
  ev.edit("2025-01-01T00:00:05", "b", "c")      // later in time, first in the list
      .edit("2025-01-01T00:00:02", "a", "b")    // ties with the next: list order holds
      .edit("2025-01-01T00:00:02", "b", "bb")
      .create(nullptr, "a");                    // no time: replays first
  EXPECT_EQ(replay(ev), "cb");
  EXPECT_EQ(replay(ev, ""), "cb");  // an empty cut-off keeps every edit
  EXPECT_EQ(replay(ev, "2025-01-01T00:00:02"), "bb");  // an edit at the cut-off is kept
  EXPECT_EQ(replay(ev, "2025-01-01T00:00:01"), "a");   // the timeless creation is always kept
  EXPECT_EQ(replay(ev, "2024"), "a");

  const EventList edits = file_edits(ev.list(), "src/a.py");
  ASSERT_EQ(edits.size(), 4u);
  EXPECT_EQ(edits[0], ev.list()[3]);  // the records themselves
  EXPECT_EQ(edits[1], ev.list()[1]);
  EXPECT_EQ(edits[2], ev.list()[2]);
  EXPECT_EQ(edits[3], ev.list()[0]);

  // Paths compare exactly: another spelling is another history.
  EXPECT_TRUE(file_edits(ev.list(), "./src/a.py").empty());
  EXPECT_TRUE(file_edits(ev.list(), "SRC/a.py").empty());
}

TEST(EditRewind, MaxEdits) {
  Events ev;
  ev.create("2025-01-01T00:00:00", "0");
  for (int i = 1; i < 500; ++i) ev.edit("2025-01-01T00:00:01", std::to_string(i - 1), std::to_string(i));
  EXPECT_EQ(replay(ev), "499");  // exactly 500 edits replay
  ev.edit("2025-01-01T00:00:01", "499", "500");
  EXPECT_EQ(replay(ev), std::nullopt);
  EXPECT_EQ(reconstruct_file_state(ev.list(), "src/a.py", std::nullopt, 501), "500");
}

TEST(EditRewind, FileHistory) {
  Events ev;
  ev.create("2025-01-01T00:00:02", "x = 'é'").edit("2025-01-01T00:00:03", "é", "üü");
  ev.last()["symbol"] = "main";
  ev.edit(nullptr, "", "start").other("file_view");
  const std::vector<FileHistoryItem> h = file_history(ev.list(), "src/a.py");
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].to_json().dump(), R"({"at":null,"symbol":null,"added":5,"removed":0})");
  EXPECT_EQ(h[1].to_json().dump(), R"({"at":"2025-01-01T00:00:02","symbol":null,"added":7,"removed":0})");
  EXPECT_EQ(h[2].to_json().dump(), R"({"at":"2025-01-01T00:00:03","symbol":"main","added":2,"removed":1})");
}

}  // namespace
}  // namespace tamberlow::edit_rewind
