// The daemon program as a process among others: how it stops, what it
// leaves running, and how it holds up against slow clients and a process
// limit. Model servers are told apart by a temporary path in their command
// line, never by program name.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/process.h"
#include "engine/base/process_look.h"
#include "engine/hooks/_embedding_cache/embedding_cache.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_model_runtime/standin_process.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/connection.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/processes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <linux/sockios.h>
#include <map>
#include <poll.h>
#include <set>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace ss = socket_shim;
using Clock = std::chrono::steady_clock;
using tamberlow::testing::pids_with_arg;
using tamberlow::testing::wait_no_process_with;

// A placeholder model file per role below `models` (the stand-in serves
// any file).
std::map<std::string, std::string> standin_models_env(const tamberlow::testing::TempDir& models,
                                                      std::initializer_list<const char*> roles) {
  std::map<std::string, std::string> env{{"TAMBERLOW_LLM_BIN", tamberlow::testing::model_server_bin()}};
  for (const char* role : roles) {
    std::string var = std::string("TAMBERLOW_") + role + "_GGUF";
    for (char& c : var) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    env[var] = models.write(std::string(role) + "/model.gguf", "dim=8\n");
  }
  return env;
}

// Bytes sent on `c` that the other end has not read yet: a connection still
// waiting in the listen queue holds them all.
int unread_by_peer(const ss::TransportConnection& c) {
  int n = -1;
  return ::ioctl(c.native_handle(), SIOCOUTQ, &n) == 0 ? n : -1;
}

bool wait_online(DaemonChild& d) {
  const auto online = [](const Json& ping) { return ping["status"]["online"] == true; };
  return online(call_until(d, Json{{"op", "ping"}}, online));
}

// The request is sent in two halves around the stop. The daemon gives a
// request two seconds to arrive whole; a machine too busy to hand over the
// second half in time gets the time-out answer (still an answer), and the
// run is made again.
TEST(DaemonStop, ARequestInFlightIsFinishedBeforeTheExit) {
  for (int attempt = 1;; ++attempt) {
    SCOPED_TRACE(attempt);
    DaemonChild d;
    ASSERT_TRUE(d.wait_listening()) << d.err();
    ss::TransportConnection c = ss::connect(d.sock(), 10.0);
    c.sendall("{\"op\": \"pi");
    // The daemon has read the first half: the connection is one of its own,
    // not one still waiting to be taken (those are told the daemon is
    // stopping).
    ASSERT_TRUE(tamberlow::testing::wait_until([&] { return unread_by_peer(c) == 0; }, 60.0));
    d.signal(SIGTERM);
    // No new client can come in, the one in flight is still served.
    EXPECT_TRUE(tamberlow::testing::wait_until([&] { return !base::file_exists(d.sock()); }, 60.0));
    const bool still_running = d.running();
    try {
      c.sendall("ng\"}\n");
    } catch (const ss::OsError&) {  // timed out, answered and closed already
    }
    const Json reply = base::parse_json(ss::read_until_newline(c, ss::REPLY_CAP)).value_or(Json());
    c.close();
    EXPECT_EQ(d.wait_exit(60.0), 0);
    if (reply == Json{{"error", "timed out"}} && attempt < 5) continue;
    EXPECT_TRUE(still_running);
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    break;
  }
}

// Idle clients hold every reading place, so the requests sent behind them
// wait in the listen queue when a stop begins: each of them is answered,
// not cut off, and so are the idle ones. A machine so slow that the idle
// ones timed out (and the queue was served) before the stop makes the run
// again.
TEST(DaemonStop, EveryClientInTheListenQueueIsAnswered) {
  for (int attempt = 1;; ++attempt) {
    SCOPED_TRACE(attempt);
    DaemonChild d;
    ASSERT_TRUE(d.wait_listening()) << d.err();
    std::vector<ss::TransportConnection> idle;
    for (int i = 0; i < 64; ++i) idle.push_back(ss::connect(d.sock(), 60.0));  // MAX_READING
    ASSERT_TRUE(d.wait_err("64 connections reading their request: new ones wait", 30.0)) << d.err();
    std::vector<ss::TransportConnection> queued;
    for (int i = 0; i < 16; ++i) {  // the listen backlog
      queued.push_back(ss::connect(d.sock(), 60.0));
      queued.back().sendall("{\"op\": \"ping\"}\n");
    }
    d.signal(SIGTERM);
    int told_stopping = 0;
    for (ss::TransportConnection& c : queued) {
      const std::string line = ss::read_until_newline(c, ss::REPLY_CAP);
      const Json reply = base::parse_json(line).value_or(Json());
      const bool stopping = reply == Json{{"error", "the daemon is stopping"}};
      EXPECT_TRUE(stopping || reply["ok"] == true) << line;
      told_stopping += stopping ? 1 : 0;
      c.close();
    }
    for (ss::TransportConnection& c : idle) {
      EXPECT_EQ(ss::read_until_newline(c, ss::REPLY_CAP), "{\"error\": \"timed out\"}\n");
      c.close();
    }
    EXPECT_EQ(d.wait_exit(60.0), 0);
    if (told_stopping == 0 && attempt < 5) continue;
    EXPECT_EQ(told_stopping, 16);
    break;
  }
}

