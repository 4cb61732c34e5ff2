// The reader server: found or started on demand for a question.
//
// The whole look-up-or-start runs under _extractor_lock, the synchronous
// start with its health wait included, so a reader start never overlaps an
// extractor start or another reader start. The completion itself runs
// outside every lock, under the busy mark of ReaderCompletion.

#include "engine/base/files.h"
#include "engine/base/log.h"
#include "engine/hooks/_reader_setup/reader_setup.h"
#include "engine/hooks/recall_daemon/common/predicates.h"
#include "engine/hooks/recall_daemon/common/switches.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"
#include "engine/hooks/recall_daemon/models/pool_constants.h"
#include "engine/hooks/recall_daemon/models/pool_support.h"
#include "engine/hooks/recall_daemon/models/role_problems.h"

#include <mutex>

namespace tamberlow::recall_daemon {

namespace mr = model_runtime;

std::optional<std::string> ModelPool::_reader_url() {
  std::lock_guard<EngineLock> lock(_extractor_lock);
  const double now = _monotonic();
  _reader_last_use.with([now](std::optional<double>& t) { t = now; });

  const std::optional<mr::LlmServerHandle> current = _reader.snapshot();
  if (server_running(current)) return current->url;
  // A server that exited on its own is dropped; the next start replaces it.
  _reader.with([](std::optional<mr::LlmServerHandle>& h) { h.reset(); });

  const std::string binp = env_or_empty(pool::kLlmBinEnv);
  const std::string gguf = reader_setup::reader_gguf();
  const bool startable = base::file_exists(binp) && base::file_exists(gguf);
  tell_setup_problem(ModelRole::kReader, startable ? std::nullopt : pool::setup_problem(ModelRole::kReader));
  if (!startable) return std::nullopt;

  // The reader evicts nothing: it is the least important role, and a
  // refusal is told at every look-up so the user sees why questions fail.
  const pool::GateVerdict verdict = pool::ask_gate(role_name(ModelRole::kReader), gguf);
  if (!verdict.allowed) {
    base::log_line(verdict.reason);
    return std::nullopt;
  }

  check_engine_locks("the reader start", EngineLockId::kExtractor);
  std::optional<mr::LlmServerHandle> started;
  try {
    started = mr::_spawn_llm_server(binp, gguf, {"-c", std::to_string(pool::kReaderCtxTokens)});
  } catch (const std::exception&) {
    // No loopback port could be reserved: a failed start like any other.
    return std::nullopt;
  }
  if (!started) return std::nullopt;
  _reader.with([&](std::optional<mr::LlmServerHandle>& h) { h = started; });
  return started->url;
}

}  // namespace tamberlow::recall_daemon
