/*
 * Holds the small shared pieces of the pool: role names, the wait for start threads, the reader's
 * busy mark, and the file stamps and memory verdict a server start is judged by.
 */
#include "engine/hooks/recall_daemon/models/model_pool.h"

#include "engine/hooks/capability/capability.h"
#include "engine/hooks/recall_daemon/common/predicates.h"
#include "engine/hooks/recall_daemon/models/pool_support.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace tamberlow::recall_daemon {

std::string_view role_name(ModelRole role) {
  switch (role) {
    case ModelRole::kEmbed:
      return "embed";
    case ModelRole::kRerank:
      return "rerank";
    case ModelRole::kExtractor:
      return "extractor";
    case ModelRole::kReader:
      return "reader";
  }
  // Reached only by a value outside the enumerators; no listed role yields an empty name, so
  // role_from_name("") is nullopt.
  return "";
}

std::optional<ModelRole> role_from_name(std::string_view name) {
  for (ModelRole role : kModelRoles) {
    if (role_name(role) == name) return role;
  }
  return std::nullopt;
}

ModelPool::~ModelPool() { wait_for_starts(); }

void ModelPool::wait_for_starts() {
  std::unique_lock<std::mutex> lock(starts_mu_);
  // The count is tested under starts_mu_, so zero returns at once and a spurious wake-up just
  // waits again.
  starts_cv_.wait(lock, [this] { return starts_running_ == 0; });
}

// Two overlapping completions take an idle count through 1, 2, 1 and back to 0.
ReaderCompletion::ReaderCompletion(ModelPool& pool) : pool_(pool) { pool_._reader_busy.fetch_add(1); }

ReaderCompletion::~ReaderCompletion() {
  // Stamp before the mark drops, so the idle unloader never sees an idle
  // reader with the last use from before this completion.
  const double now = _monotonic();
  pool_._reader_last_use.with([now](std::optional<double>& t) { t = now; });
  pool_._reader_busy.fetch_sub(1);
}

namespace pool {

// Stamps both files at the moment of the call, so comparing two results with == shows a change in
// between.
StartFiles start_files(const std::string& program, const std::string& model) {
  return {program, base::file_stamp(program), model, base::file_stamp(model)};
}

GateVerdict ask_gate(std::string_view role, const std::string& gguf) {
  try {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(gguf, ec);
    // A model file whose size cannot be read gets the default verdict, without asking the gate.
    if (ec) return {};
    capability::MemoryGateVerdict v = capability::memory_role_allowed(role, static_cast<long long>(size));
    return {v.allowed, v.reason};
  } catch (...) {
    return {};
  }
}

}  // namespace pool

}  // namespace tamberlow::recall_daemon