// A stop while a store's vectors are made beside the retrieval that began
// them, their one bulk call at a time held by the server: no call starts
// after the stop, a call under way that answers within the stop's wait
// has its vectors kept whole, and one that never answers holds the stop no
// longer than that wait. The daemon ends with status 0 either way.
TEST(DaemonStop, TheVectorMakingBesideARequestEndsWithTheCallItHasUnderWay) {
  struct Case {
    const char* name;
    bool answers;
  };
  for (const Case& c : {Case{"the held call answers", true}, Case{"the held call never answers", false}}) {
    SCOPED_TRACE(c.name);
    tamberlow::testing::TempDir tmp;
    const std::string hold = tmp.file("hold-bulk");
    model_runtime::testing::StandInProcess server({"-np", "2"}, {{"STANDIN_HOLD_BULK_FILE", hold}});
    ASSERT_FALSE(server.url().empty());
    const std::string project = tmp.file("p");
    ASSERT_TRUE(base::make_dirs(project));
    const std::string mem = entry_vault::project_memory_dir(project);
    std::set<std::string> ids;
    for (int i = 0; i < 60; ++i) {
      const Json e = entry_vault::new_entry(fmt::format("Job {} writes its rows to audit/{}.", i, i), "semantic");
      ASSERT_TRUE(entry_vault::append_entry(entry_vault::jsonl_path(mem), e));
      ids.insert(e.value("id", ""));
    }
    DaemonOptions opts = real_daemon({{"TAMBERLOW_EMBED_URL", server.url()}, {"TAMBERLOW_RERANK_URL", server.url()}});
    opts.product_vector_wait = true;
    DaemonChild d(opts);
    ASSERT_TRUE(d.wait_embedder()) << d.err();
    ASSERT_TRUE(base::atomic_write(hold, "held\n"));
    // A prompt's retrieval, which answers with the vectors there are.
    EXPECT_TRUE(d.call({{"op", "retrieve"},
                        {"root", project},
                        {"query", "where does job 7 write its rows?"},
                        {"context", "standard"}})
                    .contains("block"));
    ASSERT_TRUE(tamberlow::testing::wait_until(
        [&] { return server.metric("llamacpp:requests_processing") == 1; }, 60.0))
        << "the making's first call is held";
    d.signal(SIGTERM);
    ASSERT_TRUE(tamberlow::testing::wait_until([&] { return !base::file_exists(d.sock()); }, 60.0));
    if (c.answers) {
      ASSERT_TRUE(base::remove_file(hold));
    }
    EXPECT_EQ(d.wait_exit(120.0), 0) << d.err();

    std::vector<int> bulk;  // the texts of each call of the making
    for (const Json& r : server.requests()) {
      if (r.value("path", "") == "/v1/embeddings" && r.value("inputs", 0) > 1) bulk.push_back(r.value("inputs", 0));
    }
    const std::shared_ptr<const embedding_cache::EmbeddingMap> kept =
        embedding_cache::_load_embed_cache(mem, "url:" + server.url());
    std::size_t with_vectors = 0;
    for (const std::string& id : ids) {
      if (const std::optional<embedding_cache::Vector> v = kept->find(id)) {
        EXPECT_EQ(v->size(), 16u);
        ++with_vectors;
      }
    }
    if (c.answers) {
      ASSERT_EQ(bulk.size(), 1u) << "no call after the stop";
      EXPECT_EQ(with_vectors, static_cast<std::size_t>(bulk[0])) << "what the call made is kept";
    } else {
      EXPECT_TRUE(bulk.empty());
      EXPECT_EQ(with_vectors, 0u);
    }
  }
}

