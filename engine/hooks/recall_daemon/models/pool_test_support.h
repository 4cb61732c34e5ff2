// Fixture of the model pool tests: a fake monotonic clock, a clean
// environment, plenty of free memory unless a test says otherwise, the
// stand-in model server as the server program, and clean-up of every
// process a test started.
#pragma once

#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon::testing {

// A monotonic clock the test moves by hand, safe to read from the pool's
// start threads while the test thread moves it.
class MonoClock {
 public:
  explicit MonoClock(double start = 1000.0);
  ~MonoClock();
  MonoClock(const MonoClock&) = delete;
  MonoClock& operator=(const MonoClock&) = delete;
  double now() const { return t_.load(); }
  void set(double t) { t_.store(t); }
  void advance(double dt) { t_.store(t_.load() + dt); }

 private:
  std::atomic<double> t_;
};

// Standard error written while it lives (the pool's log lines).
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  // Ends the capture and returns what was written.
  std::string take();

 private:
  bool active_ = true;
};

using tamberlow::testing::wait_until;

class ModelPoolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  ModelPool& pool() { return *pool_; }
  // A copy of the role's record; an empty record when it does not exist.
  ModelRecord record(ModelRole role);
  bool has_record(ModelRole role);
  // Writes a small model file and returns its path.
  std::string model_file(const std::string& name);
  // TAMBERLOW_LLM_BIN is the stand-in model server.
  void use_standin();
  // Free memory the gate sees from now on: a fixed figure, or one a
  // function gives at each ask.
  void set_free_memory(std::optional<long long> bytes);
  void set_free_memory_fn(std::function<std::optional<long long>()> fn);
  // A running child process (a sleeper), killed after the test.
  model_runtime::ServerProc sleeper();
  // The argument vector a stand-in server wrote at start.
  std::vector<std::string> read_argv(const std::string& path);
  // Waits until every start thread has ended and the role is not loading.
  void wait_started();

  tamberlow::testing::TempDir dir_;
  tamberlow::testing::EnvGuard env_;
  std::unique_ptr<MonoClock> clock_;
  std::unique_ptr<ModelPool> pool_;

 private:
  std::vector<model_runtime::ServerProc> sleepers_;
};

// The port of a base URL "http://127.0.0.1:<port>".
std::string port_of(const std::string& url);

}  // namespace tamberlow::recall_daemon::testing
