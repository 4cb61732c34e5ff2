// Fault injection for durability tests: a writer runs in a child process and
// is killed at a chosen point or after a delay; the test then reopens what
// it wrote with the real readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

namespace tamberlow::testing {

enum class ChildEnd { kExited, kKilled, kFailed };

// Forks a child that runs `body` and then ends with _exit(0) (_exit(1) when
// `body` throws). With a delay the parent sends SIGKILL once it has passed,
// unless the child ended first. Returns how the child ended: kKilled for any
// death by a signal, kFailed when it could not be forked or exited non-zero.
// Call it while the test runs no other threads.
ChildEnd run_child(const std::function<void()>& body);
ChildEnd run_child_killed_after(const std::function<void()>& body, std::chrono::microseconds delay);

// Writers at once: a child for each body, none of them running its body
// before every one is forked; each with `killed_after` is sent SIGKILL once
// that long has passed since they started, unless it ended first. How each
// ended, in order. Call it while the test runs no other threads.
struct ChildRun {
  std::function<void()> body;
  std::optional<std::chrono::microseconds> killed_after;
};
std::vector<ChildEnd> run_children_together(const std::vector<ChildRun>& runs);

// Ends the calling process at once by SIGKILL, as a crash would: no
// destructor, no flush, no exit handler. Put it at the point to stop at.
[[noreturn]] void die_here();

// Kill delays drawn from a fixed seed, so a failing loop repeats itself.
class KillDelays {
 public:
  KillDelays(std::uint32_t seed, std::chrono::microseconds max) : rng_(seed), dist_(0, max.count()) {}
  std::chrono::microseconds next() { return std::chrono::microseconds(dist_(rng_)); }

 private:
  std::mt19937 rng_;
  std::uniform_int_distribution<long long> dist_;
};

}  // namespace tamberlow::testing
