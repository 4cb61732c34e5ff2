// The retrieval request: the ranked unpinned candidates cut to the context
// level, lexical hits in front, every pinned entry behind them, exact
// digests before the memory block, all within what one reply carries, and
// a trace of what was injected.
#include "engine/base/hash.h"
#include "engine/base/json_text.h"
#include "engine/base/log.h"
#include "engine/base/path_identity.h"
#include "engine/base/text.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/common/pending_traces.h"
#include "engine/hooks/recall_daemon/common/predicates.h"
#include "engine/hooks/recall_daemon/common/switches.h"
#include "engine/hooks/recall_daemon/corpus/use_logs.h"
#include "engine/hooks/recall_daemon/retrieval/retrieval.h"

#include <algorithm>
#include <cstdint>

namespace tamberlow::recall_daemon {

namespace {

// Up to LEXICAL_HITS_MAX entries whose text holds query tokens (`found`, by
// entry) and whose id is not in `placed`, most tokens first, ties in entry
// order.
std::vector<scoring::RankedEntry> lexical_hits(const LoadedEntries& entries, const scoring::RankedEntries& placed,
                                               const std::vector<std::uint32_t>& found) {
  // Asked once per entry that holds a token: a set that hashes (see TextHash).
  std::unordered_set<std::string_view, base::TextHash, std::equal_to<>> present;
  bool present_without_id = false;
  for (const scoring::RankedEntry& p : placed) {
    const Json* id = base::find(*p.entry, "id");
    if (id != nullptr && id->is_string()) {
      present.insert(id->get_ref<const std::string&>());
    } else {
      present_without_id = true;
    }
  }
  const std::vector<std::string_view> present_ids(present.begin(), present.end());
  const std::optional<std::vector<char>> marked = entries_with_ids(entries, present_ids);
  std::vector<std::pair<std::size_t, std::size_t>> hits;  // (entry index, tokens found)
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (found[i] == 0) continue;
    if (marked && !present_without_id) {
      // Only an entry with a text id can be marked: its facts need no read.
      if ((*marked)[i] != 0) continue;
    } else {
      const EntryFacts& f = *entries.facts[i];
      if (f.has_id ? (marked ? (*marked)[i] != 0 : present.contains(f.id)) : present_without_id) continue;
    }
    hits.emplace_back(i, found[i]);
  }
  // Most tokens first, ties in entry order; only the first few are needed.
  const std::size_t take = std::min(hits.size(), LEXICAL_HITS_MAX);
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(take), hits.end(),
                    [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  std::vector<scoring::RankedEntry> out;
  for (std::size_t k = 0; k < take; ++k) {
    out.push_back({entries.entries[hits[k].first].get(), 1.0});
  }
  return out;
}

// Appends the pinned entries (`pinned`, in rank order) behind the ranked
// ones: a pinned memory goes into every block, and behind every ranked
// entry its line takes no room from them. A session summary stays out of
// an answer about the current state, pinned or not, as the ranked ones do.
void add_pinned(const scoring::RankedEntries& pinned, bool state_q, scoring::RankedEntries& ranked) {
  for (const scoring::RankedEntry& p : pinned) {
    if (state_q && _is_session_summary_entry(*p.entry)) continue;
    ranked.push_back(p);
  }
}

// The line a block ends with when `n` pinned memories did not fit in it.
std::string pinned_left_out_line(std::size_t n) {
  return fmt::format("({} more pinned {} not shown: this block holds what one reply can carry; "
                     "the list tool shows every memory)",
                     n, n == 1 ? "memory is" : "memories are");
}

// The evidence blocks, then the memory block, each whole and apart by a
// blank line. Nothing is cut here: the memory block keeps to its budget
// (but for the core's head and the pinned lines), and a cut of the whole
// would end the text inside a line, dropping memories whose uses were
// still recorded.
std::string with_evidence(const std::string& ev_block, const std::string& digest, std::string block) {
  for (const std::string* prefix : {&digest, &ev_block}) {
    if (prefix->empty()) continue;
    block = block.empty() ? *prefix : *prefix + "\n\n" + block;
  }
  return block;
}

}  // namespace

std::size_t memory_block_room(const std::string& digest, const std::string& ev_block, std::size_t pinned) {
  std::size_t taken = base::kept_string_size(pinned_left_out_line(pinned));
  for (const std::string* prefix : {&digest, &ev_block}) {
    // The quotes counted stand for two of the four bytes "\n\n" takes.
    if (!prefix->empty()) taken += base::kept_string_size(*prefix) + 2;
  }
  return taken < BLOCK_REPLY_BYTES ? BLOCK_REPLY_BYTES - taken : 0;
}

void end_with_pinned_left_out(std::string& block, std::size_t left_out, const std::string& root) {
  if (left_out == 0) return;
  if (!block.empty()) block += '\n';
  block += pinned_left_out_line(left_out);
  base::log_once(fmt::format(
      "project {}: its pinned memories take more than one reply can carry ({} bytes): a prompt's block shows those "
      "that fit, in rank order, and says how many more there are; `list` shows them all, and `pin` with "
      "\"value\": false unpins one that every prompt need not carry",
      root, socket_shim::REPLY_CAP));
}

std::string Retrieval::retrieve(const Json& ws, const std::string& root, const std::string& query,
                                const RetrieveOptions& opts) {
  QueryCandidates cand = _candidates_for_query(ws, root, query, opts.now, opts.agent, opts.rerank_by);
  const LoadedEntries& entries = cand.entries;
  if (entries.empty() && entries.core.empty()) return "";
  if (!cand.ranked) {
    std::vector<entry_vault::Record> records;
    records.reserve(entries.size());
    // The store only reads the entries it is given.
    for (const Entry& e : entries.entries) records.push_back(std::const_pointer_cast<Json>(e));
    entry_vault::Selection chosen = entry_vault::select_within_room(
        records, entries.core, opts.budget, cand.boost_ids, memory_block_room("", "", records.size()));
    end_with_pinned_left_out(chosen.text, chosen.pinned_left_out, root);
    return std::move(chosen.text);
  }

  scoring::RankedEntries ranked = std::move(*cand.ranked);
  const std::size_t k = static_cast<std::size_t>(_context_k(opts.context));

  if (ranked.size() > k) ranked.resize(k);
  const std::vector<std::string> tokens = query_identifiers(query);
  if (!tokens.empty()) {
    std::vector<std::uint32_t> found = query_token_counts(entries, tokens);
    // Every pinned memory is shown behind the ranked ones: none takes the
    // place of a memory holding the words.
    for (const std::size_t i : entries.pinned_positions()) found[i] = 0;
    const std::vector<scoring::RankedEntry> front = lexical_hits(entries, ranked, found);
    ranked.insert(ranked.begin(), front.begin(), front.end());
  }

  const bool state_q = is_current_state_query(query);
  if (state_q) {
    std::erase_if(ranked, [](const scoring::RankedEntry& p) { return _is_session_summary_entry(*p.entry); });
  }

  add_pinned(cand.pinned, state_q, ranked);

  const Prefixes prefixes = exact_prefixes(ws, root, query, state_q);

  scoring::AssembledBlock assembled =
      scoring::assemble_block(entries.core, ranked, opts.budget, opts.now ? *opts.now : scoring::_now_dt(),
                              memory_block_room(prefixes.digest, prefixes.ev_block, ranked.size()));
  end_with_pinned_left_out(assembled.text, assembled.pinned_left_out, root);
  std::string block = with_evidence(prefixes.ev_block, prefixes.digest, std::move(assembled.text));

  if (!opts.traces_after_reply) {
    corpus_._record_uses(entries, assembled.injected);
    corpus_._record_injected(root, ws, assembled.injected);
    return block;
  }
  // A store older builds left is made compact once read, whether or not
  // this block reaches its client: over such a store the first prompt may
  // be one its client gave up waiting for.
  std::string reader = corpus_._reader_ref(Json(root), ws, opts.agent);
  after_request("old traces " + reader + " " + root, [this, root, reader] { corpus_._fold_old_traces(root, reader); });
  if (assembled.injected.empty()) return block;
  // Written once the block has reached its client, and never when it did
  // not; the requests that read the folders they go to wait for them.
  UseRecords uses = corpus_._uses_of(entries, assembled.injected);
  const std::string ring_folder = base::folder_key(entry_vault::project_memory_dir(root));
  FolderKeys folders{ring_folder};
  for (const auto& [dir, ids] : uses.by_dir) folders.push_back(base::folder_key(dir));
  after_reply(std::move(folders), [this, uses = std::move(uses), injected = std::move(assembled.injected), root, ws] {
    corpus_._append_uses(uses);
    corpus_._record_injected(root, ws, injected);
  });
  // The uses just written change what the next retrieval reads: the caches
  // take them in once they are written, while no one waits, instead of on
  // the next prompt.
  after_traces(ring_folder + " " + reader, [this, root, reader] { corpus_._warm_caches(root, reader); });
  return block;
}

}  // namespace tamberlow::recall_daemon
