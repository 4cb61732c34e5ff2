// The words of a query that retrieval and search look for verbatim in the
// memories' texts, and which memories hold them. A prompt may be a pasted
// log of hundreds of kilobytes: both cost time linear in the query (and in
// the texts searched), never the product of its words and the memories'.
#pragma once

#include "engine/hooks/recall_daemon/corpus/corpus_slots.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon {

// The words of a query worth finding verbatim in a text: maximal runs of an
// ASCII letter or "_" and then three or more ASCII letters, digits, "_", "."
// or "/" (so a relative path is one word), lower-cased, without the stop
// words (kLexStop), each once, in the order they first appear.
std::vector<std::string> query_identifiers(const std::string& query);

// For each entry, how many of `tokens` (query_identifiers) its lower-cased
// text holds, each anywhere in it (also inside a longer word). A query has
// far fewer than 2^32 tokens; narrow counts halve the arrays.
std::vector<std::uint32_t> query_token_counts(const LoadedEntries& entries, const std::vector<std::string>& tokens);

}  // namespace tamberlow::recall_daemon
