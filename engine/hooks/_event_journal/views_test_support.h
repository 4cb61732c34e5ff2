// Test-only: a memory directory whose ledger a view test writes event by
// event, and the fixture ledger most view tests read.
#pragma once

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tamberlow::event_journal::testing {

using base::Json;

// Edges handed to the graph views in place of the graph file.
inline GraphEdges edges_of(std::vector<Json> edges) {
  struct Held {
    std::vector<Json> store;
    std::vector<const Json*> ptrs;
  };
  auto held = std::make_shared<Held>();
  held->store = std::move(edges);
  for (const Json& e : held->store) held->ptrs.push_back(&e);
  return GraphEdges(held, &held->ptrs);
}

// A memory directory whose ledger the test writes line by line: every event
// gets a tid and, unless it names its own, a time one minute after the last.
class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_dir_ = dir_.path() + "/mem";
    base::make_dirs(mem_dir_);
    _clear_ledger_memo();
  }
  void TearDown() override { _clear_ledger_memo(); }

  // Appends one event; `extra` may override "at" (null leaves it out).
  void add(const std::string& ev, const Json& extra = Json::object()) {
    Json e = {{"ev", ev}, {"tool", "Bash"}};
    const int minute = count_;
    char at[32];
    std::snprintf(at, sizeof at, "2024-05-02T%02d:%02d:00", 14 + minute / 60, minute % 60);
    e["at"] = at;
    e["tid"] = fmt::format("t{}", count_++);
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (it.key() == "at" && it.value().is_null()) {
        e.erase("at");
      } else {
        e[it.key()] = it.value();
      }
    }
    ASSERT_TRUE(base::append_locked(mem_dir_ + "/ledger.jsonl", base::dump_compact(e) + "\n"));
  }
  void run(const std::string& cmd, const Json& ok, const Json& extra = Json::object()) {
    Json fields = extra;
    fields["cmd"] = cmd;
    fields["ok"] = ok;
    add("test_run", fields);
  }
  void edit(const std::string& path, const std::string& new_text, const Json& extra = Json::object()) {
    Json fields = extra;
    fields["path"] = path;
    fields["new"] = new_text;
    if (!fields.contains("ok")) fields["ok"] = true;
    add("file_edit", fields);
  }

  // The fixture most tests read: a pass, an edit, a failing rerun behind a
  // directory change and a redirection, and a passing rerun.
  void write_fixture() {
    run("pytest -x tests/a.py", true);
    edit("src/app.py", "x = 1", {{"symbol", "parse_dates"}, {"old", "a\nb"}});
    run("cd /repo && python -m pytest tests/a.py -q > out.txt", false);
    run("pytest tests/a.py", true);
  }

  static std::vector<long long> steps(const EventList& events) {
    std::vector<long long> out;
    for (const LedgerRecord* e : events) {
      const FieldValue step = e->get("step");
      out.push_back(step.is_null() ? -1LL : step.get<long long>());
    }
    return out;
  }

  tamberlow::testing::TempDir dir_;
  std::string mem_dir_;
  int count_ = 0;
};

}  // namespace tamberlow::event_journal::testing
