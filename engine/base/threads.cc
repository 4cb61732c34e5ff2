#include "engine/base/threads.h"

#include "engine/base/folder_pin.h"
#include "engine/base/log.h"
#include "engine/base/path_locks.h"

#include <exception>
#include <system_error>
#include <utility>

namespace tamberlow::base {
namespace {

// The body every guarded thread runs: nothing may escape, or the whole
// process would terminate.
void run_guarded(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logf("thread {} failed: {}", name, e.what());
  } catch (...) {
    logf("thread {} failed: unknown exception", name);
  }
}

}  // namespace

// Starting the thread itself can fail (std::system_error when the system is
// out of threads); that is reported to the caller, who still runs.
std::thread guarded_thread(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] { run_guarded(name, fn); });
}

void guarded_detached(std::string name, std::function<void()> fn) {
  guarded_thread(std::move(name), std::move(fn)).detach();
}

void run_together(const std::vector<std::function<void()>>& steps) {
  std::vector<std::exception_ptr> failed(steps.size());
  auto run = [&](std::size_t i) {
    try {
      steps[i]();
    } catch (...) {
      failed[i] = std::current_exception();
    }
  };
  // The caller waits for the steps holding its locks: they work with them.
  const std::vector<std::thread::id> lenders = locks_to_lend();
  const LentPinSet pins = pins_to_lend();
  auto run_lent = [&](std::size_t i) {
    LentLocks lent(lenders);
    LentPins in_folders(pins);
    run(i);
  };
  std::vector<std::thread> threads;
  threads.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    try {
      threads.emplace_back(run_lent, i);
    } catch (const std::system_error&) {
      run(i);
    }
  }
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& e : failed) {
    if (e) std::rethrow_exception(e);
  }
}

void run_in_parts(std::size_t n, std::size_t parallel_from, std::size_t parts,
                  const std::function<void(std::size_t, std::size_t)>& fn) {
  if (n < parallel_from || parts < 2) {
    fn(0, n);
    return;
  }
  std::vector<std::function<void()>> steps;
  for (std::size_t p = 0; p < parts; ++p) {
    steps.emplace_back([&fn, n, parts, p] { fn(n * p / parts, n * (p + 1) / parts); });
  }
  run_together(steps);
}

}  // namespace tamberlow::base
