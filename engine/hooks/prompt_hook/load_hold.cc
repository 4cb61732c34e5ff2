/*
 * Turns the status a ModelHoldProbe fetched into the reason a prompt went unanswered. hold_reason
 * collects the status, tries the words for a project load first, and falls back to
 * model_hold_words when no load matches.
 */
#include "engine/hooks/prompt_hook/load_hold.h"

#include "engine/base/path_identity.h"

#include <fmt/format.h>

namespace tamberlow::prompt_hook {

using base::Json;

std::optional<std::string> load_hold_words(const std::string& sock, double timeout, const Json& status,
                                           const std::string& root) {
  // The contains test has to come before the lookup, since indexing a const Json with a missing
  // key is undefined.
  if (!status.is_object() || !status.contains("loading") || !status["loading"].is_array() || root.empty()) {
    return std::nullopt;
  }
  const std::string real = base::canonical_dir(root);
  for (const Json& load : status["loading"]) {
    if (!load.is_object() || !load.contains("root") || !load["root"].is_string()) continue;
    const std::string& loading = load["root"].get_ref<const std::string&>();
    // The entry may match the root in either form, canonical or as the caller passed it; loads of
    // other projects are skipped.
    if (loading != real && loading != root) continue;
    return fmt::format(
        "the memory daemon at {} did not answer within {:g} s: this project's memories are being loaded (for "
        "{:g} s so far; the daemon reads a project once after it starts, and makes ready as it starts the projects "
        "it served before) \u2014 the next prompts get memory once the load ends; nothing needs doing",
        sock, timeout, load.value("seconds", 0.0));
  }
  return std::nullopt;
}

std::optional<std::string> hold_reason(ModelHoldProbe& probe, double timeout, const std::string& root) {
  const std::optional<Json> status = probe.status();
  // Without a status there is nothing to explain, so neither set of words is tried.
  if (!status) return std::nullopt;
  if (std::optional<std::string> loading = load_hold_words(probe.sock(), timeout, *status, root)) return loading;
  return model_hold_words(probe.sock(), timeout, *status);
}

}  // namespace tamberlow::prompt_hook
