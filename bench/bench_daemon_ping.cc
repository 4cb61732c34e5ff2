// "ping" round trips against a real recall_daemon process: connect, send the
// request line, read the reply, close. Reports the p50 and p99 latency of
// sequential pings and of 32 clients pinging at once.
#include "bench/daemon_child.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/testing/testing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ss = tamberlow::socket_shim;
using tamberlow::base::Json;

namespace {

using Clock = std::chrono::steady_clock;

using Daemon = tamberlow::bench::DaemonProcess;

// Stops the clock before checking the reply, so the check stays out of the latency. A reply whose
// "ok" is missing or false throws, so a failed ping never becomes a sample.
double ping_us(const std::string& sock) {
  static const Json kPing = {{"op", "ping"}};
  const auto start = Clock::now();
  const Json reply = ss::call(sock, kPing, 10.0);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (!reply.value("ok", false)) throw std::runtime_error("ping failed");
  return us;
}

// Takes the samples by value, so sorting leaves the caller's order alone. There must be at least
// one: the index uses size() - 1, which wraps on an empty vector.
void report(benchmark::State& state, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  // The index is truncated, not interpolated: of 3,000 samples, p99 is element 2969 (0.99 * 2999 =
  // 2969.01).
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["pings"] = static_cast<double>(us.size());
}

void BM_PingSequential(benchmark::State& state) {
  // Started outside the loop, so launching the process is not in the iteration time.
  Daemon d;
  std::vector<double> us;
  for (auto _ : state) us.push_back(ping_us(d.sock()));
  report(state, us);
}
BENCHMARK(BM_PingSequential)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Each iteration: 32 clients, 50 pings each, all at once.
void BM_Ping32Clients(benchmark::State& state) {
  constexpr int kClients = 32;
  constexpr int kEach = 50;
  Daemon d;
  std::vector<double> all;
  std::mutex mu;
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        // Samples gather in a vector per thread and are merged under the lock once at the end, so
        // waiting for the mutex never falls between a client's pings.
        std::vector<double> mine;
        for (int i = 0; i < kEach; ++i) mine.push_back(ping_us(d.sock()));
        std::lock_guard<std::mutex> hold(mu);
        all.insert(all.end(), mine.begin(), mine.end());
      });
    }
    // After the joins no client still writes to `all`, which grows over the iterations to 5 * 32 *
    // 50 = 8,000 samples.
    for (std::thread& t : clients) t.join();
  }
  report(state, all);
  state.SetItemsProcessed(static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_Ping32Clients)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