// A request still in the works when the stop's grace is over (its
// extraction waits on a model that does not answer) is told the daemon is
// stopping before the daemon ends.
TEST(DaemonStop, ARequestTheGraceCannotSeeThroughIsAnswered) {
  tamberlow::testing::TempDir project;
  std::optional<standin_models::ScriptedServer> extractor;
  {
    tamberlow::testing::EnvGuard env;
    env.set("STANDIN_DELAY_MS", "600000");
    extractor.emplace();
  }
  ASSERT_FALSE(extractor->url().empty());
  DaemonChild d(real_daemon({{"TAMBERLOW_LLM_URL", extractor->url()}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  ss::TransportConnection c = ss::connect(d.sock(), 60.0);
  const std::string turn =
      R"({"type": "user", "message": {"role": "user", "content": "build the parser"}})" "\n"
      R"({"type": "assistant", "message": {"role": "assistant", "content": [{"type": "tool_use", "id": "toolu_1", "name": "Bash", "input": {"command": "make parser"}}]}})" "\n";
  c.sendall(base::dump_compact(Json{{"op", "extract"}, {"root", project.path()}, {"transcript", turn}}) + "\n");
  c.shutdown(SHUT_WR);
  // The extraction has asked the model, which holds its answer back.
  ASSERT_TRUE(tamberlow::testing::wait_until([&] { return extractor->last_prompt().has_value(); }, 60.0)) << d.err();
  d.signal(SIGTERM);
  EXPECT_EQ(ss::read_until_newline(c, ss::REPLY_CAP), "{\"error\": \"the daemon is stopping\"}\n");
  c.close();
  EXPECT_EQ(d.wait_exit(60.0), 0);
}

TEST(ModelServers, DieWithADaemonKilledOutright) {
  tamberlow::testing::TempDir models;
  DaemonChild d(real_daemon(standin_models_env(models, {"embed", "rerank"})));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  ASSERT_TRUE(wait_online(d)) << d.err();
  ASSERT_FALSE(pids_with_arg(models.path()).empty());
  d.signal(SIGKILL);
  EXPECT_EQ(d.wait_exit(60.0), 128 + SIGKILL);
  EXPECT_TRUE(wait_no_process_with(models.path(), 60.0)) << pids_with_arg(models.path()).size();
}

// A server program that is a wrapper starting the server without exec, or
// in a session of its own: the server ends with the daemon that started
// it, stopped twice over, and the one a daemon killed outright leaves (its
// wrapper dies with it) is ended by the next daemon on the data root, which
// knows it by its mark when it left the wrapper's group, and by the
// program its line names when it carries no mark (its environment cleared).
TEST(ModelServers, AWrapperLeavesNoServerBehind) {
  const struct Wrapper {
    const char* name;
    const char* start;  // the words before the server's command
    const char* after;  // the words after it
  } wrappers[] = {
      {"without exec", "", "\nstatus=$?\nexit $status\n"},
      {"without exec, its environment cleared", "env -i ", "\nstatus=$?\nexit $status\n"},
      {"setsid in the background", "setsid ", " &\nwait $!\n"},
      {"setsid -w", "exec setsid -w ", "\n"},
  };
  for (const Wrapper& w : wrappers) {
    SCOPED_TRACE(w.name);
    tamberlow::testing::TempDir models, root;
    std::map<std::string, std::string> env = standin_models_env(models, {"embed"});
    const std::string wrapper = models.write(
        "wrapper", "#!/bin/sh\n" + std::string(w.start) + "\"" + env["TAMBERLOW_LLM_BIN"] + "\" \"$@\"" + w.after);
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    env["TAMBERLOW_LLM_BIN"] = wrapper;
    env["TAMBERLOW_DATA_DIR"] = root.path();
    for (const char* end : {"stopped", "stopped again", "killed outright"}) {
      SCOPED_TRACE(end);
      DaemonChild d(real_daemon(env));
      ASSERT_TRUE(d.wait_listening()) << d.err();
      ASSERT_TRUE(wait_online(d)) << d.err();
      EXPECT_EQ(pids_with_arg(models.path()).size(), 2u);  // the wrapper and its server
      if (std::string_view(end) != "killed outright") {
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(60.0), 0);
        EXPECT_TRUE(wait_no_process_with(models.path(), 60.0)) << pids_with_arg(models.path()).size();
        continue;
      }
      d.signal(SIGKILL);
      EXPECT_EQ(d.wait_exit(60.0), 128 + SIGKILL);
      // The wrapper dies with it; the server it started is left.
      EXPECT_TRUE(tamberlow::testing::wait_until([&] { return pids_with_arg(models.path()).size() == 1; }, 60.0))
          << pids_with_arg(models.path()).size();
    }
    DaemonChild next(real_daemon({{"TAMBERLOW_DATA_DIR", root.path()}}));
    ASSERT_TRUE(next.wait_listening()) << next.err();
    EXPECT_TRUE(wait_no_process_with(models.path(), 60.0)) << pids_with_arg(models.path()).size();
  }
}

// A stop while the servers are still starting: each start either ends in
// the set the stop kills or is not made.
TEST(ModelServers, AStopWhileTheyStartLeavesNoneRunning) {
  tamberlow::testing::TempDir models;
  const auto env = standin_models_env(models, {"embed", "rerank"});
  for (int delay_ms : {0, 10, 20}) {
    DaemonChild d(real_daemon(env));
    ASSERT_TRUE(d.wait_listening()) << d.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(60.0), 0) << delay_ms;
    EXPECT_TRUE(wait_no_process_with(models.path(), 60.0)) << delay_ms;
  }
}

// Servers a killed daemon left behind (here stand-ins: "tail -f" on a file
// of this test) are stopped by the next daemon on the data root; the
// servers of a daemon that still runs (this test process) are not.
TEST(ModelServers, ALaterDaemonStopsTheRecordedServersOfADeadDaemon) {
  tamberlow::testing::TempDir root;
  const std::string orphan_file = root.write("orphan-server", "");
  const std::string kept_file = root.write("kept-server", "");
  std::optional<base::Child> dead_daemon = base::spawn({"sleep", "30"});
  std::optional<base::Child> orphan = base::spawn({"tail", "-f", orphan_file});
  std::optional<base::Child> kept = base::spawn({"tail", "-f", kept_file});
  ASSERT_TRUE(dead_daemon && orphan && kept);
  const auto ticks = [](pid_t p) { return base::process_start_ticks(p).value_or(0); };
  const unsigned long long dead_start = ticks(dead_daemon->pid);
  dead_daemon->signal(SIGKILL);
  dead_daemon->wait();
  const auto exe = [](pid_t p) { return base::process_program(p).value_or("?"); };
  const Json lines[] = {
      {{"daemon", dead_daemon->pid},
       {"daemon_start", dead_start},
       {"pid", orphan->pid},
       {"start", ticks(orphan->pid)},
       {"exe", exe(orphan->pid)}},
      {{"daemon", ::getpid()},
       {"daemon_start", ticks(::getpid())},
       {"pid", kept->pid},
       {"start", ticks(kept->pid)},
       {"exe", exe(kept->pid)}},
  };
  root.write("model-servers.jsonl", base::dump_compact(lines[0]) + "\n" + base::dump_compact(lines[1]) + "\n");

  DaemonChild d(real_daemon({{"TAMBERLOW_DATA_DIR", root.path()}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  EXPECT_EQ(orphan->wait(), 128 + SIGKILL);
  EXPECT_FALSE(kept->poll());
  const std::vector<Json> left = tamberlow::testing::read_json_lines(root.file("model-servers.jsonl"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["pid"], kept->pid);
  kept->signal(SIGKILL);
  kept->wait();
}

// Each client sends a byte every 0.5 s and never ends its request: the
// whole request has two seconds, not each receive. The daemon's deadline
// can fall just before a byte is sent: that send then meets a closed
// connection, and the client stops sending but reads on, since the answer
// came before the close.
TEST(DaemonConnections, AWholeRequestMustArriveWithinTwoSeconds) {
  DaemonChild d;
  ASSERT_TRUE(d.wait_listening()) << d.err();
  std::vector<std::future<std::pair<std::string, double>>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::async(std::launch::async, [&d] {
      const auto start = Clock::now();
      ss::TransportConnection c = ss::connect(d.sock(), 10.0);
      c.settimeout(0.5);
      bool sending = true;
      const auto trickle = [&](std::string_view byte) {
        try {
          c.sendall(byte);
        } catch (const ss::OsError&) {
          sending = false;  // the daemon has closed its side
        }
      };
      std::string got;
      trickle("{");
      while (since(start) < 60.0 && got.find('\n') == std::string::npos) {
        try {
          const std::string chunk = c.recv(ss::RECV_SIZE);
          if (chunk.empty()) break;
          got += chunk;
        } catch (const ss::OsError& e) {
          if (e.code() != ETIMEDOUT) break;  // a reset comes after every byte sent before it
          if (sending) trickle(" ");         // nothing yet: trickle on
        }
      }
      c.close();
      return std::make_pair(got, since(start));
    }));
  }
  for (auto& f : clients) {
    const auto [reply, took] = f.get();
    EXPECT_EQ(reply, "{\"error\": \"timed out\"}\n");
    EXPECT_LT(took, 30.0);  // a deadline per receive would never end the trickle
  }
  EXPECT_TRUE(d.running());
}

// Idle clients can take every reading place, but not a client's answer:
// the requests sent behind them wait in the listen queue and are all
// answered once the idle ones time out. Every idle client must be taken in
// before the first one's time to send its request is up: a machine too
// slow to open them all within it (each is a thread of the daemon) runs
// the test again with four times the time, as the quick daemon allows.
TEST(DaemonConnections, RequestsBehindIdleClientsWaitAndAreAnswered) {
  constexpr int kReading = 64;  // MAX_READING
  const std::string crowded = "tamberlow-memory: 64 connections reading their request: new ones wait\n";
  for (double timeout = CONN_TIMEOUT_SEC;; timeout *= 4) {
    ASSERT_LE(timeout, 128.0) << "the machine could not open " << kReading << " connections in two minutes";
    DaemonChild d(quick_daemon({{"TAMBERLOW_QUICK_CONN_TIMEOUT_SEC", std::to_string(timeout)}}));
    ASSERT_TRUE(d.wait_listening()) << d.err();
    std::vector<ss::TransportConnection> idle;
    for (int i = 0; i < kReading; ++i) idle.push_back(ss::connect(d.sock(), 60.0));
    // Either every place is taken, or the first client's time ran out
    // before (its answer is waiting to be read).
    const auto first_answered = [&] {
      pollfd p{idle.front().native_handle(), POLLIN, 0};
      return ::poll(&p, 1, 0) == 1;
    };
    ASSERT_TRUE(tamberlow::testing::wait_until(
        [&] { return d.err().find(crowded) != std::string::npos || first_answered(); }, 180.0))
        << d.err();
    if (d.err().find(crowded) == std::string::npos) continue;
    std::vector<std::future<Json>> pings;
    for (int i = 0; i < 8; ++i) {
      pings.push_back(std::async(std::launch::async, [&d] { return d.call(Json{{"op", "ping"}}, 300.0); }));
    }
    for (std::future<Json>& p : pings) EXPECT_EQ(p.get()["ok"], true);
    for (ss::TransportConnection& c : idle) {
      c.settimeout(300.0);
      EXPECT_EQ(ss::read_until_newline(c, ss::REPLY_CAP), "{\"error\": \"timed out\"}\n");
      c.close();
    }
    return;
  }
}

// Extraction of several windows starts worker threads; near the process's
// thread limit the ones that cannot start are done without, and the daemon
// answers instead of aborting.
TEST(ProcessLimits, ExtractionNearTheThreadLimitAnswers) {
  tamberlow::testing::PidsLimit limit;
  if (!limit.available()) GTEST_SKIP() << "no pids cgroup to be had here";
  tamberlow::testing::TempDir tmp;
  const std::string url = standin_models::scripted_server(tmp, Json::array({{{"match", "TRANSCRIPT:"}, {"reply", "[]"}}}));
  ASSERT_FALSE(url.empty());
  DaemonChild d(real_daemon({{"TAMBERLOW_LLM_URL", url}, {"TAMBERLOW_EXTRACT_PARALLEL", "4"}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  ASSERT_EQ(d.call(Json{{"op", "ping"}})["ok"], true);
  ASSERT_TRUE(limit.add(d.pid()));
  // Room for the connection's thread and one worker, not for a second.
  ASSERT_TRUE(limit.set_max(limit.current() + 2));
  std::string transcript;
  for (int i = 0; i < 60; ++i) {
    transcript += R"({"type": "user", "message": {"role": "user", "content": "turn )" + std::to_string(i) +
                  R"(: the reader streams its input in chunks of four kilobytes and the writer flushes them"}})" + "\n";
  }
  Json reply;
  try {
    reply = d.call({{"op", "extract"}, {"ws", ""}, {"root", tmp.file("proj")}, {"transcript", transcript}}, 60.0);
  } catch (const std::exception& e) {
    reply = Json{{"transport", e.what()}};
  }
  limit.lift();
  EXPECT_TRUE(d.running()) << d.err();
  EXPECT_FALSE(reply.contains("transport")) << reply.dump();
  EXPECT_EQ(d.call(Json{{"op", "ping"}})["ok"], true);
  model_runtime::kill_spawned_llms();
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
