// Writers and readers against one daemon child for a bounded time: eight
// clients write (remember, upsert, extract, pin, forget, erase) while eight
// read (retrieve, search, list, events). Afterwards every acknowledged write
// is in the entries log exactly once, and no reply that began after a
// forget or an erase was acknowledged served that entry. The stand-in model
// server answers the models over HTTP. TAMBERLOW_SOAK_SECONDS lengthens the
// run (the suite's is short).
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

using SoakClock = std::chrono::steady_clock;

constexpr int kSoakWriters = 8;
constexpr int kSoakReaders = 8;

double soak_seconds() {
  const char* v = std::getenv("TAMBERLOW_SOAK_SECONDS");
  return v != nullptr && std::atof(v) > 0 ? std::atof(v) : 8.0;
}

// Words enough that two facts of the soak never read as the same fact.
std::string soak_text(std::mt19937& rng, const std::string& tag) {
  static const char* kWords[] = {"granite", "kestrel", "lantern", "mosaic",  "nutmeg",  "orchid",  "quartz",
                                 "saffron", "tundra",  "vortex",  "willow",  "yonder",  "zephyr",  "basalt",
                                 "cobalt",  "dynamo",  "ember",   "fjord",   "gazebo",  "harbor",  "igloo",
                                 "jasper",  "krypton", "lagoon",  "marble",  "nebula",  "obsidian", "pylon"};
  std::string s = "Soak fact " + tag + ":";
  for (int i = 0; i < 7; ++i) s += std::string(" ") + kWords[rng() % std::size(kWords)];
  return s + ".";
}

// What the writers had acknowledged, and when.
struct SoakLedger {
  std::mutex mu;
  std::set<std::string> written;                          // ids stored
  std::map<std::string, SoakClock::time_point> forgotten;  // id -> acknowledged at
  std::map<std::string, SoakClock::time_point> erased;
  long extracts = 0;

  void note(std::map<std::string, SoakClock::time_point>& into, const std::string& id) {
    std::lock_guard<std::mutex> hold(mu);
    into.emplace(id, SoakClock::now());
  }
  // Whether a reply that began at `start` must not hold `id`.
  bool gone_before(const std::string& id, SoakClock::time_point start) {
    std::lock_guard<std::mutex> hold(mu);
    for (const auto* m : {&forgotten, &erased}) {
      if (auto it = m->find(id); it != m->end() && it->second < start) return true;
    }
    return false;
  }
};

// The entry ids a read reply carries.
void soak_ids_in(const Json& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    if (const Json* id = base::find(v, "id"); id != nullptr && id->is_string()) out.push_back(*id);
    for (const auto& [k, child] : v.items()) soak_ids_in(child, out);
  } else if (v.is_array()) {
    for (const Json& child : v) soak_ids_in(child, out);
  }
}

