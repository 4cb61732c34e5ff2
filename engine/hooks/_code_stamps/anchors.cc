// An entry's anchor: the files it speaks of, their fingerprints and the
// commit the project stood at when it was written.
#include "engine/hooks/_code_stamps/code_stamps.h"
#include "engine/hooks/_code_stamps/internal.h"
#include "engine/hooks/_scoring/scoring.h"

#include <algorithm>
#include <exception>

namespace tamberlow::code_stamps {

using internal::entry_id;

namespace {

// The texts of an entry that name files, joined by one space. nullopt when
// one of them is a non-empty value other than text: such an entry is left
// unanchored.
std::optional<std::string> anchor_text(const Json& entry) {
  std::string joined;
  for (const char* key : {"text", "detail", "command"}) {
    const Json* v = base::find(entry, key);
    if (v == nullptr || !base::truthy(*v)) continue;
    if (!v->is_string()) return std::nullopt;
    if (!joined.empty()) joined += ' ';
    joined += v->get_ref<const std::string&>();
  }
  return joined;
}

// Two file state maps hold the same (reference, fingerprint) pairs.
bool same_state(const Json& a, const Json& b) {
  if (a.size() != b.size()) return false;
  for (auto it = a.begin(); it != a.end(); ++it) {
    auto other = b.find(it.key());
    if (other == b.end() || *other != it.value()) return false;
  }
  return true;
}

void anchor_files_unguarded(Json& entry, std::string_view mem_dir) {
  if (!entry.is_object()) return;
  const std::optional<std::string> text = anchor_text(entry);
  if (!text) return;
  const std::vector<std::string> refs = scoring::extract_file_refs(*text);
  if (refs.empty()) return;

  const std::optional<std::string> root = root_for_mem_dir(mem_dir);
  const event_journal::NormRoots roots = event_journal::norm_roots(root.value_or(""));
  std::vector<std::string> files;
  for (const std::string& ref : refs) {
    std::string norm = event_journal::norm_ref(ref, roots);
    if (std::find(files.begin(), files.end(), norm) == files.end()) files.push_back(std::move(norm));
  }
  entry["files"] = files;
  // An empty root would resolve references against the daemon's working
  // directory; it counts as no root.
  if (!root || root->empty()) return;

  Json state = file_state_for(*root, files);
  if (!state.empty()) entry["file_state"] = std::move(state);

  if (std::optional<std::string> commit = git_head(*root)) {
    Json* prov = entry.contains("provenance") ? &entry["provenance"] : nullptr;
    if (prov == nullptr || prov->is_null()) {
      entry["provenance"] = Json::object();
      prov = &entry["provenance"];
    }
    if (!prov->is_object()) return;
    (*prov)["commit"] = *commit;
  }
}

}  // namespace

void anchor_files(Json& entry, std::string_view mem_dir) {
  // Anchoring is a courtesy to later staleness checks: whatever goes wrong
  // here must not keep the entry from being written.
  try {
    anchor_files_unguarded(entry, mem_dir);
  } catch (const std::exception&) {
  }
}

void rebaseline(const std::string& jp, const Json& entry, std::optional<std::string_view> root_dir) {
  if (base::get_bool(entry, "code_changed", false)) store::append_flag(jp, entry_id(entry), "code_changed", false);
  if (base::get_bool(entry, "command_missing", false)) {
    store::append_flag(jp, entry_id(entry), "command_missing", false);
  }
  if (!root_dir || root_dir->empty()) return;
  const Json* files = base::find(entry, "files");
  if (files == nullptr || !files->is_array() || files->empty()) return;

  std::vector<std::string> refs;
  for (const Json& f : *files) {
    if (!f.is_string()) throw std::invalid_argument("entry files must be texts");
    refs.push_back(f.get<std::string>());
  }
  Json fresh = file_state_for(*root_dir, refs);
  const Json* old = base::find(entry, "file_state");
  const Json before = old != nullptr && old->is_object() ? *old : Json::object();
  if (!same_state(fresh, before)) store::append_flag(jp, entry_id(entry), "file_state", fresh);
}

}  // namespace tamberlow::code_stamps
