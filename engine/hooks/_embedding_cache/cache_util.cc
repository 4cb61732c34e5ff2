// Path joining, per-directory locks, id and vector checks, and the rename seam.

#include "engine/base/files.h"
#include "engine/base/path_locks.h"
#include "engine/base/text.h"
#include "engine/hooks/_embedding_cache/cache_internal.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unordered_map>

namespace tamberlow::embedding_cache::internal {

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

base::PathLock lock_dir(const std::string& scope_dir, base::LockUse use) {
  // One lock for the three files, named after the row file: every process
  // and path that reaches the folder shares it.
  return base::PathLock(scope_dir, EMBED_ROWS_FILE, use);
}

const char* id_fault(std::string_view id) {
  if (id.empty()) return "empty entry id";
  if (id.find_first_of("\r\n") != std::string_view::npos) return "entry id holds a line break";
  if (!base::is_valid_utf8(id)) return "entry id is not valid UTF-8";
  if (base::strip(id).size() != id.size()) return "entry id has surrounding white space";
  return nullptr;
}

std::optional<float> to_binary32(double x) {
  if (!std::isfinite(x)) return static_cast<float>(x);
  // Halfway between FLT_MAX and the next power of two: from here on the
  // nearest float32 is infinity, which a finite value must not become.
  constexpr double kOverflow = 0x1.ffffffp+127;
  double ax = std::fabs(x);
  if (ax >= kOverflow) return std::nullopt;
  if (ax > FLT_MAX) return std::copysign(FLT_MAX, x);
  return static_cast<float>(x);
}

const char* encode_row(const std::vector<double>& vec, std::size_t dim, float* out) {
  if (vec.size() != dim) return "vector has another number of components than the row width";
  for (std::size_t i = 0; i < dim; ++i) {
    std::optional<float> f = to_binary32(vec[i]);
    if (!f) return "vector component too large for float32";
    out[i] = *f;
  }
  return nullptr;
}

namespace {
std::atomic<RenameFn> g_rename{nullptr};
}

void set_rename_for_testing(RenameFn fn) { g_rename.store(fn); }

int do_rename(const char* from, const char* to) {
  RenameFn fn = g_rename.load();
  return fn ? fn(from, to) : (base::rename_file(from, to) ? 0 : -1);
}

}  // namespace tamberlow::embedding_cache::internal
