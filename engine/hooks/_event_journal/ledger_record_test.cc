#include "engine/hooks/_event_journal/ledger_record.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/compaction.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_event_journal/json_line.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/testing/testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

namespace tamberlow::event_journal {
namespace {

using base::Json;

// Every member of every line reads back as the line's JSON holds it: type,
// value, order, truthiness and printed form.
TEST(LedgerRecord, ReadsBackEveryMemberAsItsLineHeldIt) {
  const std::string long_text(20000, 'x');
  const std::vector<std::string> lines = {
      R"({"ev": "file_edit", "at": "2025-01-01T10:00:00", "tool": "Edit", "ok": true, "tid": "t1", )"
      R"("path": "./a.py", "old": "x = 1", "new": "x = 2", "symbol": "f", "scaffold": 1, "step": 7})",
      R"({"tid": 12, "ok": false, "step": -3, "big": 18446744073709551615, "neg": -9223372036854775808, )"
      R"("f": 1.0, "g": 1e16, "h": -0.0})",
      R"({"ev": null, "tid": "t2", "path": 42, "cmd": ["a", 1, {"b": null}], "result": {"k": [1, 2]}, )"
      R"("obs": [], "o": {}})",
      R"({"tid": "ünï", "new": "日本語 😀 ǅ İ ẞ\n\t\"q\"\\", "": "empty key", )"
      R"("a key longer than one byte could say": ""})",
      R"({"tid": "t3", "step": 1.5, "ok": "yes", "scaffold": "", "at": 20250101})",
      R"({"tid": "t4", "new": ")" + long_text + R"(", "old": "", "zero": 0, "s0": "0", "f0": 0.0})",
      R"({})",
  };
  std::vector<Json> objects;
  for (const std::string& l : lines) objects.push_back(*parse_json_line(l));
  const PackedRecords packed = pack_records(objects);
  ASSERT_EQ(packed.events.size(), objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Json& want = objects[i];
    const LedgerRecord& rec = *packed.events[i];
    EXPECT_EQ(rec.to_json(), want) << lines[i];
    EXPECT_EQ(line(rec), line(want)) << lines[i];
    std::vector<std::string> keys;
    rec.each([&](std::string_view key, const FieldValue&) { keys.emplace_back(key); });
    std::vector<std::string> want_keys;
    for (auto it = want.begin(); it != want.end(); ++it) want_keys.push_back(it.key());
    EXPECT_EQ(keys, want_keys) << lines[i];
    for (auto it = want.begin(); it != want.end(); ++it) {
      const FieldValue v = rec.get(it.key());
      const Json& j = it.value();
      EXPECT_TRUE(rec.contains(it.key()));
      EXPECT_EQ(v.to_json().dump(), j.dump()) << it.key();
      EXPECT_EQ(v.is_null(), j.is_null());
      EXPECT_EQ(v.is_string(), j.is_string());
      EXPECT_EQ(v.is_boolean(), j.is_boolean());
      EXPECT_EQ(v.is_number_integer(), j.is_number_integer()) << it.key();
      EXPECT_EQ(v.is_number_unsigned(), j.is_number_unsigned()) << it.key();
      EXPECT_EQ(v.is_number(), j.is_number());
      EXPECT_EQ(truthy(v), base::truthy(j)) << it.key();
      EXPECT_EQ(value_text(v), base::value_text(j)) << it.key();
      EXPECT_TRUE(v == FieldValue(rec.get(it.key())));
    }
    EXPECT_TRUE(rec.get("no such key").is_null());
    EXPECT_FALSE(rec.contains("no such key"));
    EXPECT_THROW(rec.at("no such key"), std::out_of_range);
  }
  // Equality follows JSON's: numbers by value whatever their kind.
  const PackedRecords nums = pack_records({Json{{"a", 1}, {"b", 1.0}, {"c", -1}, {"d", "1"}}});
  const LedgerRecord& n = *nums.events[0];
  EXPECT_TRUE(n.get("a") == n.get("b"));
  EXPECT_FALSE(n.get("a") == n.get("c"));
  EXPECT_FALSE(n.get("a") == n.get("d"));
}

// --- The views over the compact memo against a fresh parse -----------------

// Texts of the generated ledgers: ASCII code, characters whose lower case is
// longer or shorter than they are, several scripts, line breaks and quotes.
const std::vector<std::string> kWords = {
    "x = 1",     "x = 2", "parse_dates", "Handler", "DEBUG print", "日本語", "😀", "ǅ İ ẞ", "line\nbreak",
    "\"quoted\"", "tab\there", "Σίσυφος", "alpha_mod", "bravo_x", " ", "é"};
const std::vector<std::string> kPaths = {"./src/App.py", "./src/b.py", "./repro_bug.py", "./tmp/x.js", "./Ünï/c.py"};

std::string text(std::mt19937& rng, std::size_t max_words) {
  std::string out;
  const std::size_t n = rng() % (max_words + 1);
  for (std::size_t i = 0; i < n; ++i) out += kWords[rng() % kWords.size()] + (rng() % 3 == 0 ? "\n" : " ");
  return base::cp_head(out, EDIT_TEXT_CHARS);
}

// One generated event of any kind, odd members now and then.
Json make_event(std::mt19937& rng, const std::string& tid, const std::string& at) {
  Json e = Json::object();
  const unsigned kind = rng() % 9;
  const char* kinds[] = {"file_view", "inspect",  "file_edit", "file_edit", "file_create",
                         "test_run",  "command", "tool",      "subagent"};
  e["ev"] = kinds[kind];
  e["at"] = at;
  e["tool"] = kind == 7 ? "think" : "Bash";
  e["ok"] = rng() % 5 == 0 ? Json(nullptr) : Json(rng() % 4 != 0);
  e["tid"] = tid;
  if (kind == 0 || kind == 2 || kind == 3 || kind == 4) e["path"] = kPaths[rng() % kPaths.size()];
  if (kind == 1 || kind == 5 || kind == 6 || kind == 8) {
    e["cmd"] = (kind == 5 ? "pytest tests/test_" : "make ") + std::to_string(rng() % 4) + " " + text(rng, 2);
  }
  if (kind == 2 || kind == 3) e["old"] = text(rng, 6);
  if (kind >= 2 && kind <= 4) e["new"] = text(rng, 8);
  if ((kind == 2 || kind == 3) && rng() % 3 == 0) e["symbol"] = kWords[rng() % kWords.size()];
  if (kind >= 2 && kind <= 4 && rng() % 6 == 0) e["scaffold"] = true;
  if (kind >= 5 && rng() % 2 == 0) e["result"] = text(rng, 10);
  switch (rng() % 24) {
    case 0: e["ok"] = "yes"; break;
    case 1: e["path"] = 42; break;
    case 2: e["ev"] = nullptr; break;
    case 3: e["obs"] = Json::array({"out", 1}); break;
    case 4: e["step"] = 1.5; break;
    case 5: e["result"] = Json{{"k", Json::array({1, 2})}}; break;
    case 6: e["cmd"] = Json::array({"a", nullptr}); break;
    default: break;
  }
  return e;
}

// Every view of a memory directory's ledger, as one text.
std::string all_views(const std::string& mem) {
  std::string out;
  const ParsedLedger p = _parsed_ledger(ledger_path(mem));
  out += p.coverage.to_json().dump() + "\n";
  for (const LedgerRecord* e : *p.all) out += line(*e);
  out += "durable " + std::to_string(p.durable->size()) + "\n";
  LedgerQuery q;
  q.limit = 0;
  const LedgerQueryResult all = query(mem, q);
  out += render_block(all.events, all.coverage) + "\n";
  for (const char* file : {"app.py", "./src/b.py", "ünï", "make"}) {
    LedgerQuery fq;
    fq.file = file;
    fq.kind = Json::array({"file_edit", "command", nullptr});
    fq.ok = true;
    out += render_block(query(mem, fq).events, all.coverage) + "\n";
  }
  const FlipsResult fl = flips(mem, nullptr, 0);
  out += render_flips(fl.transitions, fl.coverage) + "\n";
  for (const OutcomeTransition& t : fl.transitions) out += t.dump() + "\n";
  out += render_step_window(step_window(mem, Json::array({1, 5, 20, "x"}), 2, std::nullopt).events) + "\n";
  for (const char* question :
       {"why did step 5 fail in App.py?", "where did \"parse_dates\" first show", "日本語 handler alpha_mod bravo_x"}) {
    out += render_first_seen(first_seen(mem, question)) + "\n";
    out += render_events_block(relevant_events(mem, question).events) + "\n";
    out += connected_record(mem, question) + "\n";
    out += resonant_record(mem, question) + "\n";
  }
  out += durable_changes(mem) + "\n";
  out += activity_aggregates(mem) + "\n";
  out += story_digest(mem) + "\n";
  out += attempts_digest(mem) + "\n";
  out += render_events_block(_net_reverts(*p.all)) + "\n";
  return out;
}

// The latest complete line of each tool call, as a plain parse reads it.
std::map<std::string, Json> plain_records(const std::string& bytes) {
  std::map<std::string, Json> out;
  const std::size_t end = bytes.rfind('\n');
  if (end == std::string::npos) return out;
  for (const std::string& l : base::split_on(bytes.substr(0, end), "\n")) {
    std::optional<Json> rec = parse_json_line(l);
    if (!rec && !base::is_valid_utf8(l)) rec = parse_json_line(base::sanitize_utf8(l));
    if (!rec || !rec->is_object() || !base::truthy(rec->value("tid", Json()))) continue;
    out[base::dump_compact(rec->at("tid"))] = *rec;
  }
  return out;
}

// Generated ledgers grow in time order (with outcome lines for earlier
// calls, damaged and undecodable lines, a torn last line completed later:
// a record keeps the step it was first given, so calls coming in out of
// order would be numbered otherwise by a fresh parse),
// are compacted and replaced between reads. After every change the memo,
// extended where it can be, must give what a fresh parse of the same bytes
// gives in every view, and every record must read as its latest line.
TEST(CompactMemo, ViewsMatchAFreshParseThroughGrowthAndRewrites) {
  tamberlow::testing::TempDir dir;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    _clear_ledger_memo();
    const std::string mem = dir.path() + "/a" + std::to_string(seed);
    std::filesystem::create_directories(mem);
    const std::string lpath = ledger_path(mem);
    ASSERT_TRUE(base::atomic_write(lpath, ""));
    std::mt19937 rng(seed);
    std::vector<Json> made;
    std::string torn;
    int second = 0;
    for (int round = 0; round < 14; ++round) {
      std::string bytes = torn;
      torn.clear();
      const int n = 1 + static_cast<int>(rng() % 12);
      for (int k = 0; k < n; ++k) {
        if (rng() % 6 == 0 && !made.empty()) {
          // An outcome arriving for an earlier call: same time and texts.
          Json e = made[rng() % made.size()];
          e["ok"] = rng() % 2 == 0;
          if (rng() % 2 == 0) e["result"] = text(rng, 4);
          bytes += line(e);
          continue;
        }
        ++second;
        char at[32];
        std::snprintf(at, sizeof at, "2025-01-01T%02d:%02d:%02d", second / 3600, second / 60 % 60, second % 60);
        made.push_back(make_event(rng, "t" + std::to_string(made.size()), at));
        if (made.size() % 7 == 3 && made.back()["ev"] == "file_edit") {
          // An edit undone by the next one.
          Json undo = made.back();
          undo["tid"] = "t" + std::to_string(made.size());
          std::swap(undo["old"], undo["new"]);
          bytes += line(made.back());
          made.push_back(undo);
        }
        bytes += line(made.back());
        if (rng() % 15 == 0) bytes += "{damaged\n";
        if (rng() % 20 == 0) {
          bytes += "{\"tid\": \"bad\xff" + std::to_string(made.size()) + "\", \"ev\": \"command\", \"at\": \"" +
                   std::string(at) + "\"}\n";
        }
      }
      if (rng() % 4 == 0) {
        // The last line is still being written.
        ++second;
        char at[32];
        std::snprintf(at, sizeof at, "2025-01-01T%02d:%02d:%02d", second / 3600, second / 60 % 60, second % 60);
        made.push_back(make_event(rng, "t" + std::to_string(made.size()), at));
        const std::string last = line(made.back());
        const std::size_t cut = 1 + rng() % (last.size() - 2);
        bytes += last.substr(0, cut);
        torn = last.substr(cut);
      }
      // Written as it is: a torn line stays torn.
      const int fd = ::open(lpath.c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      ::close(fd);
      if (round % 5 == 4) {
        ASSERT_GE(rewrite_ledger(mem), 0);  // steps written into the records
      }
      if (round % 6 == 5) {
        // Replaced by a file of the same size and other texts.
        std::string now = *base::read_file(lpath);
        for (char& c : now) {
          if (c == 'x') c = 'y';
        }
        ASSERT_TRUE(base::atomic_write(lpath, now, base::TmpName::kUnique));
      }

      const std::string now = *base::read_file(lpath);
      const std::string fresh = dir.path() + "/b" + std::to_string(seed) + "_" + std::to_string(round);
      std::filesystem::create_directories(fresh);
      ASSERT_TRUE(base::atomic_write(ledger_path(fresh), now));
      ASSERT_EQ(all_views(mem), all_views(fresh)) << "seed " << seed << " round " << round;

      const std::map<std::string, Json> plain = plain_records(now);
      const ParsedLedger p = _parsed_ledger(lpath);
      ASSERT_EQ(p.all->size(), plain.size());
      for (const LedgerRecord* r : *p.all) {
        Json want = plain.at(base::dump_compact(r->at("tid")));
        if (!want.contains("step") || !want["step"].is_number_integer()) want["step"] = r->at("step");
        ASSERT_EQ(line(*r), line(want)) << "seed " << seed << " round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace tamberlow::event_journal
