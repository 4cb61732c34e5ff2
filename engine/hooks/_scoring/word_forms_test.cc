// The forms of one word meet whichever is written and whichever is asked
// for, and begin with what a search for any of them looks for; a word that
// only begins the same way never meets them.
#include "engine/hooks/_scoring/word_forms.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tamberlow::scoring {
namespace {

bool meet(const std::string& a, const std::string& b) { return same_word(a, b, form_base(b)); }

TEST(WordForms, EveryFormOfAWordMeetsEveryOther) {
  const std::vector<std::vector<std::string>> words = {
      {"deploy", "deploys", "deployed", "deploying", "deployment", "deployments"},
      {"change", "changes", "changed", "changing"},
      {"rate", "rates", "rated", "rating"},
      {"manage", "managed", "management"},
      {"ship", "ships", "shipped", "shipment"},
      {"copy", "copies", "copied"},
      // Three letters: the word itself with its endings.
      {"log", "logs", "logged", "logging"},
      {"fix", "fixes", "fixed", "fixing"},
      {"use", "uses", "used", "using"},
      {"try", "tries", "tried"},
      {"run", "runs", "running"},
      {"add", "adds", "added", "adding"},
      {"key", "keys", "keyed"},
      {"bus", "buses"},
  };
  for (const std::vector<std::string>& forms : words) {
    for (const std::string& a : forms) {
      for (const std::string& b : forms) {
        EXPECT_TRUE(meet(a, b)) << a << " / " << b;
        // A search for b finds a by what they share.
        EXPECT_TRUE(a.starts_with(forms_prefix(b, form_base(b)))) << a << " / " << b;
      }
    }
  }
}

TEST(WordForms, AWordThatOnlyBeginsTheSameWayIsAnother) {
  const std::vector<std::pair<std::string, std::string>> apart = {
      // A three-letter word and a longer one that is not its form.
      {"not", "notes"}, {"not", "noted"}, {"rat", "rates"}, {"rat", "rated"}, {"cod", "codes"},
      {"pin", "pines"}, {"use", "user"}, {"log", "login"}, {"log", "loged"}, {"fix", "fixture"},
      {"pay", "payment"}, {"sin", "sing"},
      // Two letters meet nothing but themselves.
      {"us", "used"}, {"us", "uses"},
      // Longer words of other stems; "-ment" leaving three letters.
      {"deploy", "deployer"}, {"comment", "coming"}, {"rate", "ratio"}, {"bill", "billion"},
  };
  for (const auto& [a, b] : apart) {
    EXPECT_FALSE(meet(a, b)) << a << " / " << b;
    EXPECT_FALSE(meet(b, a)) << b << " / " << a;
  }
  EXPECT_TRUE(meet("us", "us"));
}

}  // namespace
}  // namespace tamberlow::scoring
