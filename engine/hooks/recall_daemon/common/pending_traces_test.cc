#include "engine/hooks/recall_daemon/common/pending_traces.h"

#include "engine/base/files.h"
#include "engine/base/folder_pin.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tamberlow::recall_daemon {
namespace {

// A connection's request on a thread of its own: keeps `traces` inside a
// PendingTraces, says so, and writes them once `go` is set.
std::thread request_with_traces(std::vector<std::function<void()>> traces, std::promise<void>& kept,
                                std::shared_future<void> go) {
  return std::thread([traces = std::move(traces), &kept, go] {
    PendingTraces pending;
    for (const auto& trace : traces) after_reply(trace);
    kept.set_value();
    go.wait();
    pending.run();
  });
}

TEST(PendingTraces, ARequestWaitsForTheTracesOfTheRequestsBeforeItAndForNoLaterOne) {
  // Without a connection around it, a trace is written at once.
  bool direct = false;
  after_reply([&] { direct = true; });
  EXPECT_TRUE(direct);

  std::atomic<int> first_written{0};
  std::promise<void> first_kept, first_go, later_kept, later_go;
  std::thread first = request_with_traces(
      {[] { throw std::runtime_error("disk full"); },  // logged; the next one is still written
       [&] { ++first_written; }},
      first_kept, first_go.get_future().share());
  first_kept.get_future().wait();
  EXPECT_EQ(first_written.load(), 0);  // kept, not written yet

  std::atomic<bool> waited{false};
  int seen_by_waiter = -1;
  std::thread waiter([&] {
    wait_for_traces();
    seen_by_waiter = first_written.load();
    waited = true;
  });
  while (traces_waiters() == 0) std::this_thread::yield();
  // A request that keeps traces after the waiter arrived is not waited for.
  std::thread later = request_with_traces({[] {}}, later_kept, later_go.get_future().share());
  later_kept.get_future().wait();
  EXPECT_FALSE(waited.load());

  first_go.set_value();
  first.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!waited.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(waited.load()) << "the waiter waited for a request that came after it";
  later_go.set_value();
  later.join();
  waiter.join();
  EXPECT_EQ(seen_by_waiter, 1);
  wait_for_traces();  // nothing open: returns at once
}

// A trace kept while its request held its state folder is written in that
// folder after the request let it go, though another folder was put at its
// path meanwhile: the uses of memories read from one folder never land in
// another.
TEST(PendingTraces, AKeptTraceWritesInTheFolderItsRequestHeld) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  const std::string state = project + "/.tamberlow", other = project + "/.tm-A";
  ASSERT_TRUE(base::make_dirs(project));
  ASSERT_TRUE(base::make_dirs(state + "/memory"));
  ASSERT_TRUE(base::make_dirs(other + "/memory"));
  ASSERT_TRUE(base::atomic_write(state + "/memory/core.md", "read here\n"));

  PendingTraces pending;
  {
    const base::FolderPin request(state);
    ASSERT_TRUE(request.held());
    after_reply([&] { EXPECT_TRUE(base::append_locked(state + "/memory/uses.jsonl", "{\"use\": \"a\"}\n")); });
  }
  ASSERT_EQ(::renameat2(AT_FDCWD, state.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
  pending.run();

  // The folder the request held is at .tm-A now.
  EXPECT_EQ(base::read_file(other + "/memory/core.md").value_or(""), "read here\n");
  EXPECT_EQ(base::read_file(other + "/memory/uses.jsonl").value_or(""), "{\"use\": \"a\"}\n");
  EXPECT_FALSE(base::read_file(state + "/memory/uses.jsonl").has_value());
}

}  // namespace
}  // namespace tamberlow::recall_daemon
