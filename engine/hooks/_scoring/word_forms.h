// Whether two written words are forms of one word, as a search for one
// finds the other whatever its ending: those word_stem joins ("deploy",
// "deploys", "deployed"), a noun made with "-ment" and its verb
// ("deployment", "deploy"), and a word of three letters with its endings
// ("log", "logs", "logged"; "fix", "fixes"; "use", "used"), which are
// told apart from other words that begin the same way ("not" is no form
// of "notes", nor "rat" of "rates").
#pragma once

#include <string>
#include <string_view>

namespace tamberlow::scoring {

// What the forms of a lower-case word share: its word_stem, without a
// "ment" that leaves four or more letters, stemmed again ("deployments"
// and "deployed" give "deploy", "management" and "managed" "manag").
std::string form_base(std::string_view word);

// What every word that is a form of the lower-case `word` (same_word)
// begins with, `base` being form_base(word): the base, less a last "y"
// ("copies" of "copy": "cop"), and no more than the three-letter word
// `word` may be a form of ("tried" of "try": "tr"; "logs" of "log": "log").
std::string forms_prefix(std::string_view word, std::string_view base);

// Whether the lower-case words `a` and `b` are forms of one word; `b_base`
// is form_base(b). A word of three letters meets only itself with an
// ending: "s", "es" (after "s", "x", "z" or "h"), "d" (after "e"), "ed"
// or "ing", its last letter doubled before "ed" or "ing", or its "e"
// dropped before them ("logs", "fixes", "used", "logged", "using"). Two
// longer words meet when their form_base is one. Nothing shorter meets.
bool same_word(std::string_view a, std::string_view b, std::string_view b_base);

}  // namespace tamberlow::scoring
