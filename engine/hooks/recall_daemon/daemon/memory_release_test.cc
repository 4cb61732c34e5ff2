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

// `request` sent over a real socket to a connection served as the daemon
// serves one (serve_connection), on a thread that has ended by the return:
// what the connection does after its reply (the traces' work, the release)
// is done by then, and no connection outlives its engine. The reply line.
std::string served(ss::TransportServer& srv, const std::string& path, MemoryEngine& engine,
                   const std::string& request) {
  ss::TransportConnection client = ss::connect(path, 10.0);
  std::thread conn(serve_connection, *ss::accept(srv, path, 10.0), std::ref(engine),
                   daemon_activity().enter_connection(), ActivityHold());
  client.sendall(request);
  client.shutdown(SHUT_WR);
  std::string reply = ss::read_until_newline(client, ss::REPLY_CAP);
  client.close();
  conn.join();
  return reply;
}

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
    EXPECT_TRUE(served(srv, path, engine, c.request).starts_with(c.reply)) << "the request was answered";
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
    EXPECT_FALSE(served(srv, path, engine, stats.dump() + "\n").starts_with("{\"error\"")) << "stats answered";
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
  const int before = release.releases();
  const Json retrieve = {{"op", "retrieve"}, {"root", project.path()}, {"query", "how is the cache warmed?"}};
  EXPECT_NE(served(srv, path, engine, retrieve.dump() + "\n").find("the cache is warmed at deploy"), std::string::npos);
  EXPECT_EQ(base::read_file(uses).value_or("").find("{\"use\": "), std::string::npos) << "the use lines are folded";
  EXPECT_EQ(release.releases(), before + 1) << "what the fold freed is released";
  srv.close();
}

// The making of a store's missing vectors that goes on beside the
// retrieval that began it (its bulk calls held by the server until the test
// lets them go) is handed back once it ends, though no connection is in
// progress then. A retrieval that finds every vector made begins none, and
// nothing is released after it.
TEST(MemoryRelease, AVectorMakingBesideTheRequestsIsReleasedOnceItEnds) {
  tamberlow::testing::TempDir dir, project, data, server;
  tamberlow::testing::EnvGuard env;
  env.set("TAMBERLOW_DATA_DIR", data.path());
  const std::string hold = dir.file("hold-bulk");
  const std::string url = standin_models::server_with(server, {{"STANDIN_HOLD_BULK_FILE", hold}}, {"-np", "2"});
  ASSERT_FALSE(url.empty());
  env.set("TAMBERLOW_EMBED_URL", url);
  env.set("TAMBERLOW_RERANK_URL", url);
  const std::string mem = entry_vault::project_memory_dir(project.path());
  for (int i = 0; i < 60; ++i) {
    const std::string text = "Job " + std::to_string(i) + " writes its rows to audit/" + std::to_string(i) + ".";
    ASSERT_TRUE(entry_vault::append_entry(entry_vault::jsonl_path(mem), entry_vault::new_entry(text, "semantic")));
  }
  MemoryEngine engine;
  release_after_vector_making(engine);
  ASSERT_TRUE(engine.has_embedder());
  ASSERT_TRUE(engine.prepare(project.path()));  // the retrievals load nothing
  const std::string path = dir.file("t.sock");
  ss::TransportServer srv = ss::listen(path);
  MemoryRelease& release = daemon_memory_release();
  const std::string retrieve =
      Json{{"op", "retrieve"},
           {"root", project.path()},
           {"query", "where does job 7 write its rows?"},
           {"context", "standard"}}
          .dump() +
      "\n";

  release.release_if_idle(daemon_activity());  // nothing left pending by an earlier test
  ASSERT_TRUE(base::atomic_write(hold, "held\n"));
  const int before = release.releases();
  EXPECT_NE(served(srv, path, engine, retrieve).find("\"block\""), std::string::npos);
  ASSERT_EQ(engine.vectors_under_way().size(), 1u) << "the making goes on beside";
  EXPECT_EQ(release.releases(), before) << "the request loaded nothing";
  ASSERT_TRUE(base::remove_file(hold));
  EXPECT_TRUE(tamberlow::testing::wait_until([&] { return engine.vectors_under_way().empty(); }, 120.0));
  EXPECT_TRUE(tamberlow::testing::wait_until([&] { return release.releases() == before + 1; }, 60.0))
      << "what the making took is released";

  EXPECT_NE(served(srv, path, engine, retrieve).find("\"block\""), std::string::npos);
  EXPECT_TRUE(engine.vectors_under_way().empty()) << "every vector was made";
  EXPECT_EQ(release.releases(), before + 1);
  srv.close();
}

}  // namespace
}  // namespace tamberlow::recall_daemon
