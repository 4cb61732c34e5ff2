// Memory folders whose cached vectors are of another embedding model than
// the one that serves now (embedding_cache's model_fits): a move to
// another model is under way there until a retrieval finds each of the
// folder's memories with a vector of the model that serves. Every vector
// of such a folder is made again (the cache starts over), and until then
// its memories are ranked without the old vectors, which are never
// compared with the new model's. The log says a move once for each change
// of model; the status says it while any folder is moving.
//
// Kept for the life of the process; shared by every thread.
#pragma once

#include "engine/hooks/_embedding_cache/embedding_cache.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamberlow::recall_daemon {

// The folder `dir` holds vectors of `old` (an empty map a reader got from a
// cache of another model, EmbeddingMap::other_model) where `now` serves.
// Nothing when `old` holds no vectors of another model.
void note_model_move(std::string_view dir, const embedding_cache::EmbeddingMap& old, const std::string& now);

// Each folder of `dirs` was found with every memory's vector of the model
// that serves: its move, if any, is over. Cheap while no move is noted.
void note_vectors_current(std::span<const std::string_view> dirs);

// While a move is under way: in one sentence, from which model to which,
// how many folders, and what it means for their memories. nullopt
// otherwise.
std::optional<std::string> model_move_words();

// Tests: forgets every move.
void forget_model_moves_for_test();

}  // namespace tamberlow::recall_daemon
