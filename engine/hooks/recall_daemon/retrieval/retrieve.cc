// The retrieval request: the ranked candidates cut to the context level
// (the memories holding the query's words before the pinned ones), lexical
// hits in front, the pinned entries left out behind them, exact
// digests before the memory block, all within what one reply carries, and
// a trace of what was injected.
#include "engine/base/hash.h"
#include "engine/base/json_text.h"
#include "engine/base/log.h"
#include "engine/base/path_identity.h"
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/common/pending_traces.h"
#include "engine/hooks/recall_daemon/common/predicates.h"
#include "engine/hooks/recall_daemon/common/switches.h"
#include "engine/hooks/recall_daemon/retrieval/retrieval.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <unordered_map>

namespace tamberlow::recall_daemon {

namespace {

// For each entry, how many of the tokens its lower-cased text holds (a
// query has far fewer than 2^32 tokens; narrow counts halve the arrays).
std::vector<std::uint32_t> token_counts(const LoadedEntries& entries, const std::vector<std::string>& tokens) {
  const std::size_t n = entries.size();
  std::vector<std::uint32_t> found(n, 0);
  if (!entries.segments.empty()) {
    // Whole slots: their word indexes give the entries holding each token.
    std::vector<std::uint32_t> seen(n, static_cast<std::uint32_t>(tokens.size()));
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      for (const LoadedEntries::Segment& seg : entries.segments) {
        seg.index->lexicon.each_holding(tokens[k], [&](std::uint32_t pos) {
          const std::size_t i = seg.begin + pos;
          if (seen[i] == k) return;
          seen[i] = static_cast<std::uint32_t>(k);
          ++found[i];
        });
      }
    }
    return found;
  }
  // Any other list: every text in one buffer, each followed by a line
  // break. A token holds no line break, so a match never spans two texts,
  // and one scan per token beats a search per text.
  std::vector<std::size_t> start(n + 1);
  std::string buf;
  std::size_t total = 0;
  for (const EntryFacts* f : entries.facts) total += f->text_lower.size() + 1;
  buf.reserve(total);
  for (std::size_t i = 0; i < n; ++i) {
    start[i] = buf.size();
    buf += entries.facts[i]->text_lower;
    buf += '\n';
  }
  start[n] = buf.size();
  for (const std::string& t : tokens) {
    std::size_t pos = 0;
    while (pos < buf.size()) {
      const void* m = ::memmem(buf.data() + pos, buf.size() - pos, t.data(), t.size());
      if (m == nullptr) break;
      const std::size_t off = static_cast<std::size_t>(static_cast<const char*>(m) - buf.data());
      const std::size_t i = static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), off) - start.begin()) - 1;
      ++found[i];
      pos = start[i + 1];  // each token counts once per text
    }
  }
  return found;
}

bool is_pinned(const scoring::RankedEntry& p) {
  const Json* pinned = base::find(*p.entry, "pinned");
  return pinned != nullptr && base::truthy(*pinned);
}

// The context cut: the first `k` entries of the candidate pool `pool` (best
// first), except that the unpinned entries holding query tokens (`found`,
// by entry) which rank behind a pinned one stand in front of the first
// pinned entry, in rank order. They are taken from the first `k` unpinned
// entries of the pool, so they include those a pinned entry pushed out of
// the cut: a pin's boost, not a worse match, put them behind it, and a pin
// takes no memory holding the prompt's words out. The other unpinned
// entries keep their places, and lose them to the pinned ones the cut holds.
scoring::RankedEntries cut_with_hits_before_pins(const LoadedEntries& entries, const scoring::RankedEntries& pool,
                                                 std::size_t k, const std::vector<std::uint32_t>& found) {
  const std::size_t cut = std::min(k, pool.size());
  const std::size_t first_pin =
      static_cast<std::size_t>(std::find_if(pool.begin(), pool.end(), is_pinned) - pool.begin());
  if (first_pin >= cut) return scoring::RankedEntries(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(cut));

  // Which pool entries behind the first pin hold a token: a walk over the
  // entries that hold one, since the pool's entries know no list position.
  std::unordered_map<const Json*, std::size_t> behind;
  for (std::size_t p = first_pin; p < pool.size(); ++p) behind.emplace(pool[p].entry, p);
  std::vector<char> holds(pool.size(), 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (found[i] == 0) continue;
    if (const auto it = behind.find(entries.entries[i].get()); it != behind.end()) holds[it->second] = 1;
  }

  scoring::RankedEntries out(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(first_pin));
  std::vector<char> moved(pool.size(), 0);
  std::size_t unpinned = first_pin;
  for (std::size_t p = first_pin; p < pool.size() && unpinned < k; ++p) {
    if (is_pinned(pool[p])) continue;
    ++unpinned;
    if (holds[p] == 0) continue;
    out.push_back(pool[p]);
    moved[p] = 1;
  }
  for (std::size_t p = first_pin; p < cut; ++p) {
    if (moved[p] == 0) out.push_back(pool[p]);
  }
  return out;
}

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

