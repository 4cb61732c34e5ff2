// Iterative retrieval: the context of a question that one retrieval may not
// answer. Over a project with recorded events it becomes the exact story of
// the record; otherwise hops of follow-up searches add the memories (and
// recalled events) that the first block missed.
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/ledger_access.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/common/switches.h"
#include "engine/hooks/recall_daemon/retrieval/retrieval.h"

#include <algorithm>
#include <climits>
#include <filesystem>

namespace tamberlow::recall_daemon {

namespace ej = event_journal;

namespace {

// Per hop: the question's own candidates shown to the extractor, the hits
// of each follow-up query taken, the events recalled per follow-up query,
// and the events and memory lines shown at most.
constexpr std::size_t HOP_FOLLOWUP_HITS = 4;
constexpr long long HOP_RECALLED_EVENTS = 5;
constexpr std::size_t HOP_SHOWN = 8;
// Missing identifiers that make the fallback query, joined by a blank.
constexpr std::size_t FALLBACK_IDS = 4;
// The resonance profile gets this many characters per budget character,
// and never fewer than the floor.
constexpr long long WAVE_CHARS_PER_BUDGET = 18;
constexpr long long WAVE_CHARS_MIN = 20000;
// Characters of a memory's text that make it the same memory, and the
// characters of the line shown.
constexpr std::size_t MEMORY_KEY_CHARS = 50;
constexpr std::size_t MEMORY_LINE_CHARS = 300;

constexpr std::string_view EVIDENCE_HEADER = "## Follow-up evidence:\n";
constexpr std::string_view EVIDENCE_BULLET = "\u2022 ";
constexpr std::string_view STORY_HEADER =
    "## THE STORY (problem -> causal chain -> net result -> verification):\n";

// The ledger has recorded something: its file exists and is not empty. A
// failure to look counts as nothing recorded.
bool eventful(const std::string& mem_dir) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(ej::ledger_path(mem_dir), ec);
  return !ec && size > 0;
}

}  // namespace

long long wave_chars(long long budget) {
  long long product = 0;
  if (__builtin_mul_overflow(budget, WAVE_CHARS_PER_BUDGET, &product)) product = budget < 0 ? LLONG_MIN : LLONG_MAX;
  return std::max(product, WAVE_CHARS_MIN);
}

std::set<std::string> Retrieval::_missing_query_ids(const std::string& query, const std::string& ctx) {
  std::set<std::string> out;
  const std::vector<std::string> ids = query_identifiers(query);
  if (ids.empty()) return out;
  const std::string low = base::lower(ctx);
  for (const std::string& id : ids) {
    if (low.find(id) == std::string::npos) out.insert(id);
  }
  return out;
}

