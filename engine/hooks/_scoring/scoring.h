// Ranking of memory entries: the engine's tuning constants, the hybrid score
// and its ordering, entry lines and the budgeted context block, text
// similarity and diversification, and the time helpers every part of the
// engine stamps and ages records with.
//
// Nothing here keeps state between calls; every function may be called from
// any thread. Entries are plain JSON maps (`base::Json`, insertion-ordered).
#pragma once

#include <array>
#include <compare>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/regex.h"
#include "engine/base/reply_room.h"
#include "engine/base/time.h"
#include "engine/base/value.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

namespace tamberlow::scoring {

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// Weights of the four terms of the hybrid score; they sum to 1.0.
struct Weights {
  double semantic;
  double recency;
  double salience;
  double type_prior;
};

struct NamedReal {
  std::string_view name;
  double value;
};

struct NamedInt {
  std::string_view name;
  int value;
};

inline constexpr Weights WEIGHTS{0.62, 0.13, 0.15, 0.1};
inline constexpr double PINNED_BOOST = 1000.0;
// Prior by entry type; a type not listed (or none) counts as 0.5.
inline constexpr std::array<NamedReal, 4> kTypePrior{{
    {"semantic", 1.0},
    {"procedural", 0.9},
    {"entity", 0.7},
    {"episodic", 0.5},
}};
// The types a stored entry may have, and the polarities (only "avoid", a
// recorded dead end, means anything), as clients are told them.
inline constexpr std::array<std::string_view, 4> ENTRY_TYPES{"semantic", "procedural", "episodic", "entity"};
inline constexpr std::array<std::string_view, 1> POLARITIES{"avoid"};
inline constexpr double RECENCY_HALFLIFE_DAYS = 30.0;
inline constexpr int TOPK = 12;
inline constexpr int RERANK_POOL = 30;
inline constexpr double GRAPH_BONUS = 0.15;
inline constexpr double ASSOC_BONUS = 0.08;
inline constexpr double RECONCILE_MIN_SIM = 0.6;
inline constexpr double CONFIRM_BOOST = 0.08;
// Half-life of consolidation's salience decay by entry type.
inline constexpr std::array<NamedReal, 4> TYPE_HALFLIFE_DAYS{{
    {"episodic", 10.0},
    {"semantic", 45.0},
    {"procedural", 60.0},
    {"entity", 45.0},
}};
inline constexpr int INSIGHT_MIN_NEW = 6;
inline constexpr double DUP_SIM_SEMANTIC = 0.86;
inline constexpr double DUP_SIM_LEXICAL = 0.6;
inline constexpr double SALIENCE_HALFLIFE_DAYS = 30.0;
inline constexpr double SALIENCE_FLOOR = 0.05;
inline constexpr int PRUNE_MIN_AGE_DAYS = 120;
inline constexpr int SUPERSEDED_RETAIN_DAYS = 30;
inline constexpr double RERANK_SKIP_MARGIN = 0.05;
inline constexpr int DIVERSIFY_PER_SOURCE = 2;

// English month names, lower case, in calendar order, with their numbers.
inline constexpr std::array<NamedInt, 12> kMonthsEn{{
    {"january", 1},
    {"february", 2},
    {"march", 3},
    {"april", 4},
    {"may", 5},
    {"june", 6},
    {"july", 7},
    {"august", 8},
    {"september", 9},
    {"october", 10},
    {"november", 11},
    {"december", 12},
}};

// The extensions a bare file name may carry, ready to stand as regex
// alternatives.
inline constexpr std::string_view kCodeExt =
    "ts|tsx|js|jsx|mjs|cjs|py|md|json|css|scss|html|sh|bash|zsh|yml|yaml|toml|go|rs|java|rb|c|h|hpp|"
    "cpp|swift|kt|sql|proto|tf|ini|cfg|conf|env|txt";

// A path with an extension of 1 to 12 characters, or a bare file name with
// one of `kCodeExt`; \w and \b in the Unicode sense. Compiled when the
// library loads. `extract_file_refs` gets the very same matches from a
// linear scanner (the pattern backtracks quadratically on long runs of path
// characters); this compiled form stays as the reference definition.
extern const base::Regex kFileRefRe;

// The keys a stored entry keeps, in the order it keeps them: the store's
// own list.
inline constexpr const auto& kPersistFields = entry_vault::PERSISTED_FIELDS;

// Value of a name in one of the tables above; nullopt when it is not there.
std::optional<double> lookup(std::span<const NamedReal> table, std::string_view name);

// ---------------------------------------------------------------------------
// Entries: ordering key and persisted form
// ---------------------------------------------------------------------------

// (pinned 1/0, salience, valid_from or created_at or ""); sorting by it in
// descending order puts pinned entries first, then higher salience, then
// the later time text.
struct RankKey {
  int pinned = 0;
  double salience = 0.5;
  std::string time;

