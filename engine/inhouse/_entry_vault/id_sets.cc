#include "engine/inhouse/_entry_vault/id_sets.h"

#include "engine/base/hash.h"
#include "engine/base/json_scan.h"
#include "engine/base/json_text.h"
#include "engine/base/path_identity.h"
#include "engine/inhouse/_entry_vault/internal.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tamberlow::entry_vault::internal {

std::vector<std::string> as_id_set(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string set_key(std::span<const std::string> set) {
  std::string joined;
  for (const std::string& id : set) {
    joined += id;
    joined += '\n';
  }
  return fmt::format("{:016x}", base::fnv1a64(joined));
}

std::string encode_set(std::string_view key, std::span<const std::string> set) {
  std::string line = "{\"set\": ";
  line += base::dump_spaced(base::Json(std::string(key)), base::NonAscii::kKeep);
  line += ", \"ids\": [";
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i > 0) line += ", ";
    line += base::dump_spaced(base::Json(set[i]), base::NonAscii::kKeep);
  }
  line += "]}";
  return line;
}

std::optional<SetDeclaration> parse_set(std::string_view line) {
  if (line.find("\"ids\"") == std::string_view::npos) return std::nullopt;  // most lines: a search, not a parse
  const std::optional<base::JsonSpan> root = object_line(line);
  if (!root) return std::nullopt;
  int members = 0;
  std::optional<base::JsonSpan> key, ids;
  base::json_members(*root, [&](std::string_view k, const base::JsonSpan& v) {
    ++members;
    if (k == kIdSetKey) key = v;
    if (k == "ids") ids = v;
  });
  if (members != 2 || !key || !ids || key->kind != base::JsonKind::kString || key->text.size() <= 2 ||
      ids->kind != base::JsonKind::kArray) {
    return std::nullopt;
  }
  SetDeclaration out;
  out.key = base::json_string(*key);
  bool ok = true;
  base::json_elements(*ids, [&](const base::JsonSpan& el) {
    if (el.kind != base::JsonKind::kString || el.text.size() <= 2) ok = false;
    else if (ok) out.ids.push_back(base::json_string(el));
  });
  if (!ok) return std::nullopt;
  return out;
}

namespace {

// What the appenders of one file have read of its declarations: the
// set_key of the ids of the latest declaration of each key.
struct KnownSets {
  std::mutex mu;
  ReadProgress read;
  std::unordered_map<std::string, std::string> holds;

  void catch_up(const std::string& path) {
    ReadFile f;
    if (!f.open(path)) {
      read.restart(0, 0);
      holds.clear();
      return;
    }
    const struct stat st = f.status();
    const auto size = static_cast<long long>(st.st_size);
    // A file written anew has every declaration read again.
    if (!read.same_file(f, st)) {
      read.restart(st.st_dev, st.st_ino);
      holds.clear();
    }
    if (size == read.offset) return;
    const base::LinesText lines = f.lines(read.offset, size);
    const std::string_view whole(lines.text.data(), lines.text.rfind('\n') + 1);  // not a line still being written
    for_each_line(whole, [&](std::string_view line) {
      if (!line.starts_with("{\"set\"")) return;  // as encode_set writes them
      if (std::optional<SetDeclaration> d = parse_set(line)) holds[d->key] = set_key(as_id_set(std::move(d->ids)));
    });
    read.read_to(f, lines.whole_end);
  }
};

std::shared_ptr<KnownSets> known_sets_of(const std::string& path) {
  static std::mutex guard;
  static auto* known = new std::unordered_map<std::string, std::shared_ptr<KnownSets>>;
  std::lock_guard<std::mutex> g(guard);
  // One slot per file a daemon has written blocks to; a daemon serving
  // more projects than this starts over, reading each file once more.
  if (known->size() >= 1024) known->clear();
  std::shared_ptr<KnownSets>& slot = (*known)[base::file_key(path)];
  if (!slot) slot = std::make_shared<KnownSets>();
  return slot;
}

}  // namespace

std::string declaration_needed(const std::string& path, std::span<const std::string> set) {
  const std::string key = set_key(set);
  const std::shared_ptr<KnownSets> known = known_sets_of(path);
  std::lock_guard<std::mutex> g(known->mu);
  known->catch_up(path);
  auto it = known->holds.find(key);
  if (it != known->holds.end() && it->second == key) return {};
  return encode_set(key, set) + "\n";
}

}  // namespace tamberlow::entry_vault::internal
