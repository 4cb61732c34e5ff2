// When freed memory goes back to the system: after a large request, a load
// or a fold of old use lines, once no connection is in progress, once.
#include "engine/hooks/recall_daemon/daemon/memory_release.h"

#include "engine/hooks/_socket_shim/request.h"
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/time.h"
#include "engine/hooks/recall_daemon/corpus/corpus_slots.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/connection.h"
#include "engine/hooks/recall_daemon/daemon/server.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace tamberlow::recall_daemon {
namespace {

namespace ss = socket_shim;
using namespace std::chrono_literals;

TEST(MemoryRelease, TheLastConnectionToLeaveReleasesOnceAfterALargeRequest) {
  int released = 0;
  MemoryRelease m([&] { ++released; });
  Activity activity;
  for (std::size_t small : {std::size_t{0}, std::size_t{80}, LARGE_REQUEST_BYTES - 1}) m.note_request(small);
  EXPECT_FALSE(m.release_if_idle(activity)) << "nothing large was read";

  ActivityHold a = activity.enter_connection();
  ActivityHold b = activity.enter_connection();
  m.note_request(LARGE_REQUEST_BYTES);
  EXPECT_FALSE(m.release_if_idle(activity));
  a.reset();
  EXPECT_FALSE(m.release_if_idle(activity)) << "one connection is still in progress";
  b.reset();
  EXPECT_TRUE(m.release_if_idle(activity));
  EXPECT_FALSE(m.release_if_idle(activity)) << "one release per large request";
  EXPECT_EQ(released, 1);
  EXPECT_EQ(m.releases(), 1);

  // Another large request, another release.
  m.note_request(ss::REQUEST_CAP);
  EXPECT_TRUE(m.release_if_idle(activity));
  EXPECT_EQ(released, 2);
}

// A connection's thread that still frees what its request took after the
// connection left (the traces' work) holds the release back until it
// leaves, though another thread found no connection in progress: what it
// frees is not left out of the release.
TEST(MemoryRelease, AThreadStillFreeingAfterItsConnectionLeftHoldsTheReleaseUntilItLeaves) {
  int released = 0;
  MemoryRelease m([&] { ++released; });
  Activity activity;
  ActivityHold a = activity.enter_connection();
  ActivityHold b = activity.enter_connection();
  m.enter();
  m.enter();
  m.note_request(LARGE_REQUEST_BYTES);
  a.reset();
  b.reset();  // both connections left; the first thread is still at its traces
  EXPECT_FALSE(m.leave(activity)) << "the other thread has not left";
  EXPECT_EQ(released, 0);
  EXPECT_TRUE(m.leave(activity));
  EXPECT_EQ(released, 1);
}

// Connections that leave at the same moment: exactly one of them releases.
TEST(MemoryRelease, ConnectionsLeavingTogetherReleaseOnce) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> released{0};
    MemoryRelease m([&] { ++released; });
    Activity activity;
    constexpr int kConnections = 8;
    std::vector<ActivityHold> holds;
    for (int i = 0; i < kConnections; ++i) holds.push_back(activity.enter_connection());
    std::barrier<> go(kConnections);
    std::atomic<int> said_yes{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
      threads.emplace_back([&, i] {
        m.note_request(LARGE_REQUEST_BYTES + static_cast<std::size_t>(i));
        go.arrive_and_wait();
        holds[static_cast<std::size_t>(i)].reset();
        if (m.release_if_idle(activity)) ++said_yes;
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(released.load(), 1) << "round " << round;
    ASSERT_EQ(said_yes.load(), 1);
  }
}

// Through the daemon's own connection thread over a real socket: a request
// of a megabyte is released after its connection ends, and so is one past
// the size cap, refused but read into a buffer of that size first.
TEST(MemoryRelease, ADaemonConnectionReleasesAfterALargeRequest) {
  struct Case {
    const char* name;
    std::string request;
    const char* reply;  // how the reply starts
  };
  const Case cases[] = {
      {"a ping of a megabyte", "{\"op\": \"ping\", \"pad\": \"" + std::string(LARGE_REQUEST_BYTES, 'p') + "\"}\n",
       "{\"ok\": true"},
      {"a line past the cap", std::string(REQUEST_CAP + 1000, 'x'), "{\"error\": "},
  };
  tamberlow::testing::TempDir dir;
  const std::string path = dir.file("t.sock");
  ss::TransportServer srv = ss::listen(path);
  MemoryEngine engine;
  MemoryRelease& release = daemon_memory_release();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = release.releases();
    ss::TransportConnection client = ss::connect(path, 10.0);
    ss::TransportConnection server = *ss::accept(srv, path, 10.0);
    start_connection_thread(server, engine, daemon_activity().enter_connection());
    client.sendall(c.request);
    client.shutdown(SHUT_WR);
    EXPECT_TRUE(ss::read_until_newline(client, ss::REPLY_CAP).starts_with(c.reply)) << "the request was answered";
    client.close();

    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (release.releases() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(release.releases(), before + 1);
  }
  srv.close();
}

// A small request that loads a store is released after, once: the parse
// left as much freed behind as the caches keep. The same request again
// finds the store cached and leaves nothing to release.
TEST(MemoryRelease, ADaemonConnectionReleasesAfterARequestThatLoadedAStore) {
  tamberlow::testing::TempDir dir, project, data;
  tamberlow::testing::EnvGuard env;
  env.set("TAMBERLOW_DATA_DIR", data.path());
  const std::string jp = entry_vault::jsonl_path(entry_vault::project_memory_dir(project.path()));
  ASSERT_TRUE(entry_vault::append_entry(jp, entry_vault::new_entry("the cache is warm", "semantic")));
  const std::string path = dir.file("t.sock");
  ss::TransportServer srv = ss::listen(path);
  MemoryEngine engine;
  MemoryRelease& release = daemon_memory_release();
  const Json stats = {{"op", "stats"}, {"root", project.path()}};
  for (int want : {1, 0}) {
    const int before = release.releases();
    ss::TransportConnection client = ss::connect(path, 10.0);
    start_connection_thread(*ss::accept(srv, path, 10.0), engine, daemon_activity().enter_connection());
    client.sendall(stats.dump() + "\n");
    EXPECT_FALSE(ss::read_until_newline(client, ss::REPLY_CAP).starts_with("{\"error\"")) << "stats answered";
    client.close();
    const auto deadline = std::chrono::steady_clock::now() + (want ? 30s : 1s);
    while (release.releases() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(release.releases(), before + want) << "request " << (want ? "that loads" : "that finds the cache");
  }
  srv.close();
}

// A project read already (as the daemon makes ready the projects it served
// before its stop) whose uses file holds an older build's use lines, past
// what the daemon folds on its own: the retrieval that finds them loads no
// store, and the fold after its reply reads the lines whole. What the fold
// freed is handed back once it is done.
TEST(MemoryRelease, ADaemonConnectionReleasesAfterItFoldsAnOlderBuildsUseLines) {
  tamberlow::testing::TempDir dir, project, data;
  tamberlow::testing::EnvGuard env;
  env.set("TAMBERLOW_DATA_DIR", data.path());
  const std::string& url = standin_models::server_url();
  env.set("TAMBERLOW_EMBED_URL", url);
  env.set("TAMBERLOW_RERANK_URL", url);
  const std::string jp = entry_vault::jsonl_path(entry_vault::project_memory_dir(project.path()));
  std::vector<std::string> ids;
  for (const char* text : {"the cache is warmed at deploy", "deploys run from the main branch", "lint with make"}) {
    const Json e = entry_vault::new_entry(text, "semantic");
    ASSERT_TRUE(entry_vault::append_entry(jp, e));
    ids.push_back(e.value("id", ""));
  }
  const std::string at = base::iso_from_unix(base::now_unix() - 7200, false);
  std::string old_lines;
  while (old_lines.size() <= OLD_TRACES_FOLD_BYTES) {
    for (const std::string& id : ids) old_lines += base::dump_spaced(Json{{"use", id}, {"at", at}}) + "\n";
  }
  const std::string uses = entry_vault::uses_path(jp);
  ASSERT_TRUE(base::append_locked(uses, old_lines));

  MemoryEngine engine;
  ASSERT_TRUE(engine.has_embedder());
  ASSERT_TRUE(engine.prepare(project.path()));
  const std::string path = dir.file("t.sock");
  ss::TransportServer srv = ss::listen(path);
  MemoryRelease& release = daemon_memory_release();
  const auto served = [&](const Json& req) {
    ss::TransportConnection client = ss::connect(path, 10.0);
    start_connection_thread(*ss::accept(srv, path, 10.0), engine, daemon_activity().enter_connection());
    client.sendall(req.dump() + "\n");
    const std::string reply = ss::read_until_newline(client, ss::REPLY_CAP);
    client.close();
    return reply;
  };
  const int before = release.releases();
  EXPECT_NE(served(Json{{"op", "retrieve"}, {"root", project.path()}, {"query", "how is the cache warmed?"}})
                .find("the cache is warmed at deploy"),
            std::string::npos);
  const auto folded = [&] { return base::read_file(uses).value_or("").find("{\"use\": ") == std::string::npos; };
  EXPECT_TRUE(tamberlow::testing::wait_until(folded, 60.0)) << "the use lines are folded";
  EXPECT_TRUE(tamberlow::testing::wait_until([&] { return release.releases() == before + 1; }, 60.0))
      << "what the fold freed is released";
  srv.close();
}

}  // namespace
}  // namespace tamberlow::recall_daemon
