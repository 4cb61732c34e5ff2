// Test-only helpers: a fixed home folder and builders of host transcript lines.
#pragma once

#include "engine/base/json_text.h"
#include "engine/base/path_norm.h"
#include "engine/base/value.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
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

// A sub-agent's record (a line made by `assistant`, `call` or `result`) as
// the main transcript carries it: inside a progress record of the call that
// started the sub-agent, stamped with the time it reached the main
// transcript.
inline std::string progress(const std::string& sub_line, const std::string& parent_tid = "toolu_task",
                            const std::string& timestamp = "2025-06-01T10:20:40.000Z") {
  Json inner = base::parse_json(sub_line).value();
  Json line = {{"parentUuid", "p"},
               {"isSidechain", false},
               {"type", "progress"},
               {"data", {{"message", std::move(inner)},
                         {"normalizedMessages", Json::array()},
                         {"type", "agent_progress"},
                         {"prompt", "look around"},
                         {"agentId", "a1b2c3"}}},
               {"toolUseID", "agent_msg_1"},
               {"parentToolUseID", parent_tid},
               {"timestamp", timestamp}};
  return base::dump_compact(line) + "\n";
}

// Lines made by the builders above as a host stamps them: with the id of the
// session they belong to and, in a sub-agent's own transcript (`agent_id`
// not empty), as a side chain of it.
inline std::string stamped(const std::string& text, const std::string& session_id,
                           const std::string& agent_id = "") {
  std::string out;
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    Json line = base::parse_json(std::string_view(text).substr(at, end - at)).value();
    line["isSidechain"] = !agent_id.empty();
    line["sessionId"] = session_id;
    if (!agent_id.empty()) line["agentId"] = agent_id;
    out += base::dump_compact(line) + "\n";
  }
  return out;
}

// The turns of a session as a host writes them: a prompt, the agent's calls
// and their results (some results far longer than a capture's tail, some
// inputs far longer than its overlap, now and then two calls in one
// message), a sub-agent whose calls and results come in progress records,
// and the agent's closing words. Turns are seconds apart.
inline std::vector<std::string> session_turns(std::mt19937& rng, int turns) {
  auto at = [](int i) {
    char ts[40];
    std::snprintf(ts, sizeof ts, "2025-06-01T%02d:%02d:%02d.000Z", 10 + i / 3600, i / 60 % 60, i % 60);
    return std::string(ts);
  };
  auto message = [](const char* role, const Json& content, const std::string& ts) {
    return base::dump_compact(Json{{"type", role}, {"message", {{"role", role}, {"content", content}}}, {"timestamp", ts}}) +
           "\n";
  };
  std::vector<std::string> out;
  int second = 0;
  for (int t = 0; t < turns; ++t) {
    std::string turn = message("user", "step " + std::to_string(t), at(second++));
    const std::string tid = "toolu_" + std::to_string(t);
    switch (rng() % 6) {
      case 0:
        turn += call(tid, "Write", {{"file_path", "/p/src/f" + std::to_string(t) + ".py"},
                                    {"content", std::string(3000 + rng() % 3000, 'w')}}, at(second++));
        turn += result(tid);
        break;
      case 1:
        turn += call(tid, "Bash", {{"command", "pytest -q tests/t" + std::to_string(t) + ".py"}}, at(second++));
        turn += result(tid, rng() % 2 == 0, std::string(61000 + rng() % 9000, 'o'));
        break;
      case 2:
        turn += call(tid, "Task", {{"description", "explore " + std::to_string(t)}}, at(second++));
        for (int s = 0; s < 3; ++s) {
          const std::string sub = tid + "_sub" + std::to_string(s);
          turn += progress(call(sub, "Read", {{"file_path", "/p/src/r" + std::to_string(s) + ".py"}}, at(second)), tid,
                           at(second));
          ++second;
          turn += progress(result(sub, false, std::string(rng() % 4000, 'r')), tid, at(second++));
        }
        turn += result(tid);
        break;
      case 3:
        turn += assistant(Json::array({tool_use(tid + "a", "Glob", {{"pattern", "src/**/*.py"}}),
                                       tool_use(tid + "b", "Grep", {{"pattern", "TODO"}})}),
                          at(second++));
        turn += result(tid + "a") + result(tid + "b", true);
        break;
      default:
        turn += call(tid, "Grep", {{"pattern", "needle" + std::to_string(t)}}, at(second++));
        turn += result(tid, false, std::string(rng() % 500, 'g'));
    }
    turn += message("assistant", Json::array({{{"type", "text"}, {"text", "done with step " + std::to_string(t)}}}),
                    at(second++));
    out.push_back(std::move(turn));
  }
  return out;
}

// The turns of session_turns in one text, and a last call still waiting for
// its result.
inline std::string session(std::mt19937& rng, int turns) {
  std::string out;
  for (const std::string& turn : session_turns(rng, turns)) out += turn;
  return out + call("toolu_last", "Bash", {{"command", "make"}}, "2025-06-01T12:00:00.000Z");
}

}  // namespace test_lines
}  // namespace tamberlow::event_journal
