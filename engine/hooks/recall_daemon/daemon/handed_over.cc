/*
 * Turns the hook's JSON record into HandedOver values. read_handed_over checks the file's size
 * before it reads the text, then parse walks the members of the root object, with each key as the
 * transcript's path. A record that does not fit is left out and the others still count.
 */
#include "engine/hooks/recall_daemon/daemon/handed_over.h"

#include "engine/base/files.h"
#include "engine/base/json_scan.h"
#include "engine/base/value.h"

#include <string_view>

namespace tamberlow::recall_daemon {

namespace {

// A missing member and one that is not a string both give "", so a bad "ws" or "folder" keeps its
// record while a bad "root" drops it.
std::string text_member(const base::JsonSpan& rec, std::string_view key) {
  const std::optional<base::JsonSpan> v = base::json_member(rec, key);
  return v && v->kind == base::JsonKind::kString ? base::json_string(*v) : std::string();
}

std::vector<HandedOver> parse(std::string_view text) {
  std::vector<HandedOver> out;
  const std::optional<base::JsonSpan> root = base::json_root(text);
  if (!root || root->kind != base::JsonKind::kObject) return out;
  base::json_members(*root, [&](std::string_view path, const base::JsonSpan& rec) {
    if (rec.kind != base::JsonKind::kObject) return;
    const std::optional<base::JsonSpan> at = base::json_member(rec, "at");
    HandedOver h{std::string(path), 0.0, text_member(rec, "root"), text_member(rec, "ws"), text_member(rec, "folder")};
    if (h.root.empty() || !at || at->kind != base::JsonKind::kNumber) return;
    h.at = base::json_value(*at).get<double>();
    out.push_back(std::move(h));
  });
  return out;
}

}  // namespace

std::vector<HandedOver> read_handed_over(const std::string& file, bool* over_cap) {
  const std::optional<long long> size = base::file_size(file);
  // An unknown size leaves the flag false, and a file of exactly the cap is still read.
  if (over_cap != nullptr) *over_cap = size && *size > HANDED_OVER_FILE_CAP;
  if (!size || *size > HANDED_OVER_FILE_CAP) return {};
  const std::optional<std::string> text = base::read_file(file);
  return text ? parse(*text) : std::vector<HandedOver>();
}

}  // namespace tamberlow::recall_daemon
