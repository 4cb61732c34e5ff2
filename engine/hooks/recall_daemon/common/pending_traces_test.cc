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
#include <memory>
#include <optional>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace tamberlow::recall_daemon {
namespace {

// A connection's request on a thread of its own: keeps `traces` in
// `folders` inside a PendingTraces, says so, and writes them once `go` is
// set.
std::thread request_with_traces(FolderKeys folders, std::vector<std::function<void()>> traces,
                                std::promise<void>& kept, std::shared_future<void> go) {
  return std::thread([folders = std::move(folders), traces = std::move(traces), &kept, go] {
    PendingTraces pending;
    for (const auto& trace : traces) after_reply(folders, trace);
    kept.set_value();
    go.wait();
    pending.run();
  });
}

// Waits (with a generous cap) until `n` callers are inside wait_for_traces().
bool waiters_reach(std::size_t n) {
  return tamberlow::testing::wait_until([n] { return traces_waiters() >= n; }, 60.0);
}

TEST(PendingTraces, ARequestWaitsOnlyForEarlierTracesInTheFoldersItReads) {
  // Without a connection around it, a trace is written at once.
  bool direct = false;
  after_reply({"a"}, [&] { direct = true; });
  EXPECT_TRUE(direct);

  std::atomic<int> first_written{0};
  std::promise<void> first_kept, first_go, later_kept, later_go;
  std::thread first = request_with_traces(
      {"a", "u"},
      {[] { throw std::runtime_error("disk full"); },  // logged; the next one is still written
       [&] { ++first_written; }},
      first_kept, first_go.get_future().share());
  first_kept.get_future().wait();
  EXPECT_EQ(first_written.load(), 0);  // kept, not written yet

  // A request of other folders goes at once.
  const FolderKeys other{"b"};
  wait_for_traces(&other);

  // One that shares a folder (or reads any: nullopt) waits.
  struct Waiter {
    std::optional<FolderKeys> folders;
    std::atomic<bool> done{false};
    int seen = -1;
  };
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (const std::optional<FolderKeys>& folders : {std::optional<FolderKeys>({"a"}),
                                                   std::optional<FolderKeys>({"b", "u"}), std::optional<FolderKeys>()}) {
    waiters.push_back(std::make_unique<Waiter>());
    waiters.back()->folders = folders;
  }
  std::vector<std::thread> threads;
  for (const auto& w : waiters) {
    threads.emplace_back([&, w = w.get()] {
      wait_for_traces(w->folders ? &*w->folders : nullptr);
      w->seen = first_written.load();
      w->done = true;
    });
  }
  ASSERT_TRUE(waiters_reach(waiters.size()));
  // A request that keeps traces in those folders after they arrived is not
  // waited for.
  std::thread later = request_with_traces({"a"}, {[] {}}, later_kept, later_go.get_future().share());
  later_kept.get_future().wait();
  for (const auto& w : waiters) EXPECT_FALSE(w->done.load());

  first_go.set_value();
  first.join();
  for (std::thread& t : threads) t.join();  // they would hang on the later request
  for (const auto& w : waiters) EXPECT_EQ(w->seen, 1);
  later_go.set_value();
  later.join();
  wait_for_traces(nullptr);  // nothing open: returns at once
}

// A reply that did not reach its client: its traces and the work after
// them are never written, and the requests waiting for them go on; the
// work kept to run whatever the reply runs once the request is done. A
// PendingTraces that neither wrote nor dropped them drops them all.
TEST(PendingTraces, ADroppedTraceIsNeverWrittenAndHoldsNoOne) {
  for (const bool by_destructor : {false, true}) {
    SCOPED_TRACE(by_destructor ? "destructor" : "drop()");
    std::atomic<int> ran{0}, ran_anyway{0};
    std::promise<void> kept, go;
    std::thread request([&] {
      PendingTraces pending;
      after_reply({"a"}, [&] { ++ran; });
      after_traces("a", [&] { ++ran; });
      after_request("b", [&] { ++ran_anyway; });
      kept.set_value();
      go.get_future().wait();
      if (by_destructor) return;
      pending.drop();
      pending.finish();
      pending.run();  // nothing is left to write
    });
    kept.get_future().wait();
    std::thread waiter([] {
      const FolderKeys a{"a"};
      wait_for_traces(&a);
    });
    ASSERT_TRUE(waiters_reach(1));
    go.set_value();
    request.join();
    waiter.join();
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(ran_anyway.load(), by_destructor ? 0 : 1);
  }
}

// The work after a request's traces runs once they are written, and no
// request waits for it. The work of one key never runs twice at once: given
// while it runs, it is run again after it by the thread running it; the
// work of another key runs beside it.
TEST(PendingTraces, WorkAfterTracesWaitsForNoOneAndRunsOncePerKeyAtATime) {
  std::atomic<int> first_runs{0}, second_runs{0}, other_runs{0};
  std::promise<void> first_started, first_go;
  std::shared_future<void> go = first_go.get_future().share();
  std::thread first([&] {
    PendingTraces pending;
    after_reply({"a"}, [] {});
    after_traces("k", [&] {
      if (++first_runs == 1) {
        first_started.set_value();
        go.wait();
      }
    });
    pending.run();
    pending.finish();
  });
  first_started.get_future().wait();
  // The traces are written: a request of the folder goes while the work runs.
  const FolderKeys a{"a"};
  wait_for_traces(&a);

  {
    PendingTraces pending;
    after_traces("k", [&] { ++second_runs; });
    after_traces("j", [&] { ++other_runs; });
    pending.run();
    pending.finish();  // "k" runs elsewhere: left to it
  }
  EXPECT_EQ(second_runs.load(), 0);
  EXPECT_EQ(other_runs.load(), 1);
  EXPECT_EQ(first_runs.load(), 1);
  first_go.set_value();
  first.join();
  EXPECT_EQ(first_runs.load(), 2);  // once more, for what came meanwhile
  EXPECT_EQ(second_runs.load(), 0);

  // Without a connection around it, the work runs at once.
  int direct = 0;
  after_traces("k", [&] { ++direct; });
  EXPECT_EQ(direct, 1);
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
    after_reply({"memory"},
                [&] { EXPECT_TRUE(base::append_locked(state + "/memory/uses.jsonl", "{\"use\": \"a\"}\n")); });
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
