#include "engine/base/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tamberlow::base {
namespace {

// Waits (without a time limit: a hang is the failure) until `n` callers wait
// for a flight.
template <typename Slot>
void until_waiting(const SingleFlight<Slot>& flights, std::size_t n) {
  while (flights.waiting() < n) std::this_thread::yield();
}

TEST(SingleFlight, CallersOfOneKeyShareTheBuildInFlight) {
  SingleFlight<std::string> flights;
  constexpr std::size_t kWaiters = 7;
  std::vector<SingleFlight<std::string>::Ptr> got(kWaiters + 1);
  std::thread leader([&] {
    got[0] = flights.run("dir", [&] {
      until_waiting(flights, kWaiters);
      // Another key is built meanwhile, not held behind this one.
      EXPECT_EQ(*flights.run("other", [] { return std::make_shared<const std::string>("other"); }), "other");
      return std::make_shared<const std::string>("loaded");
    });
  });
  while (flights.builds() == 0) std::this_thread::yield();
  std::vector<std::thread> waiters;
  for (std::size_t i = 1; i <= kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      got[i] = flights.run("dir", [] { return std::make_shared<const std::string>("a second build"); });
    });
  }
  leader.join();
  for (std::thread& t : waiters) t.join();
  for (const auto& slot : got) EXPECT_EQ(slot, got[0]);
  EXPECT_EQ(*got[0], "loaded");
  EXPECT_EQ(flights.builds(), 2u);  // "dir" once, "other" once

  // Once landed, the key builds again: the flight is no cache.
  EXPECT_EQ(*flights.run("dir", [] { return std::make_shared<const std::string>("again"); }), "again");
}

TEST(SingleFlight, AFailedBuildIsNotSharedAndTheWaitersTryAgain) {
  SingleFlight<std::string> flights;
  constexpr std::size_t kWaiters = 3;
  std::atomic<int> builds_after{0};
  std::thread leader([&] {
    EXPECT_THROW(flights.run("dir",
                             [&]() -> SingleFlight<std::string>::Ptr {
                               until_waiting(flights, kWaiters);
                               throw std::runtime_error("disk gone");
                             }),
                 std::runtime_error);
  });
  while (flights.builds() == 0) std::this_thread::yield();
  std::vector<SingleFlight<std::string>::Ptr> got(kWaiters);
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      got[i] = flights.run("dir", [&] {
        ++builds_after;
        return std::make_shared<const std::string>("loaded");
      });
    });
  }
  leader.join();
  for (std::thread& t : waiters) t.join();
  // One waiter took over; the others shared its build, or built after it
  // landed when they woke late.
  EXPECT_GE(builds_after.load(), 1);
  for (const auto& slot : got) ASSERT_TRUE(slot && *slot == "loaded");
  EXPECT_EQ(flights.builds(), 1u + static_cast<std::size_t>(builds_after.load()));
}

}  // namespace
}  // namespace tamberlow::base
