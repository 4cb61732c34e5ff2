// Insight synthesis: the warm extractor reads a directory's most recent
// entries beside its standing semantic facts and proposes at most two
// general facts, stored as semantic entries and linked to the entries they
// summarise. And the warm reflection flush over the directories extraction
// touched, run before an idle extractor is stopped.
#include "engine/base/files.h"
#include "engine/base/folder_pin.h"
#include "engine/base/path_identity.h"
#include "engine/base/small_file.h"
#include "engine/base/text.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/consolidation/consolidation.h"
#include "engine/hooks/recall_daemon/consolidation/pass_values.h"
#include "engine/hooks/recall_daemon/corpus/model_access.h"
#include "engine/inhouse/_event_web/event_web.h"
#include "engine/inhouse/_llm_instructions/llm_instructions.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <algorithm>

namespace tamberlow::recall_daemon {

namespace store = entry_vault;

namespace {

// The count of current entries at the last attempt; 0 when the marker is
// missing, unreadable or not a whole number.
long long read_marker(const std::string& path) {
  const std::optional<std::string> text =
      base::read_small_file(path, MARKER_MAX, "count",
                            "the insight step counts every entry as new, then writes it anew");
  if (!text) return 0;
  return base::parse_int(base::strip(*text)).value_or(0);
}

// INSIGHT_PROMPT with the 20 newest entries (by `created_at` text, undated
// ones last, ties in log order) and the first 15 semantic entries.
model_runtime::PromptParts insight_prompt(const store::Records& cur) {
  std::vector<std::pair<std::string, const Json*>> dated;
  dated.reserve(cur.size());
  for (const store::Record& e : cur) dated.emplace_back(pass_values::text_of(*e, "created_at"), e.get());
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<const Json*> recent;
  for (std::size_t i = 0; i < dated.size() && i < INSIGHT_RECENT; ++i) recent.push_back(dated[i].second);

  std::vector<const Json*> existing;
  for (const store::Record& e : cur) {
    if (existing.size() >= INSIGHT_EXISTING) break;
    const Json* type = base::find(*e, "type");
    if (type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "semantic") {
      existing.push_back(e.get());
    }
  }

  namespace mr = model_runtime;
  mr::PromptParts prompt{mr::fixed_part(std::string(llm_instructions::INSIGHT_PROMPT) + "\n\nRECENT MEMORIES:\n")};
  add_memory_lines(prompt, recent);
  prompt.push_back(mr::fixed_part("\n\nEXISTING FACTS:\n"));
  add_memory_lines(prompt, existing);
  return prompt;
}

}  // namespace

void add_memory_lines(model_runtime::PromptParts& prompt, const std::vector<const Json*>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    prompt.push_back(model_runtime::fixed_part(i == 0 ? "- " : "\n- "));
    prompt.push_back(model_runtime::cut_part(pass_values::text_of(*entries[i], "text")));
  }
}

long long Consolidation::_synthesize_insights(const std::string& mem_dir, const store::Records& cur) {
  if (cur.empty() || !models_._extractor_warm()) return 0;
  const std::string marker = mem_dir + "/" + std::string(REFLECTED_FILE);
  const long long last = read_marker(marker);
  if (static_cast<long long>(cur.size()) - last < scoring::INSIGHT_MIN_NEW) return 0;

  ExtractorCompleteOptions opts;
  opts.timeout = REFLECT_TIMEOUT_SEC;
  opts.task = "the insight synthesis";
  const std::optional<std::string> answer = models_._extractor_complete(insight_prompt(cur), false, opts);
  std::vector<Json> parsed = llm_instructions::parse_candidates(answer);
  if (parsed.size() > INSIGHT_MAX) parsed.resize(INSIGHT_MAX);

  std::vector<Record> cands;
  for (Json& c : parsed) {
    c["type"] = "semantic";
    c["salience"] = INSIGHT_SALIENCE;
    c["provenance"] = Json{{"source", INSIGHT_SOURCE}};
    cands.push_back(std::make_shared<Json>(std::move(c)));
  }
  long long added = 0;
  std::vector<std::string> new_ids;
  if (!cands.empty()) {
    const Json stats = ingest_._ingest_into(mem_dir, cands);
    added = base::get_int(stats, "added", 0);
    if (const Json* ids = base::find(stats, "_new_ids"); ids != nullptr && ids->is_array()) {
      for (const Json& id : *ids) new_ids.push_back(base::value_text(id));
    }
  }

  // Linking: only when every candidate became an entry, so the i-th id is
  // the i-th candidate's. Optional work: a failure leaves the insights with
  // fewer edges, and the edges already appended stay.
  if (!new_ids.empty() && new_ids.size() == cands.size()) {
    try {
      const Embedder emb = engine_embedder(models_);
      if (emb) {
        // Read straight from the log, the entries name no directory; with
        // one, their vectors come from the directory's embedding cache.
        // The real path, as the corpus keys a directory's caches.
        const std::string dir = base::canonical_dir(mem_dir);
        for (const store::Record& e : cur) {
          if (!e->contains("_dir")) (*e)["_dir"] = dir;
        }
        const std::vector<Entry> view(cur.begin(), cur.end());
        const EntryVectors vecs = corpus_._entry_vectors(emb, view);
        std::vector<event_web::Specific> specifics;
        for (const store::Record& e : cur) {
          const std::string id = pass_values::id(*e);
          if (const Vector* v = vecs.find(id)) specifics.push_back({id, *v});
        }
        const std::string gp = relation_web::graph_path(mem_dir);
        for (std::size_t i = 0; i < new_ids.size(); ++i) {
          const std::optional<std::vector<Embedding>> got =
              emb({model_runtime::_e5_passage(pass_values::text_of(*cands[i], "text"))});
          if (!got || got->empty() || got->front().empty()) continue;
          for (const Json& edge : event_web::derive_summarizes_edges(new_ids[i], got->front(), specifics)) {
            relation_web::append_edge(gp, edge);
          }
        }
      }
    } catch (...) {
      // The insights are stored; some of their edges are not.
    }
  }

  replace_dir_file(marker, std::to_string(cur.size()));
  return added;
}

void Consolidation::_flush_warm_reflection() {
  const std::set<std::string> dirs = state_._dirty_dirs.with([](std::set<std::string>& marked) {
    std::set<std::string> taken;
    taken.swap(marked);
    return taken;
  });
  for (const std::string& dir : dirs) {
    // Read and written in the folder the mark's path leads to now, as a
    // pass over it would be.
    const base::FolderPin folder(dir);
    // Only tried: the flush may run on a request thread that evicts the
    // extractor, which must not wait behind a pass. The pass reflects the
    // directory itself; the mark stays for the next flush all the same.
    DirPassLocks::Hold hold(_pass_locks, dir, false);
    if (!hold.owns()) {
      state_._dirty_dirs.with([&](std::set<std::string>& marked) { marked.insert(dir); });
      continue;
    }
    try {
      const store::Records cur = store::current_entries(store::load_entries(store::jsonl_path(dir)));
      _reflect_core(dir, cur);
      _synthesize_insights(dir, cur);
    } catch (...) {
      // This directory is dropped until extraction marks it again.
    }
  }
}

}  // namespace tamberlow::recall_daemon
