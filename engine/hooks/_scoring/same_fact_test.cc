#include <gtest/gtest.h>

#include "engine/hooks/_scoring/same_fact.h"
#include "engine/hooks/_scoring/word_stem.h"

namespace tamberlow::scoring {
namespace {

using Words = std::vector<std::string>;

// Every name, number, path, host and flag counts as a term of its own;
// case, blanks and the marks around a term do not.
TEST(Restates, NamesNumbersPathsHostsAndFlags) {
  struct Case {
    std::string a, b;
    bool restates;  // a says nothing b does not
  };
  const Case cases[] = {
      {"Deploy with `make release`.", "deploy WITH make release", true},
      {"Build it (with ninja)", "\u201cBuild it with ninja\u201d, always", true},
      {"The mailer is deployed with scripts/ship-mailer.sh on Fridays.",
       "The billing service is deployed with scripts/ship-billing.sh on Mondays.", false},
      {"Billing is deployed on host main-0.internal with flag --billing-0",
       "Billing is deployed on host main-1.internal with flag --billing-0", false},
      {"Billing is deployed with flag --billing-1", "Billing is deployed with flag --billing-0", false},
      {"Port 8080 serves it", "Port 8081 serves it", false},
      {"Run deploy/billing_main.py", "Run deploy/main_billing.py", false},
      {"Run ./deploy.sh", "Run deploy.sh", false},
      {"Use it on host A", "Use it on host B", false},
      {"Café au lait", "CAFÉ AU LAIT tous les jours", true},
      {"", "anything", true},
      {"something", "", false},
      // A name of its own, whatever it is made of.
      {"The staging database runs on db-stage-2", "The staging database runs on db-stage-1", false},
      {"Pin node to version 18.19.1", "Pin node to version 18.19.0", false},
      {"Item 620 is written to out/upload/620.txt", "Item 8 is written to out/upload/8.txt", false},
      {"Set POOL_SIZE to 20", "Set POOL_SIZE to 10", false},
      {"Run the linter with --fix", "Run the linter with --check", false},
      {"Read the key from api.example.com", "Read the key from api.example.org", false},
      {"Connect to cache-east", "Connect to cache-west", false},
      {"Call v2 of the API", "Call v3 of the API", false},
      // Fewer names than the other: nothing of its own.
      {"The staging database runs on db-stage-1", "The staging database runs on db-stage-1, port 5432", true},
      // One word in place of another.
      {"The billing rule lives in rules/core.yaml", "The login rule lives in rules/core.yaml", false},
      {"A refund is posted by the ledger job", "A charge is posted by the ledger job", false},
      {"Tests run before merging", "Tests run after merging", false},
      {"Deploy in May", "Deploy in June", false},
      // Words that carry nothing, and other forms of one word.
      {"Please always run the tests before you merge", "Run tests before merging", true},
      {"The billing service deploys on Mondays", "Billing service is deployed on mondays.", true},
      {"Rates are refreshed hourly", "The rate is refreshed hourly", true},
      {"Entries are copied nightly", "an entry is copying nightly", true},
      {"The user's token is rotated", "User token rotated", true},
      {"A user prefers pnpm", "user prefers pnpm", true},
      {"A USER PREFERS PNPM", "a user prefers pnpm", true},
      {"Deploy - then tag \u2014 done", "deploy then tag", true},
      {"Note: e.g. the cache", "note cache", true},
  };
  for (const auto& c : cases) EXPECT_EQ(restates(c.a, c.b), c.restates) << c.a << " | " << c.b;
  // Quotes, brackets and sentence marks wrap a term without being part of it.
  const std::string wrapped = "Run `deploy.sh`, then (check) \"host-1\"!";
  EXPECT_TRUE(restates(wrapped, "run deploy.sh then check host-1"));
  EXPECT_TRUE(restates("run deploy.sh then check host-1", wrapped));
}

// A preposition, conjunction, modal verb or demonstrative carries what a
// fact says, and so does a name in capitals beside the word in lower case,
// either way round; words that only stress, and words put in capitals to
// stress them, do not.
TEST(Restates, ConnectivesModalsAndNamesInCapitalsCarryTheFact) {
  const std::pair<std::string, std::string> two_facts[] = {
      {"Backups are copied to S3 every night.", "Backups are copied from S3 every night."},
      {"The feature flag NEW_CHECKOUT is on in staging.", "The feature flag NEW_CHECKOUT is off in staging."},
      {"Bob is the on-call engineer this week.", "Bob is the on-call engineer next week."},
      {"The cache is kept in the container.", "The cache is kept out of the container."},
      {"Deploys need approval from Alice and Bob.", "Deploys need approval from Alice or Bob."},
      {"Contractors can delete staging projects.", "Contractors must delete staging projects."},
      {"The app reads its port from PORT.", "The app reads its port from APP_PORT."},
      {"Run the suite with coverage", "Run the suite without coverage"},
      {"The worker should retry", "The worker will retry"},
      {"Keep that file", "Keep these files"},
  };
  for (const auto& [a, b] : two_facts) {
    EXPECT_FALSE(restates(a, b)) << a << " | " << b;
    EXPECT_FALSE(restates(b, a)) << b << " | " << a;
  }
  const std::pair<std::string, std::string> one_fact[] = {
      {"Deploys need approval from Alice OR Bob.", "deploys need approval from alice or bob"},
      {"You MUST rebase before merging", "you must rebase before merging"},
      {"The flag is ON in staging", "the flag is on in staging"},
      {"It is just really very simply quite basically actually done", "done"},
      {"We have always had our backups in S3", "backups in S3"},
      {"NOTE: the API key is rotated", "Note: the API key is rotated"},
      {"THE APP READS ITS PORT FROM PORT", "the app reads its port from port"},
  };
  for (const auto& [a, b] : one_fact) {
    EXPECT_TRUE(restates(a, b)) << a << " | " << b;
    EXPECT_TRUE(restates(b, a)) << b << " | " << a;
  }
}

// A text that negates and one that does not are two facts, either way
// round; every way of saying "not" is one.
TEST(Restates, NegationEitherWay) {
  const std::pair<std::string, std::string> two_facts[] = {
      {"Use the staging database for load tests", "Never use the staging database for load tests"},
      {"Do cache the build", "Do not cache the build"},
      {"Deploy on Fridays", "Don't deploy on Fridays"},
      {"Deploy on Fridays", "Don\u2019t deploy on Fridays"},
      {"Run the tests with coverage", "Run the tests without coverage"},
      {"The job retries", "The job never retries"},
      {"Retries are allowed", "No retries are allowed"},
      {"The cache is shared", "The cache isn't shared"},
      {"It can reach the host", "It cannot reach the host"},
  };
  for (const auto& [yes, no] : two_facts) {
    EXPECT_FALSE(restates(yes, no)) << yes << " | " << no;
    EXPECT_FALSE(restates(no, yes)) << no << " | " << yes;
  }
  const std::pair<std::string, std::string> one_fact[] = {
      {"Never deploy on Fridays", "Do not deploy on Fridays"},
      {"Don't deploy on Fridays", "deploy on fridays? never."},
  };
  for (const auto& [a, b] : one_fact) {
    EXPECT_TRUE(restates(a, b)) << a << " | " << b;
    EXPECT_TRUE(restates(b, a)) << b << " | " << a;
  }
}

// Terms worked out once, and kept, compare as the texts do.
TEST(Restates, KeptTermsCompareAsTheTexts) {
  const FactTerms stage1 = fact_terms("The staging database runs on db-stage-1");
  const FactTerms stage1_again = fact_terms("the STAGING database runs on `db-stage-1`.");
  const FactTerms stage2 = fact_terms("The staging database runs on db-stage-2");
  const FactTerms not1 = fact_terms("The staging database never runs on db-stage-1");
  EXPECT_TRUE(restates(stage1, stage1_again));
  EXPECT_TRUE(restates(stage1_again, stage1));
  EXPECT_FALSE(restates(stage2, stage1));
  EXPECT_FALSE(restates(not1, stage1));
  EXPECT_FALSE(restates(stage1, not1));
  EXPECT_EQ(stage1.meaning, stage1_again.meaning);
  EXPECT_FALSE(stage1.negated);
  EXPECT_TRUE(not1.negated);
}

// The forms of one word share a stem; other words, names and the endings
// that belong to a word keep their own.
TEST(WordStem, FormsOfOneWordMeet) {
  const std::vector<Words> one_word = {
      {"deploy", "deploys", "deployed", "deploying"},
      {"rate", "rates", "rated", "rating"},
      {"bill", "bills", "billed", "billing"},
      {"run", "runs", "running"},
      {"stop", "stops", "stopped", "stopping"},
      {"entry", "entries"},
      {"copy", "copies", "copied", "copying"},
      {"pass", "passes", "passed", "passing"},
      {"fix", "fixes", "fixed", "fixing"},
      {"use", "uses", "used", "using"},
      {"add", "adds", "added", "adding"},
      {"need", "needs", "needed"},
      {"status", "statuses"},
      {"merge", "merges", "merged", "merging"},
  };
  for (const Words& forms : one_word) {
    for (const std::string& w : forms) EXPECT_EQ(word_stem(w), word_stem(forms[0])) << w << " / " << forms[0];
  }
  const std::pair<std::string, std::string> two_words[] = {
      {"rather", "rate"}, {"string", "str"},  {"thing", "th"},   {"user", "use"},
      {"billing", "login"}, {"charge", "refund"}, {"bus", "bu"},    {"generated", "rate"},
  };
  for (const auto& [a, b] : two_words) EXPECT_NE(word_stem(a), word_stem(b)) << a << " / " << b;
  // Not a lower-case word: its own stem.
  for (const std::string w : {"db-stage-1", "Rates", "rates2", "pool_size", "été", "as", ""}) {
    EXPECT_EQ(word_stem(w), w);
  }
}

}  // namespace
}  // namespace tamberlow::scoring