// Appends to `ranked` every pinned entry it lacks, in entry order: a pinned
// memory goes into every block, also when the context cut or the candidate
// pool left it out. Behind every ranked entry, its line takes no room from
// them. A session summary stays out of an answer about the current state,
// pinned or not, as the ranked ones do.
void add_left_out_pinned(const LoadedEntries& entries, bool state_q, scoring::RankedEntries& ranked) {
  const std::vector<std::size_t> pinned = entries.pinned_positions();
  if (pinned.empty()) return;
  std::unordered_set<const Json*> present;
  for (const scoring::RankedEntry& p : ranked) present.insert(p.entry);
  for (const std::size_t i : pinned) {
    const Json* e = entries.entries[i].get();
    if (state_q && _is_session_summary_entry(*e)) continue;
    if (present.insert(e).second) ranked.push_back({e, scoring::PINNED_BOOST});
  }
}

// The line a block ends with when `n` pinned memories did not fit in it.
std::string pinned_left_out_line(std::size_t n) {
  return fmt::format("({} more pinned {} not shown: this block holds what one reply can carry; "
                     "the list tool shows every memory)",
                     n, n == 1 ? "memory is" : "memories are");
}

// What the memory block may take written as a JSON string: what a reply
// carries, less the evidence in front of it (each with the "\n\n" after it)
// and the line saying that pinned memories (at most `pinned`) were left out.
std::size_t memory_room(const std::string& digest, const std::string& ev_block, std::size_t pinned) {
  std::size_t taken = base::kept_string_size(pinned_left_out_line(pinned));
  for (const std::string* prefix : {&digest, &ev_block}) {
    // The quotes counted stand for two of the four bytes "\n\n" takes.
    if (!prefix->empty()) taken += base::kept_string_size(*prefix) + 2;
  }
  return taken < BLOCK_REPLY_BYTES ? BLOCK_REPLY_BYTES - taken : 0;
}

// Ends `block` with the line saying that `left_out` pinned memories did not
// fit, when any did, and says it once in the log for the project: every
// prompt meets it until some are unpinned.
void end_with_left_out(std::string& block, std::size_t left_out, const std::string& root) {
  if (left_out == 0) return;
  if (!block.empty()) block += '\n';
  block += pinned_left_out_line(left_out);
  base::log_once(fmt::format(
      "project {}: its pinned memories take more than one reply can carry ({} bytes): a prompt's block shows those "
      "that fit, in rank order, and says how many more there are; `list` shows them all, and `pin` with "
      "\"value\": false unpins one that every prompt need not carry",
      root, socket_shim::REPLY_CAP));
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

std::vector<std::string> query_identifiers(const std::string& query) {
  static const base::Regex re("[A-Za-z_][A-Za-z0-9_./]{3,}");
  std::vector<std::string> out;
  for (const base::Match& m : re.find_all(query)) {
    std::string word = m.str();
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    if (kLexStop().contains(word)) continue;
    if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(std::move(word));
  }
  return out;
}

std::string Retrieval::retrieve(const Json& ws, const std::string& root, const std::string& query,
                                const RetrieveOptions& opts) {
  QueryCandidates cand = _candidates_for_query(ws, root, query, opts.now, opts.agent);
  const LoadedEntries& entries = cand.entries;
  if (entries.empty() && entries.core.empty()) return "";
  if (!cand.ranked) {
    std::vector<entry_vault::Record> records;
    records.reserve(entries.size());
    // The store only reads the entries it is given.
    for (const Entry& e : entries.entries) records.push_back(std::const_pointer_cast<Json>(e));
    entry_vault::Selection chosen = entry_vault::select_within_room(
        records, entries.core, opts.budget, cand.boost_ids, memory_room("", "", records.size()));
    end_with_left_out(chosen.text, chosen.pinned_left_out, root);
    return std::move(chosen.text);
  }

  scoring::RankedEntries ranked = std::move(*cand.ranked);
  const std::size_t k = static_cast<std::size_t>(_context_k(opts.context));

  const std::vector<std::string> tokens = query_identifiers(query);
  if (tokens.empty()) {
    if (ranked.size() > k) ranked.resize(k);
  } else {
    const std::vector<std::uint32_t> found = token_counts(entries, tokens);
    ranked = cut_with_hits_before_pins(entries, ranked, k, found);
    const std::vector<scoring::RankedEntry> front = lexical_hits(entries, ranked, found);
    ranked.insert(ranked.begin(), front.begin(), front.end());
  }

  const bool state_q = is_current_state_query(query);
  if (state_q) {
    std::erase_if(ranked, [](const scoring::RankedEntry& p) { return _is_session_summary_entry(*p.entry); });
  }

  add_left_out_pinned(entries, state_q, ranked);

  const Prefixes prefixes = exact_prefixes(ws, root, query, state_q);

  scoring::AssembledBlock assembled =
      scoring::assemble_block(entries.core, ranked, opts.budget, opts.now ? *opts.now : scoring::_now_dt(),
                              memory_room(prefixes.digest, prefixes.ev_block, ranked.size()));
  end_with_left_out(assembled.text, assembled.pinned_left_out, root);
  std::string block = with_evidence(prefixes.ev_block, prefixes.digest, std::move(assembled.text));

  if (!opts.traces_after_reply) {
    corpus_._record_uses(entries, assembled.injected);
    corpus_._record_injected(root, ws, assembled.injected);
    return block;
  }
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
  std::string reader = corpus_._reader_ref(Json(root), ws, opts.agent);
  after_traces(ring_folder + " " + reader, [this, root, reader] { corpus_._warm_caches(root, reader); });
  return block;
}

}  // namespace tamberlow::recall_daemon
