#include "engine/base/threads.h"

#include "engine/base/log.h"

#include <exception>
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

}  // namespace tamberlow::base
