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

// The query's words as a reader reads them, for a search to count in the
// texts, each once, in order, lower-cased and without "_" (so
// "pool_size", "poolSize" and "POOL_SIZE" are one word, "poolsize"):
//   - each run of the query that query_identifiers would take, without the
//     "." or "/" that ends it (a full stop is no part of the word);
//   - each part of such a run that is a name: its pieces between "_", "."
//     and "/", and a capital that begins a part ("orderTotals": "order",
//     "totals"; camel_names in entry_facts.h);
//   - two words typed apart (blanks or one "-" between them) joined, as
//     the name that joins them ("per kg": "perkg", found in "PER_KG";
//     "ship billing": "shipbilling", found in "shipBilling");
// each of four or more characters and none a word that carries nothing in
// a search ("which", "with", "should" ...).
std::vector<std::string> query_words(const std::string& query);

// Where in a text a token counts.
enum class TokenMatch {
  kAnywhere,  // anywhere, also inside a longer word ("rate" in "generated")
  // As people write a word: at the start of a word, or of a part of a
  // name (after "_", ".", "/", "-" ..., or at a capital that begins one:
  // "pool_size" in "db_pool_size", "rollup" in "usage-rollup_daily",
  // "rate" in "computeShippingRate"), letter case and "_" aside (the
  // token "poolsize" is in "POOL_SIZE", "shipbilling" in "shipBilling");
  // there the text holds the token, maybe as the start of a longer word
  // ("bill" in "billing", "deploy" in "deployed"), or, from there to the
  // end of one of its parts, another form of the token's word (same_word
  // in word_forms.h: "deployed" in "deploys", "rates" in "rate",
  // "deployment" in "deploy", "logs" in "log"). Never inside a word:
  // "rate" is not in "generated".
  kWordForms,
};

// For each entry, how many of `tokens` (query_identifiers or query_words)
// its lower-cased text holds, each where `match` counts it. A query has far
// fewer than 2^32 tokens; narrow counts halve the arrays.
std::vector<std::uint32_t> query_token_counts(const LoadedEntries& entries, const std::vector<std::string>& tokens,
                                              TokenMatch match = TokenMatch::kAnywhere);

}  // namespace tamberlow::recall_daemon
