// Guarded: a value behind its own small mutex, for state several threads
// share. `with` runs a short function on the value under the mutex; the
// function must not block or take another lock (the mutex is a leaf).
#pragma once

#include <mutex>
#include <utility>

namespace tamberlow::base {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> hold(mu_);
    return f(value_);
  }
  template <typename F>
  decltype(auto) with(F&& f) const {
    std::lock_guard<std::mutex> hold(mu_);
    return f(value_);
  }
  // A consistent copy.
  T snapshot() const {
    std::lock_guard<std::mutex> hold(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace tamberlow::base
