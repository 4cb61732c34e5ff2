/*
 * Sets up a project with pinned and unpinned memories, an event log and an optional core, then
 * judges a retrieval by its text and by its traces. Each added entry's line is kept as the scoring
 * code renders it, so a block can be compared line by line. The check reads the use records, runs
 * the retrieval it was given, takes the block apart from the front and compares the ids it finds
 * with what was newly recorded. Working on differences lets one project serve many retrievals. The
 * core must be changed through set_core, which keeps the file and the copy used for comparison in
 * step.
 */
#include "engine/hooks/recall_daemon/shown_block.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/block_traces.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace ev = entry_vault;
using base::Json;

// 14 names make 14 pinned entries, more than the 12 ranked ones the default context level lets
// through.
constexpr const char* kNames[] = {"alpha", "bravo", "charlie", "delta",  "echo",  "foxtrot", "golf",
                                  "hotel", "india", "juliett", "kilo",  "lima",  "mike",    "november"};

constexpr std::string_view kCausalHead = "CAUSAL EVIDENCE (exact, from the event record — trust over inference):\n";
// Step 1 is the second event, as steps count from 0. The line break inside the edit's new text
// shows as ⏎, which keeps the digest entry on one line.
constexpr std::string_view kEditLine =
    "  ↳ last durable edit before it: [step 1] src/rate.py — return window.allow(request)⏎# fixed";
constexpr std::string_view kActivityHead = "## Relevant recorded activity (exact — the actual captured events)\n";

// Gives at least one line, even for empty text, and "a\n" gives "a" and "". A block that ends in a
// line break therefore shows up as an extra, empty line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t pos = 0;;) {
    const std::size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) return out;
    pos = nl + 1;
  }
}

// The lines of a file, the last one's break not making one more.
std::vector<std::string> file_lines(const std::string& path) {
  // A file that cannot be read counts as empty: its single empty line is dropped, which leaves no
  // lines.
  std::vector<std::string> all = split_lines(base::read_file(path).value_or(""));
  if (all.back().empty()) all.pop_back();
  return all;
}

// Budgets are compared in code points, not bytes: "—" counts 1, though it takes 3 bytes in UTF-8.
long long chars(std::string_view s) { return static_cast<long long>(base::cp_len(s)); }

std::multiset<std::string> as_set(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

// Takes `head`, up to the blank line after it, off the front of `rest`;
// false when `rest` does not begin with it.
bool take_block(std::string& rest, std::string_view head, std::string* taken) {
  // EXPECT only notes a failure and goes on, so the same conditions are tested again below before
  // anything is cut.
  EXPECT_TRUE(rest.starts_with(head)) << rest;
  const std::size_t end = rest.find("\n\n");
  EXPECT_NE(end, std::string::npos) << rest;
  if (!rest.starts_with(head) || end == std::string::npos) return false;
  *taken = rest.substr(0, end);
  rest.erase(0, end + 2);
  return true;
}

}  // namespace

// mem_ is computed from root_, since the parameter has been moved from by then; root_ must stay
// declared before mem_.
PinnedProject::PinnedProject(std::string root)
    : root_(std::move(root)), mem_(ev::scope_dir(root_, "", "project")) {
  EXPECT_TRUE(base::make_dirs(mem_));
  for (const std::string n : kNames) {
    add("Team rule " + n + ": the " + n + " deployment checklist item needs sign off from the release owner first", true);
  }
  for (int i = 0; i < 20; ++i) {
    add("Rate test note " + std::to_string(i) + ": the rate limiter test reads its window from config/rate.toml", false);
  }
  // A failed test, an edit, then the same test passing: the sequence from which the digest names
  // the edit as the last one before the pass.
  const std::vector<Json> events = {
      {{"ev", "test_run"}, {"cmd", "pytest -q tests/test_rate.py"}, {"ok", false}},
      {{"ev", "file_edit"}, {"path", "src/rate.py"}, {"old", ""}, {"new", "return window.allow(request)\n# fixed"},
       {"ok", true}},
      {{"ev", "test_run"}, {"cmd", "pytest -q tests/test_rate.py"}, {"ok", true}},
  };
  for (std::size_t step = 0; step < events.size(); ++step) {
    Json e = events[step];
    e["tid"] = fmt::format("t{}", step);
    // The step fills the last digit of the minute, so step 1 is 14:01:00. The form holds for up to
    // ten events.
    e["at"] = fmt::format("2025-03-01T14:0{}:00", step);
    e["tool"] = "Bash";
    EXPECT_TRUE(base::append_locked(mem_ + "/ledger.jsonl", base::dump_compact(e) + "\n"));
  }
}

void PinnedProject::add(const std::string& text, bool pinned) {
  ev::NewEntryOptions o;
  o.pinned = pinned;
  const Json e = ev::new_entry(text, "semantic", o);
  const std::string id = e["id"].get<std::string>();
  EXPECT_TRUE(ev::append_entry(ev::jsonl_path(mem_), e));
  line_of_[id] = scoring::fmt_retrieval_entry(e, scoring::_now_dt());
  if (pinned) pinned_.insert(id);
}

