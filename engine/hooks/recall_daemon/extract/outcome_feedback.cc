// Outcome feedback: after a turn, the memories injected before it are judged
// against what the turn did, so a memory that keeps holding rises and one the
// work proved wrong sinks or is corrected.

#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/common/switches.h"
#include "engine/hooks/recall_daemon/corpus/entry_dir_finder.h"
#include "engine/hooks/recall_daemon/extract/extract.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_llm_instructions/llm_instructions.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace tamberlow::recall_daemon {
namespace {

std::string collapse_ws(std::string_view s) { return base::join(base::split_ws(s), " "); }

// The memory number of a judgement: a number truncated toward zero, or a
// text spelling a whole number; nullopt for anything else.
std::optional<long long> judged_number(const Json& judgement) {
  const Json* v = base::find(judgement, "i");
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) return base::to_int(*v);
  if (v->is_string()) return base::parse_int(v->get_ref<const std::string&>());
  return std::nullopt;
}

// The salience a verdict starts from: the stored one, the default when it is
// missing or zero. A value that is no number fails the pass.
double salience_base(const Json& entry) {
  const Json* v = base::find(entry, "salience");
  if (v == nullptr || !base::truthy(*v)) return FEEDBACK_DEFAULT_SALIENCE;
  std::optional<double> s = base::to_real(*v);
  if (!s) throw std::invalid_argument("entry salience is not a number");
  return *s;
}

bool auto_revise_on() {
  if (env_or_empty(AUTO_REVISE_ENV) == "1") return true;
  return base::file_exists(switch_path(_statedir_root(), AUTO_REVISE_FILE));
}

// The memories and the turn's transcript may be cut to fit the extractor
// (each keeping its beginning); the instructions and the numbers never.
model_runtime::PromptParts feedback_prompt(const std::vector<std::pair<std::string, Entry>>& shown,
                                           const std::string& transcript) {
  namespace mr = model_runtime;
  mr::PromptParts prompt{mr::fixed_part(std::string(llm_instructions::AUTO_FEEDBACK_PROMPT) + "\n\nMEMORIES:\n")};
  for (std::size_t n = 0; n < shown.size(); ++n) {
    prompt.push_back(mr::fixed_part(fmt::format("{}{}. ", n > 0 ? "\n" : "", n)));
    prompt.push_back(mr::cut_part(base::cp_head(base::field_text(*shown[n].second, "text"), FEEDBACK_MEMORY_CHARS)));
  }
  prompt.push_back(mr::fixed_part("\n\nTRANSCRIPT:\n"));
  prompt.push_back(mr::cut_part(base::cp_head(transcript, FEEDBACK_TRANSCRIPT_CHARS)));
  return prompt;
}

}  // namespace

int Extract::outcome_feedback(const std::string& ws, const std::string& root, const std::string& transcript) {
  try {
    if (transcript.empty()) return 0;
    const std::vector<std::string> injected = corpus_._recent_injected(root, ws);
    if (injected.empty()) return 0;

    const LoadedEntries loaded = corpus_._load_all(root, corpus_._reader_ref(root, ws, nullptr));
    std::unordered_map<std::string, Entry> by_id;
    for (const Entry& e : loaded.entries) {
      const Json* id = base::find(*e, "id");
      if (id != nullptr && id->is_string()) by_id.insert_or_assign(id->get<std::string>(), e);
    }
    std::vector<std::pair<std::string, Entry>> shown;
    for (const std::string& id : injected) {
      auto it = by_id.find(id);
      if (it != by_id.end()) shown.emplace_back(id, it->second);
    }
    if (shown.empty()) return 0;

    const std::optional<std::string> answer = models_._extractor_complete(
        feedback_prompt(shown, transcript), false,
        {.timeout = REFLECT_TIMEOUT_SEC, .max_tokens = std::nullopt, .task = "the outcome feedback"});
    if (!answer || answer->empty()) return 0;

    // Evidence is looked for in the whole turn, not only the part shown.
    const std::string turn = base::lower(collapse_ws(transcript));
    int applied = 0;
    int revised = 0;
    EntryDirFinder dirs(root);  // each entries log read once per pass
    std::unordered_map<std::string, double> base_of;  // salience each judged memory started from
    for (const Json& judgement : llm_instructions::parse_json_array(answer)) {
      if (!judgement.is_object()) throw std::invalid_argument("outcome judgement is not a map");
      const std::optional<long long> i = judged_number(judgement);
      const std::string verdict = base::lower(base::strip(base::field_text(judgement, "v")));
      if (!i || *i < 0 || *i >= static_cast<long long>(shown.size())) continue;
      if (verdict != "confirmed" && verdict != "contradicted") continue;

      const auto& [id, entry] = shown[static_cast<std::size_t>(*i)];
      const std::optional<std::string> dir = dirs.find(id);
      if (!dir) continue;
      const std::string jp = entry_vault::jsonl_path(*dir);
      // The salience is read from the log under the directory's write lock,
      // right before the new value is written: the copy loaded before the
      // model call may be stale by now (another pass, a reconciliation). A
      // memory judged twice in one answer keeps the base of its first
      // judgement. False, writing nothing, for a memory erased since it was
      // shown; the store then leaves out the use and the record below too.
      auto set_salience = [&](const std::function<double(double)>& next) {
        entry_vault::DirWriteLock hold(*dir);
        const entry_vault::Record latest = entry_vault::latest_version(jp, id);
        if (!latest) return false;
        auto seen = base_of.find(id);
        if (seen == base_of.end()) seen = base_of.emplace(id, salience_base(*latest)).first;
        entry_vault::append_salience(jp, id, next(seen->second));
        return true;
      };

      bool revised_now = false;
      if (verdict == "confirmed") {
        if (!set_salience([](double s) { return std::min(s + FEEDBACK_CONFIRM_BOOST, 1.0); })) continue;
        entry_vault::append_use(jp, id);
      } else {
        const std::string fix = collapse_ws(base::field_text(judgement, "fix"));
        const std::string evidence = collapse_ws(base::field_text(judgement, "evidence"));
        const bool eligible = auto_revise_on() && !fix.empty() && base::cp_len(evidence) >= FEEDBACK_MIN_EVIDENCE_CHARS &&
                              revised < FEEDBACK_MAX_REVISIONS && !base::truthy(base::get_or(*entry, "pinned", false)) &&
                              turn.find(base::lower(evidence)) != std::string::npos;
        // With no revise bound, the memory is demoted, as it is when a
        // revise fails.
        if (eligible && revise) {
          try {
            // A refusal ("not current", "empty text", ...) comes back as a
            // reply with "error": nothing was corrected, so it fails like a
            // revise that threw, and does not use up one of the revisions.
            const Json reply = revise(ReviseArgs{ws, root, id, fix, std::nullopt, std::nullopt, std::string(AUTO_REVISE_WHY)});
            if (!reply.is_object() || !reply.contains("error")) {
              revised_now = true;
              ++revised;
            }
          } catch (...) {
          }
        }
        if (!revised_now && !set_salience([](double s) { return std::max(s * 0.5, FEEDBACK_SALIENCE_FLOOR); })) {
          continue;
        }
      }

      Json record = Json::object();
      record["feedback"] = id;
      record["verdict"] = verdict;
      record["auto"] = true;
      record["at"] = scoring::_now_iso();
      if (revised_now) record["revised"] = true;
      if (entry_vault::_append_raw(jp, record)) ++applied;
    }
    return applied;
  } catch (...) {
    // A side pass: the turn is captured already, and a lost verdict only
    // costs a nudge to one memory's salience.
    return 0;
  }
}

}  // namespace tamberlow::recall_daemon
