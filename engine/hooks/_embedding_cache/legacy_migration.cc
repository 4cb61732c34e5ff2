// One-time conversion of the older line-based cache "embeddings.jsonl" into
// the binary row and id files.

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/line_reader.h"
#include "engine/base/log.h"
#include "engine/base/path_identity.h"
#include "engine/base/text.h"
#include "engine/base/value.h"
#include "engine/hooks/_embedding_cache/cache_internal.h"
#include "engine/hooks/_embedding_cache/embedding_cache.h"

#include <string_view>
#include <vector>

namespace tamberlow::embedding_cache {

namespace internal {

namespace {

// The (id, vector) of one legacy line, or nullopt when the line is unusable:
// not UTF-8, not JSON, not an object, no id text, or no array of numbers.
std::optional<IdVec> parse_legacy_line(std::string_view line) {
  if (!base::is_valid_utf8(line)) return std::nullopt;
  std::optional<base::Json> obj = base::parse_json(line);
  if (!obj || !obj->is_object()) return std::nullopt;
  const base::Json* id = base::find(*obj, "id");
  const base::Json* vec = base::find(*obj, "vec");
  if (!id || !id->is_string() || !base::truthy(*id) || !vec || !vec->is_array()) return std::nullopt;
  IdVec pair;
  pair.first = id->get<std::string>();
  pair.second.reserve(vec->size());
  for (const base::Json& x : *vec) {
    if (!x.is_number()) return std::nullopt;
    pair.second.push_back(x.get<double>());
  }
  return pair;
}

}  // namespace

void migrate_held(const std::string& scope_dir) {
  const std::string legacy = join(scope_dir, LEGACY_EMBED_FILE);
  if (!base::file_exists(legacy) || base::file_exists(_embed_cache_path(scope_dir))) return;

  // Lines the binary store cannot hold are skipped like bad JSON: a single
  // such line would otherwise fail the whole append, keep the legacy file,
  // and fail every later load of the directory the same way.
  long long width = _embed_dim(scope_dir);
  IdVecs pairs;
  const auto take = [&](std::string_view line) {
    std::optional<IdVec> pair = parse_legacy_line(line);
    if (!pair || id_fault(pair->first)) return;
    // The width in force is the meta file's, else the first kept line's;
    // the older store kept the leading components of a longer vector.
    std::size_t dim = width > 0 ? static_cast<std::size_t>(width) : pair->second.size();
    if (dim == 0 || pair->second.size() < dim) return;
    pair->second.resize(dim);
    bool fits = true;
    for (std::size_t i = 0; i < dim && fits; ++i) fits = to_binary32(pair->second[i]).has_value();
    if (!fits) return;
    width = static_cast<long long>(dim);
    pairs.push_back(std::move(*pair));
  };
  // Read a line at a time, a line longer than any vector's passed over
  // unread; lines end at "\n", "\r\n" or a lone "\r".
  const bool read =
      base::each_line_of(legacy, base::RECORD_LINE_MAX, "cached vector", [&](std::string_view line, std::int64_t) {
        for (std::size_t cr = line.find('\r'); cr != std::string_view::npos; cr = line.find('\r')) {
          take(line.substr(0, cr));
          line.remove_prefix(cr + 1);
        }
        if (!line.empty()) take(line);
      });
  if (!read) return;

  if (!pairs.empty()) {
    try {
      // Keep the legacy file unless its vectors really reached the store, so
      // a failed conversion is retried rather than reported as done.
      if (!append_held(scope_dir, pairs)) return;
    } catch (const EmbedCacheError&) {
      return;
    }
  }
  if (!base::remove_file(legacy)) return;
  base::logf("migrated {} cached vectors to binary store", pairs.size());
}

}  // namespace internal

void _migrate_legacy_embed_cache(const std::string& given_dir) {
  const std::string scope_dir = base::canonical_dir(given_dir);
  auto lk = internal::lock_dir(scope_dir);
  internal::migrate_held(scope_dir);
}

}  // namespace tamberlow::embedding_cache
