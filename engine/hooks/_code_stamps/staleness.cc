// The staleness pass of consolidation: entries whose files no longer have the
// fingerprints they were anchored with, and entries whose command runs a
// script that is gone.
#include "engine/base/text.h"
#include "engine/hooks/_code_stamps/code_stamps.h"
#include "engine/hooks/_code_stamps/internal.h"

#include <algorithm>

namespace tamberlow::code_stamps {

using internal::entry_id;
using internal::is_regular_file;

const std::vector<std::string> COMMAND_RUNNERS = {"bash", "sh", "zsh", "python", "python3", "node", "npx", "qrun"};
const std::vector<std::string> SCRIPT_SUFFIXES = {".sh", ".py", ".js", ".mjs"};

namespace {

bool has_script_suffix(std::string_view word) {
  return std::any_of(SCRIPT_SUFFIXES.begin(), SCRIPT_SUFFIXES.end(),
                     [&](const std::string& s) { return word.ends_with(s); });
}

// The first anchored file whose fingerprint is not the stored one (a file
// that is gone, unreadable, now a folder or anything else that is not a
// regular file counts as changed). A file outside the project (anchored
// before such files were left out) is never read: while it is there it
// counts as unchanged. A project folder that cannot be held says nothing of
// its files: none counts as changed.
bool files_changed(const Json& state, const internal::ProjectFiles& project) {
  if (!project.held()) return false;
  for (auto it = state.begin(); it != state.end(); ++it) {
    const base::BeneathFile file = project.open(it.key());
    if (file.is == base::BeneathFile::Is::kOutside) {
      if (is_regular_file(internal::ref_path(project.root(), it.key()))) continue;
      return true;
    }
    const std::optional<std::string> now =
        file.is == base::BeneathFile::Is::kFile ? internal::fingerprint_of(file.fd.get()) : std::nullopt;
    if (!now || it.value() != Json(*now)) return true;
  }
  return false;
}

double salience_of(const Json& entry) {
  const Json* s = base::find(entry, "salience");
  if (s == nullptr) return DEFAULT_SALIENCE;
  std::optional<double> v = base::to_real(*s);
  if (!v) throw std::invalid_argument("entry salience is not a number");
  return *v;
}

void flag_code_changed(const std::string& jp, Json& entry) {
  const std::string id = entry_id(entry);
  store::append_flag(jp, id, "code_changed", true);
  entry["code_changed"] = true;
  if (base::get_bool(entry, "pinned", false)) return;
  const double lowered = std::max(salience_of(entry) * CODE_CHANGED_DECAY, CODE_CHANGED_FLOOR);
  store::append_salience(jp, id, lowered);
  entry["salience"] = lowered;
}

}  // namespace

std::optional<std::string> _command_target(std::string_view cmd) {
  const std::vector<std::string> words = base::split_ws(cmd);
  if (words.empty()) return std::nullopt;
  const bool runner = std::find(COMMAND_RUNNERS.begin(), COMMAND_RUNNERS.end(), words[0]) != COMMAND_RUNNERS.end();
  if (runner && words.size() > 1) {
    auto it = std::find_if(words.begin() + 1, words.end(), [](const std::string& w) { return !w.starts_with("-"); });
    if (it == words.end()) return std::nullopt;
    if (it->find('/') != std::string::npos || has_script_suffix(*it)) return *it;
    return std::nullopt;
  }
  if (words[0].find('/') != std::string::npos) return words[0];
  return std::nullopt;
}

StalenessCounts staleness_pass(const std::string& jp, const store::Records& cur,
                               std::optional<std::string_view> root_dir, long long cap) {
  StalenessCounts counts;
  if (!root_dir || root_dir->empty()) return counts;
  long long rehashed = 0;
  // Held once for the pass: every file it reads is in the one folder.
  const internal::ProjectFiles project(*root_dir);
  for (const store::Record& rec : cur) {
    if (!rec) continue;
    Json& e = *rec;
    if (base::truthy(base::get_or(e, "valid_to", nullptr))) continue;
    // Once the budget is spent the pass ends for every later entry, command
    // check included.
    if (rehashed >= cap) continue;

    const Json* state = base::find(e, "file_state");
    if (state != nullptr && state->is_object() && !state->empty() && !base::get_bool(e, "code_changed", false)) {
      ++rehashed;
      if (files_changed(*state, project)) {
        flag_code_changed(jp, e);
        ++counts.code_stale;
      }
    }

    const Json* command = base::find(e, "command");
    if (command == nullptr || !command->is_string() || base::get_bool(e, "command_missing", false)) continue;
    const std::string cmd = base::strip(command->get_ref<const std::string&>());
    if (cmd.empty()) continue;
    const std::optional<std::string> target = _command_target(cmd);
    if (target && !resolve_ref_path(*root_dir, *target)) {
      store::append_flag(jp, entry_id(e), "command_missing", true);
      e["command_missing"] = true;
      ++counts.cmd_missing;
    }
  }
  return counts;
}

}  // namespace tamberlow::code_stamps
