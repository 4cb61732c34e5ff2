// The terms of a fact text, and whether one fact restates another.
#include "engine/hooks/_scoring/same_fact.h"

#include <algorithm>
#include <iterator>
#include <span>

#include "engine/base/hash.h"
#include "engine/base/text.h"
#include "engine/hooks/_scoring/char_class.h"
#include "engine/hooks/_scoring/word_stem.h"

namespace tamberlow::scoring {

namespace {

// What may wrap a term without being part of it: quotes, brackets and
// emphasis before it; those and the marks that end a clause or sentence
// after it. A path's own dots, slashes and dashes inside or in front stay.
constexpr std::string_view kOpeners[] = {"(", "[", "{", "<", "\"", "'", "`", "*", "\u00ab", "\u201c", "\u2018"};
constexpr std::string_view kClosers[] = {")",      "]",      "}",      ">",     "\"", "'", "`", "*", ",", ";",
                                         ":",      ".",      "!",      "?",     "\u00bb", "\u201d", "\u2019"};
// The marks after which a new sentence begins.
constexpr std::string_view kSentenceEnds = ".!?:";

// Words that carry nothing of what a fact says: the same fact with or
// without them is the same fact. Articles, pronouns, the forms of "be",
// "do" and "have", and words that only stress or soften. A preposition,
// conjunction, modal verb or demonstrative is not one of them: "to S3"
// is not "from S3", "Alice and Bob" not "Alice or Bob", "can delete" not
// "must delete", "this week" not "next week".
constexpr std::string_view kFillers[] = {
    "a", "actually", "also", "always", "am", "an", "are", "basically", "be", "been", "being", "did", "do",
    "does", "doing", "done", "e.g", "etc", "had", "has", "have", "having", "he", "her", "him", "his", "i", "i.e",
    "is", "it", "its", "just", "me", "my", "our", "please", "quite", "really", "she", "simply", "the", "their",
    "them", "they", "us", "very", "was", "we", "were", "you", "your"
};
// Words that negate what the text says.
constexpr std::string_view kNegations[] = {
    "arent", "cannot", "cant", "couldnt", "didnt", "doesnt", "dont", "hadnt", "hasnt", "havent", "isnt", "mustnt",
    "neither", "never", "no", "nobody", "none", "nor", "not", "nothing", "nowhere", "shouldnt", "wasnt", "werent",
    "without", "wont", "wouldnt"
};
// The closing quotes and brackets a sentence mark may stand inside.
constexpr std::string_view kClosingQuotes[] = {")", "]", "}", ">", "\"", "'", "`", "*", "\u00bb", "\u201d", "\u2019"};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// `w` without the `marks` that end it, however many follow each other.
std::string_view without_ending(std::string_view w, std::span<const std::string_view> marks) {
  for (bool cut = true; cut && !w.empty();) {
    cut = false;
    for (std::string_view m : marks) {
      if (w.ends_with(m)) {
        w.remove_suffix(m.size());
        cut = true;
      }
    }
  }
  return w;
}

// `w` without the wrappers around it; empty when it holds nothing else.
std::string_view unwrapped(std::string_view w) {
  for (std::size_t before = 0; !w.empty() && w.size() != before;) {
    before = w.size();
    for (std::string_view o : kOpeners) {
      if (w.starts_with(o)) w.remove_prefix(o.size());
    }
    w = without_ending(w, kClosers);
  }
  return w;
}

// Whether a run of the text, as written, ends its sentence: a sentence
// mark, perhaps inside closing quotes or brackets.
bool ends_sentence(std::string_view run) {
  run = without_ending(run, kClosingQuotes);
  return !run.empty() && kSentenceEnds.find(run.back()) != std::string_view::npos;
}

std::string lowered(std::string_view s) {
  if (!detail::is_ascii(s)) return base::lower(s);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// Every word of every fact is looked up in both lists: in order, they are
// searched by halves.
static_assert(std::is_sorted(std::begin(kFillers), std::end(kFillers)));
static_assert(std::is_sorted(std::begin(kNegations), std::end(kNegations)));
template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view w) {
  return std::binary_search(std::begin(list), std::end(list), w);
}

// The apostrophes a contraction or a possessive is written with.
constexpr std::string_view kApostrophes[] = {"'", "\u2019"};

// Where the first apostrophe of `w` begins; npos for none.
std::size_t apostrophe_at(std::string_view w) {
  std::size_t at = std::string_view::npos;
  for (std::string_view a : kApostrophes) at = std::min(at, w.find(a));
  return at;
}

struct Classes {
  bool any_alnum = false;  // a letter or digit
  bool letters_only = true;
};

Classes classes_of(std::string_view w) {
  Classes out;
  for (std::size_t i = 0; i < w.size();) {
    const char32_t c = detail::next_cp(w, i);
    const bool alnum = detail::is_alnum_cp(c);
    out.any_alnum = out.any_alnum || alnum;
    if (!alnum || detail::digit_value(c) >= 0) out.letters_only = false;
  }
  return out;
}

// Whether the text holds an ASCII lower-case letter: a text in capitals
// throughout says nothing by its case.
bool has_lower(std::string_view t) {
  return std::any_of(t.begin(), t.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Whether `w` is two or more ASCII capital letters and nothing else.
bool capitals(std::string_view w) {
  return w.size() >= 2 && std::all_of(w.begin(), w.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

FactTerms fact_terms(std::string_view text) {
  FactTerms out;
  const bool cased = has_lower(text);
  // The terms, each with whether it is a word written in capitals, which
  // the text may also hold otherwise.
  std::vector<std::pair<std::string, std::string_view>> terms;
  bool sentence_start = true;
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && blank(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !blank(text[j])) ++j;
    const std::string_view run = text.substr(i, j - i);
    const bool starts = sentence_start;
    sentence_start = ends_sentence(run);
    i = j;
    const std::string_view written = unwrapped(run);
    if (written.empty()) continue;
    std::string term = lowered(written);
    if (const std::size_t at = apostrophe_at(term); at != std::string::npos) {
      // "don't", "isn’t": a negation; "user's", "it's": the word before.
      if (term.ends_with("n't") || term.ends_with("n\u2019t")) {
        out.negated = true;
        continue;
      }
      term.resize(at);
    }
    if (listed(kNegations, term)) {
      out.negated = true;
      continue;
    }
    // "A" in capitals inside a sentence names something ("host A").
    const bool name = term == "a" && written == "A" && !starts && cased;
    if (listed(kFillers, term) && !name) continue;
    const Classes classes = classes_of(term);
    if (!classes.any_alnum) continue;
    if (!classes.letters_only) {
      terms.emplace_back(std::move(term), std::string_view());
      continue;
    }
    const std::string_view word = written.substr(0, apostrophe_at(written));
    terms.emplace_back(word_stem(term), cased && capitals(word) ? word : std::string_view());
  }
  for (auto& [term, in_capitals] : terms) {
    // A word the text writes both in capitals and otherwise ("reads its
    // port from PORT") is a name in capitals, not the word, nor a part of
    // another name ("APP_PORT"); kept in capitals, no lower-cased term is
    // it. Anywhere else case makes no difference ("the STAGING database").
    if (!in_capitals.empty() && std::any_of(terms.begin(), terms.end(), [&](const auto& other) {
          return other.second.empty() && other.first == term;
        })) {
      term = std::string(in_capitals);
    }
  }
  for (const auto& [term, in_capitals] : terms) out.meaning.push_back(base::fnv1a64(term));
  std::sort(out.meaning.begin(), out.meaning.end());
  out.meaning.erase(std::unique(out.meaning.begin(), out.meaning.end()), out.meaning.end());
  for (std::uint64_t h : out.meaning) out.bits |= std::uint64_t{1} << (h % 64);
  return out;
}

bool restates(const FactTerms& a, const FactTerms& b) {
  return a.negated == b.negated && (a.bits & ~b.bits) == 0 &&
         std::includes(b.meaning.begin(), b.meaning.end(), a.meaning.begin(), a.meaning.end());
}

bool restates(std::string_view a, std::string_view b) { return restates(fact_terms(a), fact_terms(b)); }

}  // namespace tamberlow::scoring
