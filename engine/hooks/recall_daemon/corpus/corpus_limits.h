// The sizes the corpus is tuned by: how many memory directories, roots and
// parsed times its caches hold, and from what size a list is tagged,
// multiplied or ranked on several threads or over dense arrays. Only
// capacities and thresholds: none of them changes what a request gets, only
// how soon and with how much memory.
#pragma once

#include "engine/hooks/_embedding_cache/embedding_cache.h"

#include <cstddef>

namespace tamberlow::recall_daemon {

// A similarity matrix of this many values or more is multiplied on a few
// threads at once, at most this many.
inline constexpr std::size_t PARALLEL_MATVEC_FLOATS = std::size_t{1} << 20;
inline constexpr std::size_t PARALLEL_MATVEC_PARTS = 4;
// A matrix this large is built (its rows normalised) on this many threads.
inline constexpr std::size_t PARALLEL_MATRIX_BUILD_PARTS = 4;
// A directory of this many current entries or more is tagged (and its
// facts worked out) on this many threads when loaded.
inline constexpr std::size_t PARALLEL_TAG_ENTRIES = 20000;
inline constexpr std::size_t PARALLEL_TAG_PARTS = 4;
// A candidate list this long or longer is ranked over dense arrays.
inline constexpr std::size_t RANK_FAST_MIN = 256;
// Memory directories the per-directory caches (entries, matrices, vector
// presence) hold at most, the least recently used going first: eight
// projects and the user directory, as many as the embedding memo keeps.
// Project roots the relation-graph cache holds at most (a project may be
// named by more than one root). Reference times the parse cache holds at
// most; one more empties it.
inline constexpr std::size_t CORPUS_CACHE_DIRS = embedding_cache::EMBED_MEMO_MAX;
inline constexpr std::size_t GRAPH_CACHE_ROOTS = 16;
inline constexpr std::size_t TS_EPOCHS_CAP = std::size_t{1} << 18;

}  // namespace tamberlow::recall_daemon