  auto operator<=>(const RankKey&) const = default;
};

// Throws std::invalid_argument when a present salience is no number
// (null included) or the entry is not a map.
RankKey _rank_key(const base::Json& e);

// An entry's `salience` as a real number, 0.5 when the key is absent.
// Throws std::invalid_argument when it is present and no number (null
// included).
double salience_value(const base::Json& e);

// The entry cut down to the keys of `kPersistFields` it has (null values
// kept), in that order. Throws std::invalid_argument when `e` is not a map.
base::Json _clean_entry(const base::Json& e);

// ---------------------------------------------------------------------------
// Hybrid score and ranking
// ---------------------------------------------------------------------------

// Cosine similarity in double precision; 0.0 when either vector is empty,
// the lengths differ, or a norm is zero. Not clamped.
double _cosine(std::span<const double> a, std::span<const double> b);
double _cosine(std::span<const float> a, std::span<const float> b);

// An ISO-8601 date or date-time ("Z" or an offset optional); nullopt for
// anything else, including texts with blanks around them and non-texts.
std::optional<base::DateTime> _parse_ts(std::string_view ts);
std::optional<base::DateTime> _parse_ts(const base::Json& ts);

// 0.5 ** (age_days / half_life); 1.0 for a time at or after `now`, 0.0 for
// an unreadable one. A timestamp without offset is taken as UTC. `now`
// absent reads the clock; a naive `now` throws std::invalid_argument.
double recency_score(const base::Json& iso_ts, const std::optional<base::DateTime>& now = std::nullopt,
                     double half_life_days = RECENCY_HALFLIFE_DAYS);

// weights.semantic*semantic + weights.recency*recency + weights.salience*salience
// + weights.type_prior*prior, plus PINNED_BOOST for a pinned entry. Throws
// std::invalid_argument for a non-map entry or a salience text that is no
// number.
double hybrid_score(const base::Json& entry, double semantic, const std::optional<base::DateTime>& now = std::nullopt,
                    const Weights& weights = WEIGHTS);

// One ranked element: the caller's own entry (not a copy; it must outlive
// the list) and its score.
struct RankedEntry {
  const base::Json* entry;
  double score;
};
using RankedEntries = std::vector<RankedEntry>;

// Semantic similarity by entry id.
using SemanticById = std::unordered_map<std::string, double>;

// Every entry with its hybrid score (semantic from `semantic_by_id`, 0.0
// when missing), highest first; equal scores keep the input order.
RankedEntries rank_entries(std::span<const base::Json> entries, const SemanticById& semantic_by_id,
                           const std::optional<base::DateTime>& now = std::nullopt);
RankedEntries rank_entries(std::span<const base::Json* const> entries, const SemanticById& semantic_by_id,
                           const std::optional<base::DateTime>& now = std::nullopt);

// ---------------------------------------------------------------------------
// Entry lines and block assembly
// ---------------------------------------------------------------------------

// "<glyph> [Month D, YYYY] <text><code-changed note><agent suffix> [m:<id>]",
// the text as a reader is shown it (entry_vault::shown_text).
// Throws std::invalid_argument when `e` is not a map or its provenance is
// set but not a map. The line does not depend on `now`.
std::string fmt_retrieval_entry(const base::Json& e, const base::DateTime& now);

// Distinct file references in `text`, in order of first appearance, at most
// `cap` of them (the first accepted one even when `cap` <= 0).
std::vector<std::string> extract_file_refs(std::string_view text, int cap = 6);

struct AssembledBlock {
  std::string text;
  // `id` of every entry whose line went in, in block order (null when an
  // entry has none).
  std::vector<base::Json> injected;
  // Pinned entries whose line would have passed `byte_cap`.
  std::size_t pinned_left_out = 0;
};

// Core text first (as entry_vault::core_for_block cuts it to the budget;
// its length counts against the entries), then one line per ranked entry,
// in ranked order: an unpinned entry's when it fits the `budget` code
// points the core and the unpinned lines before it leave (a line counts
// one more for its break), else it is skipped and the next one tried; a
// pinned entry's always, outside the budget, taking none of it from the
// lines after it. Every line, pinned or not, goes in only while the text
// written as a JSON string stays within `byte_cap` bytes (base::ReplyRoom;
// the core always goes in): what one reply can carry bounds the block
// however many pinned memories there are. Lines come from
// `fmt_retrieval_entry` when `now` is given, else from the entry store's
// `_fmt_entry`; none is ever cut.
AssembledBlock assemble_block(std::string_view core_text, const RankedEntries& ranked_entries,
                              long long budget = entry_vault::DEFAULT_BUDGET,
                              const std::optional<base::DateTime>& now = std::nullopt,
                              std::size_t byte_cap = base::ReplyRoom::kUnbounded);

// ---------------------------------------------------------------------------
// Text similarity and diversification
// ---------------------------------------------------------------------------

// Lower-cased runs of a-z and 0-9 joined by single blanks.
std::string _norm_text(std::string_view s);

// Lower-cased alphanumeric words of 3 or more characters, sorted and
// distinct.
std::vector<std::string> _tokens(std::string_view t);

// Jaccard index of the two token sets; 0.0 when either is empty.
double text_sim(std::string_view a, std::string_view b);

// Texts' token sets as sorted word numbers, for code that compares each of
// many texts with many others and must tokenise every text once, not once
// per pair. Numbers are only comparable between sets of one TokenSets.
using TokenSet = std::vector<int>;
class TokenSets {
 public:
  // The distinct `_tokens` of `text`, numbered.
  TokenSet of(std::string_view text);

