/*
 * Implements the fixture that runs a ModelPool against controlled surroundings. Setup replaces
 * process-wide state (environment variables, the free-memory source, the health probe timeout and
 * the monotonic clock) before it builds the pool. Tests then steer the pool through the helpers
 * and read its slots as snapshots. Teardown destroys the pool first, then kills leftover processes
 * and takes the replacements back.
 */
#include "engine/hooks/recall_daemon/models/pool_test_support.h"

#include "engine/base/json_text.h"
#include "engine/base/files.h"
#include "engine/base/process.h"
#include "engine/base/time.h"
#include "engine/hooks/capability/capability.h"

#include <csignal>
#include <thread>

namespace tamberlow::recall_daemon::testing {

namespace mr = model_runtime;

namespace {

// Every variable the pool, the runtime or the stand-in reads.
constexpr const char* kCleanEnv[] = {
    "TAMBERLOW_EMBED_URL",      "TAMBERLOW_EMBED_GGUF",        "TAMBERLOW_RERANK_URL",   "TAMBERLOW_RERANK_GGUF",
    "TAMBERLOW_LLM_BIN",        "TAMBERLOW_LLM_URL",           "TAMBERLOW_LLM_NGL",      "TAMBERLOW_EXTRACTOR_GGUF",
    "TAMBERLOW_EXTRACT_SPEC",   "TAMBERLOW_EXTRACT_SPEC_TYPE", "TAMBERLOW_EXTRACT_SEED", "TAMBERLOW_EXTRACT_PARALLEL",
    "STANDIN_SCRIPT",           "STANDIN_WARMUP_PROBES",       "STANDIN_NEVER_HEALTHY",  "STANDIN_EXIT_AT_ONCE",
    "STANDIN_IGNORE_SIGTERM",   "STANDIN_DELAY_MS",            "STANDIN_ARGV_FILE",      "STANDIN_LAST_REQUEST_FILE",
    "STANDIN_WRONG_COUNT",      "STANDIN_SHUFFLE",             "STANDIN_FAIL_STATUS"};

}  // namespace

// The installed function holds a pointer to this object, so the clock must outlive every thread
// that may still read the time.
MonoClock::MonoClock(double start) : t_(start) {
  base::set_monotonic_for_test([this] { return t_.load(); });
}

MonoClock::~MonoClock() { base::set_monotonic_for_test(nullptr); }

StderrCapture::StderrCapture() { ::testing::internal::CaptureStderr(); }

StderrCapture::~StderrCapture() {
  // Ends the capture only if take() has not already done so; take() may therefore be called once
  // at most.
  if (active_) ::testing::internal::GetCapturedStderr();
}

std::string StderrCapture::take() {
  active_ = false;
  return ::testing::internal::GetCapturedStderr();
}

void ModelPoolTest::SetUp() {
  for (const char* name : kCleanEnv) env_.unset(name);
  // 64LL << 30 is 64 GiB, or 68,719,476,736 bytes.
  set_free_memory(64LL << 30);
  // A sanitized stand-in on a crowded machine may take seconds to answer
  // its health probe; a test of a server that answers nothing sets the
  // probe's own second back.
  mr::set_probe_timeout_for_test(60.0);
  // Installed before the pool exists, so that the pool never sees real time.
  clock_ = std::make_unique<MonoClock>();
  pool_ = std::make_unique<ModelPool>();
}

void ModelPoolTest::TearDown() {
  // Must come first: a start thread still running could read the fake clock or start a server
  // after the kill below.
  pool_.reset();  // waits for start threads
  mr::kill_spawned_llms();
  for (const mr::ServerProc& p : sleepers_) p->kill();
  capability::set_memory_services_for_test(std::nullopt);
  mr::set_probe_timeout_for_test(std::nullopt);
  clock_.reset();
}

// A missing record and an empty one look alike here; has_record() tells them apart.
ModelRecord ModelPoolTest::record(ModelRole role) {
  return pool().slot(role).snapshot().value_or(ModelRecord{});
}

bool ModelPoolTest::has_record(ModelRole role) { return pool().slot(role).snapshot().has_value(); }

std::string ModelPoolTest::model_file(const std::string& name) { return dir_.write(name, "dim=8\n"); }

void ModelPoolTest::use_standin() { env_.set("TAMBERLOW_LLM_BIN", tamberlow::testing::model_server_bin()); }

void ModelPoolTest::set_free_memory(std::optional<long long> bytes) {
  set_free_memory_fn([bytes] { return bytes; });
}

void ModelPoolTest::set_free_memory_fn(std::function<std::optional<long long>()> fn) {
  // Starts from the defaults at each call, so only the free-memory source differs and an earlier
  // override is replaced.
  capability::MemoryServices services = capability::default_memory_services();
  services.free_memory = std::move(fn);
  capability::set_memory_services_for_test(services);
}

mr::ServerProc ModelPoolTest::sleeper() {
  std::optional<base::Child> child = base::spawn({"sleep", "60"});
  EXPECT_TRUE(child.has_value());
  auto proc = std::make_shared<mr::ServerProcess>(std::move(*child));
  // The shared handle kept here lets TearDown kill the process even after the test or pool has
  // dropped its own.
  sleepers_.push_back(proc);
  return proc;
}

std::vector<std::string> ModelPoolTest::read_argv(const std::string& path) {
  std::optional<base::Json> argv;
  wait_until(
      [&] {
        // The file may be missing or half written at first, so polling goes on until it parses as
        // an array; on timeout the result is empty.
        std::optional<std::string> text = base::read_file(path);
        if (text) argv = base::parse_json(*text);
        return argv && argv->is_array();
      },
      10.0);
  if (!argv || !argv->is_array()) return {};
  return argv->get<std::vector<std::string>>();
}

void ModelPoolTest::wait_started() { pool().wait_for_starts(); }

std::string port_of(const std::string& url) { return url.substr(url.rfind(':') + 1); }

}  // namespace tamberlow::recall_daemon::testing