void PinnedProject::set_core(const std::string& core) {
  // The file gets the text as given and the copy is stripped, because the block shows the core
  // without the line break long_core ends with.
  core_ = base::strip(core);
  if (core.empty()) {
    // Also runs when no core has been written yet, so the check counts on remove_file reporting
    // success for an absent file.
    EXPECT_TRUE(base::remove_file(ev::core_path(mem_)));
  } else {
    EXPECT_TRUE(base::atomic_write(ev::core_path(mem_), core));
  }
}

std::string PinnedProject::long_core() {
  std::string core;
  // The size is tested before each line is added, so the result passes 6600 by less than a line.
  // That is more than the largest budget tried, 6000.
  for (int i = 0; core.size() < 6600; ++i) {
    core += "Core rule " + std::to_string(i) + ": every change to the deployment goes through review\n";
  }
  return core;
}

std::vector<std::string> PinnedProject::shown(const std::string& block, const Expected& want) const {
  std::string rest = block;
  std::string taken;
  // The parts are taken off in the order the block puts them: recorded activity, causal digest,
  // core, memory lines. Once a part is removed, or when it is not expected, its heading must not
  // occur in the rest.
  if (want.events) {
    if (!take_block(rest, kActivityHead, &taken)) return {};
    EXPECT_NE(taken.find("file_edit: src/rate.py"), std::string::npos) << block;
  }
  EXPECT_EQ(rest.find(kActivityHead), std::string::npos) << block;
  if (want.digest) {
    if (!take_block(rest, kCausalHead, &taken)) return {};
    EXPECT_TRUE(taken.ends_with(kEditLine)) << block;
  }
  EXPECT_EQ(rest.find(kCausalHead), std::string::npos) << block;
  long long used = 0;
  if (!core_.empty()) {
    const std::string head = ev::core_for_block(core_, want.budget) + "\n";
    EXPECT_TRUE(rest.starts_with(head)) << block;
    if (!rest.starts_with(head)) return {};
    // The core is charged without its line break, while each unpinned line below is charged with
    // one: a core of 45 and a line of 10 make 45 + 11 = 56.
    used += chars(head) - 1;
    rest.erase(0, head.size());
  }
  static const base::Regex id_tag(R"(\[m:([0-9a-f]+)\]$)");
  std::vector<std::string> ids;
  for (const std::string& line : split_lines(rest)) {
    const std::optional<base::Match> m = id_tag.search(line);
    const auto known = m ? line_of_.find(m->str(1)) : line_of_.end();
    // The id alone is not enough: the line must equal the one kept for it, so a line cut short
    // fails even if its tag survived.
    EXPECT_TRUE(known != line_of_.end() && known->second == line) << "not a whole memory line: " << line;
    if (known == line_of_.end()) continue;
    ids.push_back(known->first);
    // The pinned lines always go in and take none of the budget; an
    // unpinned one only into what the core and the unpinned lines before
    // it left.
    if (!pinned_.contains(known->first)) {
      used += chars(line) + 1;
      EXPECT_LE(used, want.budget) << line << " in\n" << block;
    }
  }
  for (const std::string& id : pinned_) {
    // Exactly one: a pinned entry that is missing fails here, and so does one shown twice.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1) << "pinned " << line_of_.at(id) << " in\n" << block;
  }
  return ids;
}

void PinnedProject::check(const Expected& want, const std::function<std::string()>& retrieve) const {
  SCOPED_TRACE(::testing::Message() << "budget " << want.budget << ", digest " << want.digest << ", events "
                                    << want.events << ", core " << core_.size());
  const std::string jp = ev::jsonl_path(mem_);
  const std::string co = ev::assoc_path(mem_);
  // Read before the retrieval runs, since earlier checks on the same project have left uses of
  // their own.
  const std::map<std::string, long long> uses_before = use_counts(jp);
  const std::size_t rows_before = co_use_rows(co).size();
  const std::vector<std::string> ids = shown(retrieve(), want);

  std::map<std::string, long long> used_once;
  for (const std::string& id : ids) used_once[id] = 1;
  EXPECT_EQ(uses_between(uses_before, use_counts(jp)), used_once);
  const std::vector<std::vector<std::string>> rows = co_use_rows(co);
  // Only a block with two or more memories adds a row, and then just one. ASSERT stops here on a
  // mismatch, before the last row is read.
  ASSERT_EQ(rows.size() - rows_before, ids.size() >= 2 ? 1u : 0u);
  if (ids.size() >= 2) {
    EXPECT_EQ(as_set(rows.back()), as_set(ids));
  }
  // The ring keeps the first 16 ids of an injection.
  const std::vector<std::string> ring = file_lines(ev::project_memory_dir(root_) + "/injected-recent.jsonl");
  ASSERT_FALSE(ring.empty());
  const Json ring_ids = base::parse_json(ring.back()).value_or(Json::object()).value("ids", Json::array());
  // For a block of 20 ids the first 16 are compared, for one of 14 all of them, in the order
  // shown.
  const auto head = ids.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(ids.size(), 16));
  EXPECT_EQ(ring_ids, Json(std::vector<std::string>(ids.begin(), head)));
}

}  // namespace tamberlow::recall_daemon::testing
