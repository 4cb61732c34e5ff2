// SingleFlight: one build for the callers that ask for the same key while it
// runs. The first caller builds, the others wait for it and share what it
// built, so a herd of cold requests loads a large directory once (in time
// and in memory). A build that throws is not shared: its caller gets the
// exception, and each waiter then tries for itself (one at a time, through
// the same key), so no failure is handed on or remembered. The mutex is a
// leaf; a waiter holds nothing while it waits, and a build must not ask for
// its own key.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tamberlow::base {

template <typename Slot>
class SingleFlight {
 public:
  using Ptr = std::shared_ptr<const Slot>;

  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // What `build()` returns, built by this caller or by the one in flight.
  template <typename Build>
  Ptr run(const std::string& key, Build&& build) {
    std::unique_lock<std::mutex> hold(mu_);
    for (auto it = flights_.find(key); it != flights_.end(); it = flights_.find(key)) {
      const std::shared_ptr<Flight> flight = it->second;
      ++waiting_;
      done_.wait(hold, [&] { return flight->done; });
      --waiting_;
      if (flight->built) return flight->slot;
    }
    auto flight = std::make_shared<Flight>();
    flights_.emplace(key, flight);
    ++builds_;
    hold.unlock();
    try {
      flight->slot = build();
      flight->built = true;
    } catch (...) {
      land(key, *flight);
      throw;
    }
    land(key, *flight);
    return flight->slot;
  }

  // Builds started so far (a waiter that shared one adds none), and the
  // callers waiting for one now.
  std::size_t builds() const {
    std::lock_guard<std::mutex> hold(mu_);
    return builds_;
  }
  std::size_t waiting() const {
    std::lock_guard<std::mutex> hold(mu_);
    return waiting_;
  }

 private:
  struct Flight {
    bool done = false;
    bool built = false;
    Ptr slot;
  };
  void land(const std::string& key, Flight& flight) {
    std::lock_guard<std::mutex> hold(mu_);
    flight.done = true;
    flights_.erase(key);
    done_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable done_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  std::size_t builds_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace tamberlow::base
