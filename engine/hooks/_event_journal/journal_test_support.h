// Test-only helpers: a fixed home folder and builders of host transcript lines.
#pragma once

#include "engine/base/json_text.h"
#include "engine/base/path_norm.h"
#include "engine/base/value.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlow::event_journal {

// HOME is /home/user (a path without links) unless a test says otherwise,
// and tmp_ is a fresh folder by its real path.
class HomeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    use_home("/home/user");
    tmp_ = base::realpath_lenient(dir_.path());
  }
  void TearDown() override { reset_home_real_for_tests(); }

  void use_home(const std::string& home) {
    env_.set("HOME", home);
    reset_home_real_for_tests();
  }

  testing::EnvGuard env_;
  testing::TempDir dir_;
  std::string tmp_;
};

// One ledger line as the journal writes it.
inline std::string line(const base::Json& e) { return base::dump_spaced(e, base::NonAscii::kKeep) + "\n"; }
inline std::string line(const LedgerRecord& e) { return line(e.to_json()); }

// The tool-call ids of events, in order.
inline std::vector<std::string> tids(const EventList& events) {
  std::vector<std::string> out;
  for (const LedgerRecord* e : events) out.push_back(std::string(e->get("tid").str()));
  return out;
}

namespace test_lines {

using base::Json;

inline Json tool_use(const std::string& tid, const std::string& name, const Json& input) {
  return {{"type", "tool_use"}, {"id", tid}, {"name", name}, {"input", input}};
}

inline std::string assistant(const Json& blocks, const std::string& timestamp = "2025-06-01T10:20:30.123Z") {
  Json line = {{"parentUuid", "p"}, {"type", "assistant"},
               {"message", {{"role", "assistant"}, {"content", blocks}}}};
  if (!timestamp.empty()) line["timestamp"] = timestamp;
  return base::dump_compact(line) + "\n";
}

inline std::string call(const std::string& tid, const std::string& name, const Json& input,
                        const std::string& timestamp = "2025-06-01T10:20:30.123Z") {
  return assistant(Json::array({tool_use(tid, name, input)}), timestamp);
}

inline std::string result(const std::string& tid, const Json& is_error = false, const std::string& output = "done") {
  Json block = {{"tool_use_id", tid}, {"type", "tool_result"}, {"content", output}};
  if (!is_error.is_null()) block["is_error"] = is_error;
  Json line = {{"type", "user"}, {"message", {{"role", "user"}, {"content", Json::array({block})}}},
               {"timestamp", "2025-06-01T10:20:31.000Z"}};
  return base::dump_compact(line) + "\n";
}

}  // namespace test_lines
}  // namespace tamberlow::event_journal