std::string Retrieval::retrieve_iter(const Json& ws, const std::string& root, const std::string& query,
                                     const RetrieveIterOptions& opts) {
  const base::DateTime now = opts.now ? *opts.now : scoring::_now_dt();
  auto retrieve_with = [&](long long budget) {
    RetrieveOptions o;
    o.budget = budget;
    o.now = now;
    o.agent = opts.agent;
    return retrieve(ws, root, query, o);
  };

  try {
    std::string ctx = retrieve_with(opts.budget);
    if (!opts.force_deep && _missing_query_ids(query, ctx).empty()) return ctx;

    const std::string mem_dir = entry_vault::scope_dir(root, ws.is_string() ? ws.get<std::string>() : "", "channel");
    bool recall_events = env_or_empty("TAMBERLOW_EVENT_RECALL") == "1";
    ctx = retrieve_with(entry_vault::DEFAULT_BUDGET * DEEP_BUDGET_MULT);

    // Within one call an event or a memory is shown once, however many
    // follow-ups find it.
    std::set<EventKey> seen_events;
    std::set<std::string> seen_memories;
    // Recalled events point into their parsed ledgers, kept here.
    std::vector<std::shared_ptr<const void>> owners;

    const long long hops = eventful(mem_dir) ? 0 : opts.max_hops;
    for (long long hop = 0; hop < hops; ++hop) {
      const std::set<std::string> missing = _missing_query_ids(query, ctx);
      if (missing.empty()) break;

      const QueryCandidates own = _candidates_for_query(ws, root, query, now, opts.agent);
      std::vector<const Json*> top;
      if (own.ranked) {
        for (std::size_t i = 0; i < own.ranked->size() && i < static_cast<std::size_t>(scoring::TOPK); ++i) {
          top.push_back((*own.ranked)[i].entry);
        }
      }
      std::vector<std::string> followups = _deep_followups(query, top);
      if (followups.empty()) {
        // The extractor had nothing to say: search for what is missing.
        std::vector<std::string> ids(missing.begin(), missing.end());
        if (ids.size() > FALLBACK_IDS) ids.resize(FALLBACK_IDS);
        followups.push_back(base::join(ids, " "));
      }

      ej::EventList new_events;
      std::vector<std::string> new_lines;
      for (const std::string& fq : followups) {
        if (recall_events) {
          try {
            ej::LedgerQueryResult found = ej::relevant_events(mem_dir, fq, HOP_RECALLED_EVENTS);
            owners.push_back(found.owner);
            for (const ej::LedgerRecord* ev : found.events) {
              if (seen_events.insert(event_key(*ev)).second) new_events.push_back(ev);
            }
          } catch (const ej::LedgerAccessError& e) {
            // The follow-up memories still serve; the log says why the
            // events are missing.
            ej::log_ledger_failure(root, e);
            recall_events = false;
          }
        }
        const QueryCandidates hits = _candidates_for_query(ws, root, fq, now, opts.agent);
        if (!hits.ranked) continue;
        for (std::size_t i = 0; i < hits.ranked->size() && i < HOP_FOLLOWUP_HITS; ++i) {
          const std::string text = base::strip(base::get_str(*(*hits.ranked)[i].entry, "text"));
          if (text.empty() || !seen_memories.insert(base::cp_head(text, MEMORY_KEY_CHARS)).second) continue;
          new_lines.push_back(ej::one_line(text, MEMORY_LINE_CHARS));
        }
      }
      if (new_events.empty() && new_lines.empty()) break;

      std::vector<std::string> parts;
      if (!new_events.empty()) {
        if (new_events.size() > HOP_SHOWN) new_events.resize(HOP_SHOWN);
        parts.push_back(ej::render_events_block(new_events));
      }
      if (!new_lines.empty()) {
        if (new_lines.size() > HOP_SHOWN) new_lines.resize(HOP_SHOWN);
        std::string section(EVIDENCE_HEADER);
        for (std::size_t i = 0; i < new_lines.size(); ++i) {
          if (i) section += '\n';
          section += EVIDENCE_BULLET;
          section += new_lines[i];
        }
        parts.push_back(std::move(section));
      }
      ctx += "\n\n" + base::join(parts, "\n\n");
    }

    // Over recorded events the exact story answers better than any memory;
    // without them its views give nothing and the widened context stands.
    try {
      const std::string story = ej::story_digest(mem_dir);
      ej::ResonanceOptions resonance;
      resonance.budget_chars = wave_chars(opts.budget);
      const std::string wave = ej::resonant_record(mem_dir, query, resonance);
      const std::string compact = retrieve_with(opts.budget);
      std::string agg;
      try {
        if (ej::wants_aggregates(query)) agg = ej::activity_aggregates(mem_dir);
      } catch (const std::exception&) {
        agg.clear();
      }
      std::vector<std::string> parts;
      if (!story.empty()) parts.push_back(std::string(STORY_HEADER) + story);
      for (const std::string* part : std::initializer_list<const std::string*>{&wave, &compact, &agg}) {
        if (!part->empty()) parts.push_back(*part);
      }
      if (!parts.empty() && (!story.empty() || !wave.empty())) return base::join(parts, "\n\n");
    } catch (const std::exception&) {
      // The story could not be told: the widened context stands.
    }
    return ctx;
  } catch (const std::exception&) {
    // The widening failed somewhere: a plain retrieval, afresh.
  }
  return retrieve_with(opts.budget);
}

}  // namespace tamberlow::recall_daemon