 private:
  std::unordered_map<std::string, int> ids_;
};
// text_sim of the texts the two sets came from.
double token_sim(const TokenSet& a, const TokenSet& b);

// The first `per_source` elements of each source (provenance channel, else
// session, else "") in front, in order, then the rest in order. Throws
// std::invalid_argument for an entry that is not a map or a provenance that
// is set but not a map.
RankedEntries diversify_ranked(const RankedEntries& ranked, int per_source = DIVERSIFY_PER_SOURCE);

// ---------------------------------------------------------------------------
// Timestamps and query time windows
// ---------------------------------------------------------------------------

// Current UTC time as the stored timestamp, whole seconds (truncated):
// "2025-03-15T10:20:30+00:00".
std::string _now_iso();

// Current UTC time, aware, with microseconds.
base::DateTime _now_dt();

// Age of a stored timestamp at `now` in days, never negative; 0.0 for an
// empty or unreadable timestamp, or when exactly one of the two carries an
// offset.
double _age_days(const base::Json& ts, const base::DateTime& now);

// Timestamp text of `now` minus `days` days, in the offset of `now`.
std::string _iso_days_ago(const base::DateTime& now, double days);

// (start, end) timestamp texts of the window a time phrase names.
using TimeWindow = std::pair<std::string, std::string>;

// The window an English time phrase in `query` names ("today", "last 2
// weeks", "in march", ...), nullopt when it names none. `now` absent reads
// the clock.
std::optional<TimeWindow> _parse_time_window(std::string_view query,
                                             const std::optional<base::DateTime>& now = std::nullopt);

}  // namespace tamberlow::scoring
