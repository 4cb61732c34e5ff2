// A synthetic event ledger and relation graph for the benchmarks of the
// ledger views and the "events" op. The ledgers mix 40% file views and
// inspections, 25% edits, 30% test runs and commands (about 10% of them
// failing) and 5% reasoning turns, one event a second.
#pragma once

#include "engine/base/json_text.h"
#include "engine/base/time.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <string>

namespace tamberlow::bench::ledger {

using tamberlow::base::Json;

// The tool-call id of event i.
inline std::string tid(int i) { return "toolu_" + std::to_string(100000000 + i); }

// One event a second from 2025-01-01, as "YYYY-MM-DDTHH:MM:SS".
inline std::string stamp(int i) { return tamberlow::base::iso_from_unix(1735689600.0 + i, false).substr(0, 19); }

// Words of the project the events and questions are made of.
inline std::string word(std::mt19937& rng) {
  static const char* kWords[] = {"parse_dates", "handler", "compute", "session", "config", "loader", "retry",
                                 "timeout", "cache", "index", "render", "schema", "token", "buffer", "client",
                                 "server", "request", "response", "payload", "encode", "decode", "stream"};
  return std::string(kWords[rng() % std::size(kWords)]) + "_" + std::to_string(rng() % 200);
}

inline std::string path(std::mt19937& rng) {
  return "./src/pkg" + std::to_string(rng() % 40) + "/module_" + std::to_string(rng() % 50) + ".py";
}

inline std::string code(std::mt19937& rng, int words) {
  std::string out;
  for (int w = 0; w < words; ++w) {
    out += w % 6 == 5 ? "\n    " : " ";
    out += word(rng) + (w % 3 == 0 ? " = " : "(");
  }
  return out;
}

inline Json make_event(int i, std::mt19937& rng) {
  Json e = {{"at", stamp(i)}, {"tid", tid(i)}};
  const unsigned kind = rng() % 100;
  if (kind < 40) {
    if (kind < 25) {
      e.update({{"ev", "file_view"}, {"tool", "Read"}, {"ok", true}, {"path", path(rng)}});
    } else {
      e.update({{"ev", "inspect"}, {"tool", "Grep"}, {"ok", true}, {"cmd", word(rng) + " " + word(rng)}});
    }
  } else if (kind < 65) {
    e.update({{"ev", "file_edit"}, {"tool", "Edit"}, {"ok", true}, {"path", path(rng)}, {"symbol", word(rng)},
              {"old", code(rng, 12)}, {"new", code(rng, 16)}});
  } else if (kind < 95) {
    const bool test = kind < 80;
    const std::string cmd = test ? "cd /home/dev/project && python -m pytest tests/test_module_" +
                                       std::to_string(rng() % 80) + ".py -x -q 2>&1 | tail -40"
                                 : "git diff --stat HEAD~" + std::to_string(rng() % 9) + " -- src/pkg" +
                                       std::to_string(rng() % 40) + " && make " + word(rng);
    e.update({{"ev", test ? "test_run" : "command"}, {"tool", "Bash"}, {"ok", rng() % 10 != 0}, {"cmd", cmd}});
    if (rng() % 4 == 0) e["result"] = "FAILED " + word(rng) + " AssertionError in " + word(rng) + "\n" + code(rng, 8);
  } else {
    e.update({{"ev", "tool"}, {"tool", "think"}, {"ok", true}, {"new", code(rng, 20)}});
  }
  return e;
}

// 20,000 edges over the events of a ledger: "precedes" links between
// neighbouring events, causes naming events and symbols, files implementing
// names, and relations the views pass over.
inline void write_graph(const std::string& mem, int events) {
  std::mt19937 rng(5);
  std::string text;
  for (int k = 0; k < 20000; ++k) {
    const int i = static_cast<int>(rng() % events);
    Json e;
    switch (k % 4) {
      case 0: e = {{"src", tid(i)}, {"rel", "precedes"}, {"dst", tid(std::min(events - 1, i + 1))}}; break;
      case 1: e = {{"src", k % 8 == 1 ? tid(i) : word(rng)}, {"rel", k % 3 ? "caused_fix" : "caused_break"},
                   {"dst", word(rng)}, {"node", word(rng)}}; break;
      case 2: e = {{"src", word(rng)}, {"rel", "implemented_in"}, {"dst", path(rng)}}; break;
      default: e = {{"src", word(rng)}, {"rel", "relates_to"}, {"dst", word(rng)}}; break;
    }
    e["at"] = "2025-01-01T00:00:00Z";
    text += tamberlow::base::dump_compact(e) + "\n";
  }
  std::ofstream(tamberlow::relation_web::graph_path(mem), std::ios::binary | std::ios::trunc) << text;
}

// `events` events from a fixed seed as the ledger of `mem` (which exists).
inline void write_ledger(const std::string& mem, int events) {
  std::mt19937 rng(42);
  std::string text;
  for (int i = 0; i < events; ++i) text += tamberlow::base::dump_compact(make_event(i, rng)) + "\n";
  std::ofstream(tamberlow::event_journal::ledger_path(mem), std::ios::binary | std::ios::trunc) << text;
}

}  // namespace tamberlow::bench::ledger
