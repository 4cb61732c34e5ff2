// Whether a fact says what another already says. Vectors and shared words
// find texts that are alike; they cannot tell one fact from another that
// names another host, number, version or path, says "not" where the other
// does not, or puts one word in place of another ("billing" for "login",
// "refund" for "charge"): real embedding models put such sentences closer
// still than the ones that say one thing twice. So a text alike enough to
// be a duplicate is one only when it also restates the other: every term
// of its own that carries meaning is in the other text, and the two agree
// in negation. Case, blanks, the marks around words, word order, the forms
// of one word ("deploys", "deployed") and words that carry nothing
// ("the", "please", "always") make no difference.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::scoring {

// What a fact text says, as restates() compares it: its terms that carry
// meaning, and whether it negates.
//   - A term holding anything but letters (a digit, "-", "_", ".", "/",
//     ":" ...) is a name, number, version, path, host or flag, and counts
//     as it is written (lower-cased): "db-stage-1" is not "db-stage-2",
//     nor "./deploy.sh" "deploy.sh".
//   - A word counts by its stem (word_stem.h), so "deployed" is "deploys".
//   - Words that carry nothing of the fact (articles, pronouns, the verbs
//     "be", "do" and "have", "please", "always", "just", "very" ...) do
//     not count; an "A" in capitals inside a sentence is a name ("host
//     A"), and does. Prepositions, conjunctions, modal verbs and
//     demonstratives count: "to S3" is not "from S3", "and" not "or",
//     "can" not "must", "this week" not "next week".
//   - A word a text writes both in capitals (two or more) and otherwise
//     ("The app reads its port from PORT") is a name where it is in
//     capitals: not the word, nor the part of another name ("APP_PORT").
//     Anywhere else case makes no difference ("Alice OR Bob").
//   - "not", "no", "never", "without", "cannot", "nothing" ... and every
//     word ending in "n't" make the text negated; they count as nothing
//     else, so "Never use X" says what "Do not use X" says.
//   - "user's" is "user"; terms without a letter or digit ("-", "—") are
//     marks, not terms.
struct FactTerms {
  std::vector<std::uint64_t> meaning;  // sorted, distinct: a 64-bit hash of each term
  bool negated = false;
  // Bit (h mod 64) of each term's hash h: a text with a bit another lacks
  // holds a term that one does not, found without a walk of both lists.
  std::uint64_t bits = 0;
};

// The terms of a fact text. They depend on the text alone, so the terms of
// any two texts compare, and those of a stored fact may be kept.
FactTerms fact_terms(std::string_view text);

// True when the fact `a` says nothing `b` does not: every term of meaning
// of `a` is one of `b`, and both negate or neither does. Not symmetric:
// "Deploy the billing service" restates "Deploy the billing service with
// make ship", not the other way round.
bool restates(const FactTerms& a, const FactTerms& b);
bool restates(std::string_view a, std::string_view b);

}  // namespace tamberlow::scoring
