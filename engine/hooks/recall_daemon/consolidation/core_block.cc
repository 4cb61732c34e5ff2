// The core block: the always-in-context text of a memory directory, written
// by the extractor's reflection over the best-ranked entries and by
// edit_core. Both replace the file whole, so a retrieval never injects half
// a block and a failed write keeps the old one.
#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/common/write_steps.h"
#include "engine/hooks/recall_daemon/consolidation/consolidation.h"
#include "engine/inhouse/_llm_instructions/llm_instructions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tamberlow::recall_daemon {

namespace store = entry_vault;

void Consolidation::_reflect_core(const std::string& mem_dir, const store::Records& cur) {
  if (cur.empty() || !models_._extractor_warm()) return;

  std::vector<std::pair<scoring::RankKey, const Json*>> ranked;
  ranked.reserve(cur.size());
  for (const store::Record& e : cur) ranked.emplace_back(scoring::_rank_key(*e), e.get());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (ranked.size() > CORE_FACTS) ranked.resize(CORE_FACTS);

  std::vector<const Json*> facts;
  facts.reserve(ranked.size());
  for (const auto& r : ranked) facts.push_back(r.second);
  model_runtime::PromptParts prompt{
      model_runtime::fixed_part(std::string(llm_instructions::CORE_REFLECT_PROMPT) + "\n\nFACTS:\n")};
  add_memory_lines(prompt, facts);

  ExtractorCompleteOptions opts;
  opts.timeout = REFLECT_TIMEOUT_SEC;
  opts.task = "the core reflection";
  const std::string block = base::strip(models_._extractor_complete(prompt, false, opts).value_or(""));
  if (base::cp_len(block) < CORE_MIN_CHARS) return;
  replace_dir_file(store::core_path(mem_dir), block + "\n");
}

namespace {

// False, with `why` (when given) saying `what` failed, the errno's cause,
// that the block is as it was, and the step that cause calls for.
bool core_not_written(std::string* why, const std::string& what) {
  const int err = errno == 0 ? EIO : errno;
  if (why != nullptr) {
    *why = with_write_step(what + ": " + std::strerror(err) + "; the core block is as it was", err,
                           "write the core block again");
  }
  return false;
}

}  // namespace

bool Consolidation::edit_core(const std::string& ws, const std::string& root, const Json& text,
                              const std::string& scope, std::string* why) {
  // Refused before anything is opened: a block made of "null" or "42"
  // would replace what the user wrote.
  if (!text.is_string()) throw std::invalid_argument("text must be text, not " + base::value_text(text));
  const std::string dir = store::scope_dir(root, ws, scope);
  errno = 0;
  if (!base::make_dirs(dir)) return core_not_written(why, "cannot create " + dir);
  const std::string path = store::core_path(dir);
  if (!replace_dir_file(path, text.get_ref<const std::string&>())) return core_not_written(why, "cannot write " + path);
  return true;
}

}  // namespace tamberlow::recall_daemon
