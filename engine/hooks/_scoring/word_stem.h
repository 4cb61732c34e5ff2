// A word's stem: the word without the ending English adds to it, so that
// the forms people write of one word are one word to the code that finds
// and compares them ("deploy", "deploys", "deployed" and "deploying" share
// a stem, as "rate", "rates", "rated" and "rating" do, and "bill",
// "bills" and "billing").
#pragma once

#include <string>
#include <string_view>

namespace tamberlow::scoring {

// The stem of a lower-case word: the plural or third-person "s" ("es"
// after "ss", "ies" as "y"), then "ed" or "ing" (a doubled last letter
// of what is left undoubled, but for l, s and z: "running", "stopped"),
// then a silent "e" ("rate" and "rating" share "rat"). Light on purpose:
// it takes off only those endings, and only where a vowel stays before
// them, never a part of the word itself ("string", "need", "status" and
// "bus" are their own stems). Anything but three or more ASCII letters
// a-z (a name, a number, a path, a word with a capital) is its own stem.
std::string word_stem(std::string_view word);

}  // namespace tamberlow::scoring