TEST(Soak, WritersAndReadersAtOnceLoseAndReviveNothing) {
  tamberlow::testing::TempDir tmp;
  const std::string url = standin_models::scripted_server(
      tmp, Json::array({{{"match", "TRANSCRIPT:"},
                         {"reply", R"([{"text": "The soak project keeps its fixtures under tests/fixtures.", "type": "semantic"}])"}}}));
  ASSERT_FALSE(url.empty());
  DaemonChild d(real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}, {"TAMBERLOW_LLM_URL", url},
                             {"HOME", tmp.file("home")}}));
  ASSERT_TRUE(d.wait_embedder()) << d.err();
  const std::string project = tmp.file("project");
  ASSERT_TRUE(base::make_dirs(project));
  const auto request = [&](Json req) {
    req["root"] = project;
    req["ws"] = "w1";
    return d.call(req, 60.0);
  };

  SoakLedger acked;
  std::atomic<long> reads{0}, writes{0}, failures{0}, served_gone{0};
  // The first failures, as they came, so a failed soak says what failed.
  std::mutex failed_mu;
  std::vector<std::string> failed;
  const auto failure = [&](const std::string& what) {
    ++failures;
    std::lock_guard<std::mutex> hold(failed_mu);
    if (failed.size() < 8) failed.push_back(what.substr(0, 300));
  };
  // The soak lasts its seconds, and on a slow machine on until it has made
  // writes and reads enough to mean something; a daemon that stops
  // answering ends it at the cap.
  constexpr long kEnough = 41;
  const auto until = SoakClock::now() + std::chrono::duration<double>(soak_seconds());
  const auto cap = until + std::chrono::seconds(240);
  const auto go_on = [&](const std::atomic<long>& done) {
    const SoakClock::time_point now = SoakClock::now();
    return now < cap && (now < until || done.load() < kEnough);
  };
  std::vector<std::thread> clients;
  for (int w = 0; w < kSoakWriters; ++w) {
    clients.emplace_back([&, w] {
      std::mt19937 rng(4111 + w);
      std::vector<std::string> mine;  // acknowledged, not yet forgotten or erased
      for (int n = 0; go_on(writes); ++n) {
        const std::string tag = std::to_string(w) + "-" + std::to_string(n);
        try {
          const int pick = static_cast<int>(rng() % 10);
          if (pick < 3) {
            const Json r = request({{"op", "remember"}, {"text", soak_text(rng, tag)}});
            if (r.value("ok", false) && r.contains("id")) {
              std::lock_guard<std::mutex> hold(acked.mu);
              acked.written.insert(r["id"].get<std::string>());
              mine.push_back(r["id"].get<std::string>());
            } else if (!r.value("ok", false)) {
              failure("remember: " + r.dump());
            }
          } else if (pick < 6) {
            const std::string id = "soak-" + tag;
            Json entry = entry_vault::new_entry(soak_text(rng, tag), "semantic");
            entry["id"] = id;
            const Json r = request({{"op", "upsert"}, {"entry", entry}});
            if (r.value("ok", false)) {
              std::lock_guard<std::mutex> hold(acked.mu);
              acked.written.insert(id);
              mine.push_back(id);
            } else {
              failure("upsert: " + r.dump());
            }
          } else if (pick == 6 && w == 0) {
            const Json r = request({{"op", "extract"},
                                    {"transcript", R"({"type": "user", "message": {"role": "user", "content": "where are fixtures"}})" "\n"}});
            if (r.value("ok", false)) {
              std::lock_guard<std::mutex> hold(acked.mu);
              ++acked.extracts;
            }
          } else if (!mine.empty()) {
            const std::size_t at = rng() % mine.size();
            const std::string id = mine[at];
            const std::string op = pick == 7 ? "pin" : pick == 8 ? "forget" : pick == 9 ? "erase" : "pin";
            const Json r = request({{"op", op}, {"id", id}});
            if (r.value("ok", false) && op != "pin") {
              acked.note(op == "forget" ? acked.forgotten : acked.erased, id);
              mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(at));
            }
          }
          ++writes;
        } catch (const std::exception& e) {
          failure(std::string("writer: ") + e.what());
        }
      }
    });
  }
  for (int r = 0; r < kSoakReaders; ++r) {
    clients.emplace_back([&, r] {
      std::mt19937 rng(5111 + r);
      static const char* kOps[] = {"retrieve", "search", "list", "events"};
      while (go_on(reads)) {
        const std::string op = kOps[rng() % 4];
        const SoakClock::time_point start = SoakClock::now();
        try {
          const Json reply = request({{"op", op}, {"query", "soak fact granite harbor"}, {"limit", 50}});
          if (!reply.is_object() || reply.contains("error")) failure(op + ": " + reply.dump());
          std::vector<std::string> ids;
          soak_ids_in(reply, ids);
          for (const std::string& id : ids) {
            if (acked.gone_before(id, start)) {
              ++served_gone;
              ADD_FAILURE() << op << " served " << id << " after it was forgotten or erased";
            }
          }
          ++reads;
        } catch (const std::exception& e) {
          failure(op + ": " + e.what());
        }
      }
    });
  }
  for (std::thread& c : clients) c.join();

  // Every acknowledged write is in the log exactly once (an erased one not
  // at all), and a forgotten one is no longer current.
  const std::string log = entry_vault::jsonl_path(entry_vault::scope_dir(project, "w1", "channel"));
  std::map<std::string, int> versions;
  std::set<std::string> current;
  for (const entry_vault::Record& e : entry_vault::load_entries(log)) ++versions[e->value("id", "")];
  for (const entry_vault::Record& e : entry_vault::current_entries(entry_vault::load_entries(log))) {
    current.insert(e->value("id", ""));
  }
  long lost = 0, doubled = 0, revived = 0;
  for (const std::string& id : acked.written) {
    const int n = versions[id];
    if (acked.erased.contains(id)) {
      revived += n != 0;
    } else {
      lost += n == 0;
      doubled += n > 1;
      revived += acked.forgotten.contains(id) && current.contains(id);
    }
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(revived, 0);
  const std::string daemon_log = d.err();
  EXPECT_EQ(failures.load(), 0) << base::join(failed, "\n") << "\nthe daemon's log, its end:\n"
                                << daemon_log.substr(daemon_log.size() - std::min<std::size_t>(daemon_log.size(), 6000));
  EXPECT_GE(writes.load(), kEnough);
  EXPECT_GE(reads.load(), kEnough);
  ASSERT_TRUE(d.running()) << d.err();
  EXPECT_EQ(d.err().find("Sanitizer"), std::string::npos) << d.err();
  std::printf("soak: %ld writes (%zu stored, %zu forgotten, %zu erased, %ld extracts), %ld reads; "
              "%ld lost, %ld duplicated, %ld revived, %ld served after removal\n",
              writes.load(), acked.written.size(), acked.forgotten.size(), acked.erased.size(), acked.extracts,
              reads.load(), lost, doubled, revived, served_gone.load());
  model_runtime::kill_spawned_llms();
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
