// The curation ops end to end: a recall_daemon child whose models are the
// stand-in model server over HTTP, reached through its socket and through
// the real tool server program over standard input and output. Writes that
// race on one project (reached by two spellings of its root) or on one
// entry leave every acknowledged write in place, and an erased entry
// nothing behind in any file of the memory folder.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/recall_daemon/block_traces.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/connection.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/shown_text.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace fs = std::filesystem;

// One daemon for the whole program: it warms its embedder once.
class CurationOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string& url = standin_models::server_url();
    daemon_ = new DaemonChild(real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}}));
    ASSERT_TRUE(daemon_->wait_embedder()) << daemon_->err();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void TearDown() override { EXPECT_EQ(daemon_->err().find("Sanitizer"), std::string::npos) << daemon_->err(); }

  // One request for this test's project and workspace "w1".
  Json call(Json req) const {
    if (!req.contains("root")) req["root"] = root();
    if (!req.contains("ws")) req["ws"] = "w1";
    return answer(req);
  }
  // The daemon's reply to `req`, or {"client_error": ...} when none came: a
  // client thread that meets no answer fails its test, never the program.
  static Json answer(const Json& req) {
    try {
      return daemon_->call(req);
    } catch (const std::exception& e) {
      return Json{{"client_error", e.what()}};
    }
  }
  const std::string& root() const { return project_.path(); }
  std::string mem_dir() const { return entry_vault::project_memory_dir(root()); }
  std::string log_path() const { return entry_vault::jsonl_path(mem_dir()); }
  std::string log() const { return base::read_file(log_path()).value_or(""); }
  // The current entry with this id in the project directory; null when none.
  Json current(const Json& id) const {
    for (const entry_vault::Record& r : entry_vault::current_entries(entry_vault::load_entries(log_path()))) {
      if ((*r)["id"] == id) return *r;
    }
    return nullptr;
  }
  Json remember(const std::string& text, Json extra = Json::object()) const {
    extra["op"] = "remember";
    extra["text"] = text;
    return call(extra);
  }

  // A run of a search's answer: `n` memories, each one of the `labels`.
  struct LabelRun {
    std::set<std::string> labels;
    std::size_t n;
  };
  // What "search" finds for `query` up to `limit` over the project or,
  // `filtered`, over its memories of type "semantic" (all of them): the
  // reply's entries, and the label of each (`label_of` its id, else
  // "other": the daemon's user memory, shared by this suite's tests, may
  // hold some).
  std::pair<Json, std::vector<std::string>> search_labels(const std::string& query, std::size_t limit, bool filtered,
                                                          const std::map<std::string, std::string>& label_of) const {
    Json req = {{"op", "search"}, {"query", query}, {"limit", limit}};
    if (filtered) req["type"] = "semantic";
    const Json found = call(req);
    EXPECT_TRUE(found.contains("entries")) << found.dump();
    std::vector<std::string> labels;
    for (const Json& e : found.value("entries", Json::array())) {
      const auto it = label_of.find(e["id"].get<std::string>());
      labels.push_back(it == label_of.end() ? "other" : it->second);
    }
    return {found.value("entries", Json::array()), labels};
  }
  // Expects `labels` to begin with the `runs` in order, as far as it goes;
  // the number of labels they took.
  static std::size_t expect_runs(const std::vector<std::string>& labels, const std::vector<LabelRun>& runs) {
    std::size_t at = 0;
    for (const LabelRun& run : runs) {
      for (std::size_t k = 0; k < run.n && at < labels.size(); ++k, ++at) {
        EXPECT_TRUE(run.labels.contains(labels[at])) << at << ": " << labels[at];
      }
    }
    return at;
  }

  static DaemonChild* daemon_;
  tamberlow::testing::TempDir project_;
};

DaemonChild* CurationOps::daemon_ = nullptr;

TEST_F(CurationOps, RememberOneFactOrABatch) {
  const Json r = remember("Use pnpm.", {{"why", "  lockfile is pnpm. "}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["stats"]["added"], 1);
  EXPECT_FALSE(r["stats"].contains("_new_ids"));
  const Json e = current(r["id"]);
  EXPECT_EQ(e["text"], "Use pnpm \u2014 because lockfile is pnpm");
  EXPECT_EQ(e["provenance"]["channel"], "w1");
  EXPECT_EQ(e["provenance"]["source"], "agent-tool");

  // Salience, single form then batch form; each text its own fact.
  const std::vector<std::pair<Json, double>> clamped = {
      {5, 1.0}, {-1, 0.1}, {0, 0.7}, {"0.9", 0.9}, {0.01, 0.1}};
  const char* topics[] = {"kernel modules", "database vacuum", "font rendering", "payroll export", "dns caching"};
  for (std::size_t i = 0; i < clamped.size(); ++i) {
    const Json got = remember(std::string("Salience probe about ") + topics[i], {{"salience", clamped[i].first}});
    ASSERT_TRUE(got.contains("id")) << got.dump();
    EXPECT_DOUBLE_EQ(current(got["id"])["salience"].get<double>(), clamped[i].second) << clamped[i].first;
  }

  const Json mixed = call({{"op", "remember"},
                           {"facts", Json::array({"a bare text", {{"text", "   "}}, {{"text", "Backups rotate weekly"}}})}});
  EXPECT_EQ(mixed["ids"][0], nullptr);
  EXPECT_EQ(mixed["ids"][1], nullptr);
  EXPECT_TRUE(current(mixed["ids"][2]).is_object()) << mixed.dump();
  EXPECT_EQ(mixed["added"], 1);
  EXPECT_EQ(mixed["skipped"], 2);

  // An empty list takes the single form.
  const Json single = call({{"op", "remember"}, {"facts", Json::array()}, {"text", "Tabs are four spaces wide"}});
  EXPECT_EQ(single["stats"]["added"], 1) << single.dump();
  EXPECT_TRUE(single.contains("id"));
  EXPECT_EQ(call({{"op", "remember"}, {"facts", "not a list"}})["error"], "facts must be a list, not not a list");
}

// Every key a single fact is refused for, but its salience, refuses a batch
// holding such a fact, by the same words and naming the fact, before any
// fact of it is stored.
TEST_F(CurationOps, ABatchRefusesWhatASingleFactIsRefusedFor) {
  const struct {
    const char* key;
    Json value;
    std::string error;
  } cases[] = {
      {"type", "fact", R"(type must be one of semantic, procedural, episodic, entity, not "fact")"},
      {"scope", "team", R"(scope must be one of channel, project, user, not "team")"},
      {"polarity", "maybe", R"(polarity must be avoid, not "maybe")"},
      {"pinned", "no", R"(pinned must be true or false, not "no")"},
      {"tags", 5, "tags must be a list of texts, not 5"},
      {"tags", Json::array({"deploy", 3}), R"(tags must be a list of texts, not ["deploy",3])"},
  };
  const std::string before = log();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
    EXPECT_EQ(remember("Invoices are sent on the first working day", {{c.key, c.value}}), Json({{"error", c.error}}));
    const Json facts = Json::array({{{"text", "Backups rotate every Sunday night"}},
                                    {{"text", "Invoices are sent on the first working day"}, {c.key, c.value}}});
    EXPECT_EQ(call({{"op", "remember"}, {"facts", facts}}), Json({{"error", "fact 2: " + c.error}}));
  }
  EXPECT_EQ(log(), before);

  // A tag given as one text is a list of it, in both forms.
  const Json batch = call({{"op", "remember"}, {"facts", Json::array({{{"text", "Fonts are vendored under assets"},
                                                                       {"tags", "fonts"}, {"salience", "0.9"}}})}});
  ASSERT_EQ(batch["added"], 1) << batch;
  EXPECT_EQ(current(batch["ids"][0])["tags"], Json::array({"fonts"}));
  EXPECT_DOUBLE_EQ(current(batch["ids"][0])["salience"].get<double>(), 0.9);
}

// A salience that is no number refuses a single fact, and is read as the
// default 0.7 in a batch, which stores every fact and names the ones so
// read; a text that spells a number is that number in both.
TEST_F(CurationOps, ABatchStoresASalienceThatIsNoNumberAtTheDefault) {
  const struct {
    Json value;
    std::string said;
    std::vector<std::string> texts;  // three facts about unrelated things
  } cases[] = {
      {"high", "high",
       {"Queue workers scale on depth", "The kiosk browser reloads hourly", "Invoices carry a tax stamp"}},
      {"nan", "nan", {"Payroll closes on the twentieth", "The lab printer jams on card stock", "Badges expire yearly"}},
      {Json::array({1}), "[1]",
       {"Vendor keys live in the vault", "The lobby screen shows the roster", "Snow days move the standup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    EXPECT_EQ(remember(c.texts[1], {{"salience", c.value}}), Json({{"error", "salience is not a number: " + c.said}}));
    const Json facts = Json::array({{{"text", c.texts[0]}},
                                    {{"text", c.texts[1]}, {"salience", c.value}},
                                    {{"text", c.texts[2]}, {"salience", "0.9"}}});
    const Json batch = call({{"op", "remember"}, {"facts", facts}});
    ASSERT_EQ(batch.value("added", 0), 3) << batch.dump();
    EXPECT_EQ(batch["salience_defaulted"], Json::array({2})) << batch.dump();
    EXPECT_NE(batch.value("note", "").find("The salience of fact 2 is no number: stored at 0.7."), std::string::npos)
        << batch.dump();
    EXPECT_DOUBLE_EQ(current(batch["ids"][1])["salience"].get<double>(), 0.7);
    EXPECT_DOUBLE_EQ(current(batch["ids"][2])["salience"].get<double>(), 0.9);
  }
}

TEST_F(CurationOps, ConcurrentPinnedRemembersPinTheirOwnEntries) {
  const char* facts[] = {
      "The staging cluster runs in Frankfurt",   "Invoices are generated on the first of the month",
      "Use ripgrep instead of grep in scripts",  "The mobile app targets Android 12 and newer",
      "Grafana dashboards live in ops/grafana",  "Secrets are read from the vault at boot",
      "Feature flags expire after ninety days",  "Translations are synced from the crowdin project",
  };
  std::vector<Json> replies(8);
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] { replies[i] = remember(facts[i], {{"pinned", i % 2 == 0}}); });
  }
  for (std::thread& t : clients) t.join();
  std::set<std::string> want, pinned;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(replies[i].contains("id")) << replies[i].dump();
    if (i % 2 == 0) want.insert(replies[i]["id"].get<std::string>());
  }
  const Json listed = call({{"op", "list"}});
  for (const Json& e : listed["entries"]) {
    if (e.value("pinned", false)) pinned.insert(e["id"].get<std::string>());
  }
  EXPECT_EQ(pinned, want);
}

TEST_F(CurationOps, FeedbackPinAndForgetThroughTheSocket) {
  const std::string id = remember("The release branch is cut on tuesdays")["id"].get<std::string>();
  const std::string gone = remember("Old flaky test list lives in ci/flaky.txt")["id"].get<std::string>();
  ASSERT_EQ(call({{"op", "forget"}, {"id", gone}}), Json({{"ok", true}}));

  const std::string before = log();
  EXPECT_EQ(call({{"op", "feedback"}, {"id", "no-such-entry"}, {"verdict", "ok"}}),
            Json({{"ok", false}, {"error", "verdict must be helpful|wrong|stale"}}));
  EXPECT_EQ(call({{"op", "feedback"}, {"verdict", "helpful"}}), Json({{"ok", false}, {"error", "unknown id"}}));
  EXPECT_EQ(call({{"op", "feedback"}, {"id", gone}, {"verdict", "stale"}}),
            Json({{"ok", false}, {"error", "not current"}}));
  EXPECT_EQ(log(), before);

  EXPECT_EQ(call({{"op", "feedback"}, {"id", id.substr(0, 8)}, {"verdict", " HELPFUL "}}),
            Json({{"ok", true}, {"applied", "reinforced"}}));
  bool recorded = false;
  for (const Json& rec : tamberlow::testing::read_json_lines(log_path())) {
    recorded = recorded || (rec.value("feedback", "") == id && rec["verdict"] == "helpful");
  }
  EXPECT_TRUE(recorded);

  EXPECT_EQ(call({{"op", "pin"}, {"id", id.substr(0, 8)}}), Json({{"ok", false}, {"error", "unknown id"}}));
  EXPECT_EQ(call({{"op", "forget"}, {"id", id.substr(0, 8)}}), Json({{"ok", false}, {"error", "unknown id"}}));
  EXPECT_EQ(call({{"op", "pin"}, {"id", id}}), Json({{"ok", true}}));
  EXPECT_EQ(current(id)["pinned"], true);
  EXPECT_EQ(call({{"op", "pin"}, {"id", id}, {"value", 0}}), Json({{"ok", true}}));
  EXPECT_EQ(current(id)["pinned"], false);
}

TEST_F(CurationOps, ListSearchRebuildAndAll) {
  const std::string p = remember("Project builds use cmake presets")["id"].get<std::string>();
  const std::string u = remember("I prefer short commit subjects", {{"scope", "user"}})["id"].get<std::string>();
  auto ids = [](const Json& reply) {
    std::vector<std::string> out;
    for (const Json& e : reply["entries"]) out.push_back(e["id"].get<std::string>());
    return out;
  };
  const Json user_only = call({{"op", "list"}, {"scope", "user"}});
  EXPECT_EQ(ids(user_only), (std::vector<std::string>{u}));
  EXPECT_EQ(user_only["entries"][0]["_scope"], "user");
  EXPECT_EQ(ids(call({{"op", "list"}, {"scope", "channel"}})), (std::vector<std::string>{p}));

  const Json found = call({{"op", "search"}, {"query", "cmake presets"}, {"limit", "1"}});
  ASSERT_EQ(found["entries"].size(), 1u) << found.dump();
  EXPECT_EQ(found["entries"][0]["id"], p);
  EXPECT_TRUE(found["entries"][0]["score"].is_number());
  EXPECT_EQ(call({{"op", "search"}, {"query", "cmake"}, {"limit", "abc"}}),
            Json({{"error", "limit is not a whole number: abc"}}));

  // Rebuild counts every record of the channel log and writes nothing.
  std::map<std::string, std::string> files;
  for (const auto& f : std::filesystem::directory_iterator(mem_dir())) {
    files[f.path().string()] = base::read_file(f.path().string()).value_or("");
  }
  const Json rebuilt = call({{"op", "rebuild"}});
  EXPECT_EQ(rebuilt, Json({{"ok", true}, {"n", entry_vault::load_entries(log_path()).size()}}));
  std::map<std::string, std::string> after;
  for (const auto& f : std::filesystem::directory_iterator(mem_dir())) {
    after[f.path().string()] = base::read_file(f.path().string()).value_or("");
  }
  EXPECT_EQ(after, files);

  const Json all = call({{"op", "all"}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : all.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"entries", "channels", "status", "embedder", "reranker"}));
  EXPECT_EQ(all["entries"].size(), 2u);
  EXPECT_EQ(all["channels"], Json::array({"w1"}));
  EXPECT_EQ(all["status"]["online"], true);
}

// Search finds what matches whatever is pinned: no memory stands behind a
// pinned one that holds fewer of the query's words, and a word counts as a
// word ("rate" is not in "generated"). With 29 or 1,000 pinned team rules,
// at a limit below and above their number, with and without a filter: the
// answer to "shipping rate per kilogram" comes first, ahead of twelve rules
// about rate limits (one of its words) and of fifteen about generated
// clients (none); a pinned rule keeps its lead over the memories holding as
// many words; each "score" stays the hybrid score (a pin's 1000 in it).
TEST_F(CurationOps, SearchFindsWhatMatchesWhateverIsPinned) {
  struct Stored {
    const char* label;
    const char* text;
    bool pinned;
  };
  const Stored stored[] = {
      {"carrier-rule", "Never change the shipping carrier without the ops lead.", true},
      {"answer", "The shipping rate per kilogram is 121 cents since the December change.", false},
      {"weights", "Parcels are weighed by the shipping desk and rounded up to the next kilogram.", false},
      {"labels", "Shipping labels are printed by the warehouse at noon.", false},
      {"other", "The team lunch is on Fridays.", false},
      {"other", "Docs use the Inter font in headings.", false},
  };
  const char* const modules[] = {"billing", "search", "export", "upload"};
  std::map<std::string, std::string> label_of;
  std::vector<Json> records;
  auto add = [&](const std::string& label, const std::string& text, bool pinned) {
    entry_vault::NewEntryOptions o;
    o.pinned = pinned;
    records.push_back(entry_vault::new_entry(text, "semantic", o));
    label_of[records.back()["id"].get<std::string>()] = label;
  };
  for (const Stored& m : stored) add(m.label, m.text, m.pinned);
  for (int n = 0; n < 12; ++n) {
    const char* m = modules[n % 4];
    add("rate-rule",
        fmt::format("Team rule {}: the {} API rate limit is {} requests a minute; never raise it without the {} owner.",
                    n, m, 60 * (n + 1), m),
        true);
  }
  for (int n = 12; n < 27; ++n) {
    add("rule", fmt::format("Team rule {}: generated clients of the {} API are rebuilt by CI; never edit them by hand.",
                            n, modules[n % 4]),
        true);
  }

  std::size_t rules = 27;  // with the carrier rule, 28 pinned
  for (const std::size_t pins : {28, 1000}) {
    for (; rules + 1 < pins; ++rules) {
      add("rule", fmt::format("Team rule {:04}: the billing team signs each invoice batch on Monday.", rules), true);
    }
    // In one write: a thousand appends would take seconds.
    ASSERT_TRUE(base::make_dirs(mem_dir()) && entry_vault::rewrite_log(log_path(), records, std::nullopt));
    const std::map<std::string, std::vector<LabelRun>> queries = {
        // The answer holds three words, the weights two, the carrier rule,
        // the rate rules and the labels one; the generated clients none.
        {"shipping rate per kilogram",
         {{{"answer"}, 1}, {{"weights"}, 1}, {{"carrier-rule", "rate-rule"}, 13}, {{"labels"}, 1}, {{"rule"}, pins - 13}}},
        // The carrier rule and the labels one word each: the pin leads.
        {"noon carrier", {{{"carrier-rule"}, 1}, {{"labels"}, 1}, {{"rate-rule", "rule"}, pins - 1}}},
        // The labels two, the carrier rule, the answer and the weights one.
        {"warehouse shipping",
         {{{"labels"}, 1}, {{"carrier-rule"}, 1}, {{"answer", "weights"}, 2}, {{"rate-rule", "rule"}, pins - 1}}},
    };
    for (const auto& [query, runs] : queries) {
      for (const long long limit : {10LL, 50LL}) {
        for (const bool filtered : {false, true}) {
          SCOPED_TRACE(::testing::Message() << query << ", " << pins << " pinned, limit " << limit
                                            << (filtered ? ", filtered" : ""));
          const auto [found, labels] = search_labels(query, limit, filtered, label_of);
          for (const Json& e : found) {
            EXPECT_EQ(e["score"].get<double>() >= 1000.0, e.value("pinned", false)) << e.dump();
          }
          // Every memory of the project up to the limit (the user memory
          // may add to them).
          ASSERT_LE(labels.size(), static_cast<std::size_t>(limit)) << found.dump();
          ASSERT_GE(labels.size(), std::min<std::size_t>(limit, records.size())) << found.dump();
          // The runs in order, then unpinned memories holding none of the
          // words.
          for (std::size_t at = expect_runs(labels, runs); at < labels.size(); ++at) {
            EXPECT_EQ(found[at].value("pinned", false), false) << at << ": " << labels[at];
          }
        }
      }
    }
  }
}

// Search finds a word as people write it: a query word in a memory that
// holds it whole, begins a longer word with it, holds another form of it
// (whatever its ending, a base of three letters too), or holds it as a
// part of a name ("_", path or camelCase), in any case; words typed apart
// in the name that joins them and a name in its words or in another
// spelling; never inside a word, nor a word that only begins like a form
// of it. With thirty pinned rules holding none of the words, such a memory
// comes first and the others behind every rule. Without a pin the words
// move nothing: the results stand in the order of their scores.
TEST_F(CurationOps, SearchFindsAWordAsPeopleWriteIt) {
  struct Case {
    const char* how;
    const char* query;
    const char* text;
    bool holds;
  };
  const Case cases[] = {
      {"whole", "deploy", "We deploy the mailer from the release branch.", true},
      {"in capitals", "deploy", "WE DEPLOY THE MAILER FROM THE RELEASE BRANCH.", true},
      {"beginning", "deploy", "The mailer was deployed from the release branch.", true},
      {"beginning", "bill", "Billing runs nightly for every account.", true},
      {"beginning", "kilo", "Parcels weigh under two kilograms.", true},
      {"ending", "deployed", "We deploy the mailer from the release branch.", true},
      {"ending", "deploys", "The mailer was deployed from the release branch.", true},
      {"ending", "rates", "The shipping rate is fixed for a year.", true},
      {"ending", "rating", "The shipping rates are fixed for a year.", true},
      {"ending", "billing", "Each bill is sent at night.", true},
      {"ending", "entries", "Each entry is sent at night.", true},
      {"name part", "pool_size", "Set DB_POOL_SIZE to 20 in production.", true},
      {"name part", "size", "Set DB_POOL_SIZE to 20 in production.", true},
      {"name part", "rollup", "The usage_rollup_daily job runs at noon.", true},
      {"name part", "upload", "Exports are written to out/upload/8.txt.", true},
      {"camelCase part", "rate", "computeShippingRate rounds up.", true},
      {"PascalCase part", "shipping", "ShippingRate is cached per zone.", true},
      {"camelCase path", "totals", "Prices are summed in src/orderTotals.ts.", true},
      {"camelCase part form", "rates", "computeShippingRate rounds up.", true},
      {"camelCase part form", "changed", "onShippingChange refreshes the quote.", true},
      {"split query, joined name", "per kg", "Set PER_KG to 12 for parcels.", true},
      {"split query, camelCase name", "kg rate", "Set kgRate to 12 for parcels.", true},
      {"split query, camelCase name", "ship billing", "The shipBilling flag is off.", true},
      {"joined query, split name", "shipBilling", "Set ship_billing in the config.", true},
      {"joined query, split name", "ShippingRate", "The SHIPPING_RATE table is cached.", true},
      {"joined query, words apart", "shipBilling", "Freight billing is sent when we ship.", true},
      {"ending", "deployment", "We deploy the mailer from the release branch.", true},
      {"ending", "deploy", "Deployments of the mailer start at noon.", true},
      {"ending", "changed", "The shipping change is live.", true},
      {"short base", "logs", "Read the worker log first.", true},
      {"short base", "logging", "Read the worker log first.", true},
      {"short base", "fixes", "A quick fix for the upload is ready.", true},
      {"short base", "used", "We use the staging bucket for demos.", true},
      {"middle", "rate", "Clients are generated by CI at night.", false},
      {"middle", "ping", "computeShippingRate rounds up.", false},
      {"begins like a form", "notes", "It is not ready at night.", false},
      {"begins like a form", "rates", "A rat ran off at night.", false},
      {"middle", "rates", "Clients are generated by CI at night.", false},
      {"middle", "size", "Images are resized by CI at night.", false},
      {"middle", "ship", "Membership fees are due at night.", false},
      {"middle", "pool", "The carpool leaves at night.", false},
  };
  const std::vector<std::string> others = {"The team lunch is on Fridays.", "Docs use the Inter font in headings."};
  for (const Case& c : cases) {
    for (const bool with_pins : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.how << ": \"" << c.query << "\" in \"" << c.text << "\""
                                        << (with_pins ? ", 30 pins" : ", no pin"));
      std::vector<Json> records{entry_vault::new_entry(c.text, "semantic")};
      const std::string id = records[0]["id"];
      for (const std::string& t : others) records.push_back(entry_vault::new_entry(t, "semantic"));
      for (int n = 0; with_pins && n < 30; ++n) {
        entry_vault::NewEntryOptions o;
        o.pinned = true;
        records.push_back(entry_vault::new_entry(fmt::format("Team rule {}: the office closes at six on holidays.", n),
                                                 "semantic", o));
      }
      fs::remove(log_path());  // these memories alone
      ASSERT_TRUE(base::make_dirs(mem_dir()) && entry_vault::rewrite_log(log_path(), records, std::nullopt));
      const Json found = call({{"op", "search"}, {"query", c.query}, {"limit", 40}});
      ASSERT_TRUE(found.contains("entries")) << found.dump();
      std::size_t at = 0;
      while (at < found["entries"].size() && found["entries"][at]["id"] != id) ++at;
      ASSERT_LT(at, found["entries"].size()) << found.dump();
      if (!with_pins) {
        for (std::size_t k = 1; k < found["entries"].size(); ++k) {
          EXPECT_GE(found["entries"][k - 1]["score"].get<double>(), found["entries"][k]["score"].get<double>()) << k;
        }
      } else if (c.holds) {
        EXPECT_EQ(at, 0u) << found.dump();
      } else {
        EXPECT_GE(at, 30u) << found.dump();
      }
    }
  }
}

// Search ranks by the query's words behind pinned rules that hold some of
// them, as without a pin the scores rank: the memory holding the most
// words leads; behind a rule, memories holding more words stand ahead of
// those holding fewer; a rule holding none never stands before a memory
// that holds one. Queries of camelCase names, names joined and split,
// forms of words with short bases, and one whose word the rules hold in
// another form, each with one pinned rule and with a thousand, the whole
// project and a part of it (a filter). Without a pin the results stand in
// the order of their scores.
TEST_F(CurationOps, SearchRanksByTheQuerysWordsBehindOneOrAThousandPins) {
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"rate-code", "computeShippingRate in src/orderTotals.ts rounds the rate per kilogram up to the cent."},
      {"rates-file", "The shipping rates are stored in config/rates.toml."},
      {"per-kg", "The PER_KG surcharge applies to parcels above 30 kilograms."},
      {"ship-billing", "The shipBilling flag sends freight invoices from the warehouse account."},
      {"deploy", "The billing service deploys from the release branch every Tuesday."},
      {"change", "onShippingChange refreshes the quote when a carrier is swapped."},
      {"log", "Check the worker log before retrying a failed export."},
      {"fix", "A quick fix for the flaky upload test is to raise its timeout."},
      {"use", "Always use the staging bucket for demo data."},
      {"other", "The team lunch is on Fridays."},
      {"other", "Docs are written in the Inter font."},
      {"other", "Standups start at ten in room four."},
      {"other", "Backups run at two in the morning."},
      {"other", "The wiki lives on the intranet."},
      {"other", "Laptops are replaced every three years."},
      {"other", "Visitors sign in at the front desk."},
      {"other", "The coffee machine is descaled weekly."},
      {"other", "Holidays are booked in the staff portal."},
  };
  std::map<std::string, std::string> label_of;
  std::vector<Json> records;
  auto add = [&](const std::string& label, const std::string& text, bool pinned) {
    entry_vault::NewEntryOptions o;
    o.pinned = pinned;
    // The memories holding none of the words score higher than the others
    // (as a newer or salient one does).
    o.salience = label == "other" ? 1.0 : 0.1;
    records.push_back(entry_vault::new_entry(text, "semantic", o));
    label_of[records.back()["id"].get<std::string>()] = label;
  };
  for (const auto& [label, text] : stored) add(label, text, false);
  const std::set<std::string> none_of_rates = {"per-kg", "ship-billing", "deploy", "change",
                                               "log",    "fix",          "use",    "other"};
  // "pin" labels the pinned rules (each holding "billing", "shipping" and
  // "rate").
  std::size_t pins = 0;
  for (const std::size_t want_pins : {0, 1, 1000}) {
    for (; pins < want_pins; ++pins) {
      add("pin", fmt::format("Team rule {:04}: the billing desk signs off every shipping rate before noon.", pins), true);
    }
    ASSERT_TRUE(base::make_dirs(mem_dir()) && entry_vault::rewrite_log(log_path(), records, std::nullopt));
    const std::size_t memories = stored.size();
    const std::vector<std::pair<std::string, std::vector<LabelRun>>> queries = {
        // A camelCase name: its parts and the name whole (3 words) against
        // the rules' two.
        {"ShippingRate", {{{"rate-code"}, 1}}},
        {"totals", {{{"rate-code"}, 1}}},
        {"ship billing", {{{"ship-billing"}, 1}}},
        {"shipBilling", {{{"ship-billing"}, 1}}},
        {"per kg", {{{"per-kg"}, 1}}},
        {"billing deployment", {{{"deploy"}, 1}}},
        {"changed shipping", {{{"change"}, 1}}},
        {"logs", {{{"log"}, 1}}},
        {"fixes", {{{"fix"}, 1}}},
        {"used", {{{"use"}, 1}}},
        // The rules hold a form of the word: they lead the two memories
        // holding it, and those the memories holding none.
        {"rates", {{{"pin"}, pins}, {{"rate-code", "rates-file"}, 2}, {none_of_rates, memories - 2}}},
        // Four words, then the rules' two, then two, then one.
        {"shipping rate per kilogram",
         {{{"rate-code"}, 1}, {{"pin"}, pins}, {{"rates-file"}, 1}, {{"per-kg", "ship-billing", "change"}, 3}}},
    };
    for (const auto& [query, runs] : queries) {
      for (const bool filtered : {false, true}) {
        SCOPED_TRACE(::testing::Message() << query << ", " << pins << " pinned" << (filtered ? ", filtered" : ""));
        const auto [found, labels] = search_labels(query, memories + pins, filtered, label_of);
        if (pins == 0) {
          // Found, wherever its score puts it.
          const LabelRun& asked = runs.front().labels.contains("pin") ? runs[1] : runs.front();
          for (const std::string& label : asked.labels) {
            EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end()) << label;
          }
          for (std::size_t k = 1; k < found.size(); ++k) {
            EXPECT_GE(found[k - 1]["score"].get<double>(), found[k]["score"].get<double>()) << k;
          }
          continue;
        }
        std::size_t want = 0;
        for (const LabelRun& run : runs) want += run.n;
        ASSERT_GE(labels.size(), want) << found.dump().substr(0, 2000);
        expect_runs(labels, runs);
      }
    }
  }
}

// "list" shows the newest memories first, those saved within one second
// in the order they were saved, newest first, pinned or not: with a
// thousand pinned rules saved over fifty seconds and four notes saved in
// the second of the last twenty rules, a "limit" of 6 shows the four notes
// and the last two rules, and the tool's last line counts the rest. The
// notes and rules told one after another through the tool server come
// back newest first too, whatever seconds they fell in.
TEST_F(CurationOps, ListShowsTheNewestMemoriesFirst) {
  std::vector<Json> records;
  std::vector<std::string> ids;  // in the order saved
  auto add = [&](const std::string& text, bool pinned, int second) {
    entry_vault::NewEntryOptions o;
    o.pinned = pinned;
    records.push_back(entry_vault::new_entry(text, "semantic", o));
    records.back()["created_at"] = records.back()["valid_from"] = fmt::format("2026-03-02T10:{:02}:{:02}+00:00",
                                                                             second / 60, second % 60);
    ids.push_back(records.back()["id"]);
  };
  for (int n = 0; n < 1000; ++n) add(fmt::format("Team rule {:03}: keep the change log short.", n), true, n / 20);
  for (int n = 1; n <= 4; ++n) add(fmt::format("Note {}: the nightly export moved to noon.", n), false, 999 / 20);
  fs::remove(log_path());
  ASSERT_TRUE(base::make_dirs(mem_dir()) && entry_vault::rewrite_log(log_path(), records, std::nullopt));

  const std::vector<std::string> newest_first(ids.rbegin(), ids.rend());
  for (const Json& scope : {Json(nullptr), Json("project")}) {
    Json req = {{"op", "list"}, {"limit", 6}};
    if (!scope.is_null()) req["scope"] = scope;
    std::vector<std::string> listed;
    const Json reply = call(req);
    for (const Json& e : reply["entries"]) {
      if (e["_scope"] == "project") listed.push_back(e["id"]);
    }
    EXPECT_EQ(listed, newest_first) << scope.dump();
    if (scope.is_null()) continue;  // the daemon's user memory is not this process's
    // The listing over the socket is the one the reply map makes.
    MemoryEngine here;
    req["root"] = root();
    req["ws"] = "w1";
    EXPECT_EQ(raw_exchange(daemon_->sock(), socket_shim::request_line(req)), reply_line(route(here, req)));
  }
  const ToolServerCalls tool(TOOL_SERVER_BIN, *daemon_, root());
  const std::string shown = tool("list", {{"limit", 6}, {"scope", "project"}});
  const std::vector<std::string> lines = base::split_lf(shown);
  ASSERT_GE(lines.size(), 7u) << shown;  // then the cost line
  for (std::size_t k = 0; k < 6; ++k) EXPECT_NE(lines[k].find("[m:" + newest_first[k] + "]"), std::string::npos) << shown;
  EXPECT_NE(lines[6].find("+998 more"), std::string::npos) << shown;

  // Told through the tool server: the rules pinned, then a note.
  ASSERT_TRUE(base::atomic_write(log_path(), ""));
  std::vector<std::string> told;
  for (const std::string text : {"Rule A: squash before merging.", "Rule B: tag every release.",
                                 "Rule C: never force-push main.", "Note: the export moved to noon."}) {
    const Json args = {{"text", text}, {"pinned", text.starts_with("Rule")}};
    const std::string saved = tool("remember", args);
    const std::optional<base::Match> m = base::Regex(R"re("id": "([0-9a-f]+)")re").search(saved);
    ASSERT_TRUE(m.has_value()) << saved;
    told.insert(told.begin(), m->str(1));
  }
  const std::vector<std::string> three = base::split_lf(tool("list", {{"limit", 3}, {"scope", "project"}}));
  ASSERT_GE(three.size(), 4u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NE(three[k].find("[m:" + told[k] + "]"), std::string::npos) << three[k];
  EXPECT_NE(three[3].find("+1 more"), std::string::npos) << three[3];
}

// What "get" calls related is what was used beside a memory, never a pin:
// after a dozen prompts in a project of twenty pinned rules, every block
// having shown every rule, an unpinned note and a rule each name unpinned
// notes only.
TEST_F(CurationOps, RelatedNamesWhatWasUsedBesideAMemoryNotThePins) {
  std::vector<Json> records;
  std::set<std::string> pins, notes;
  const char* const texts[] = {
      "The deploy script pushes the release tag before it builds the images.",
      "The cache warmer runs the deploy smoke queries every ten minutes.",
      "Release images are built on the arm64 runners only.",
      "Smoke queries for the cache read the warmer's last report.",
  };
  for (const char* text : texts) {
    records.push_back(entry_vault::new_entry(text, "semantic"));
    notes.insert(records.back()["id"].get<std::string>());
  }
  for (int n = 0; n < 20; ++n) {
    entry_vault::NewEntryOptions o;
    o.pinned = true;
    records.push_back(entry_vault::new_entry(fmt::format("Team rule {}: invoices are signed on Monday.", n), "semantic", o));
    pins.insert(records.back()["id"].get<std::string>());
  }
  ASSERT_TRUE(base::make_dirs(mem_dir()) && entry_vault::rewrite_log(log_path(), records, std::nullopt));
  const char* const prompts[] = {"How does the deploy script build the release images?",
                                 "When does the cache warmer run its smoke queries?",
                                 "Which runners build the release images?"};
  for (int k = 0; k < 12; ++k) {
    const Json block = call({{"op", "retrieve"}, {"query", prompts[k % 3]}});
    ASSERT_TRUE(block.contains("block")) << block.dump();
  }
  for (const std::string& id : {*notes.begin(), *pins.begin()}) {
    SCOPED_TRACE(id);
    const Json got = call({{"op", "get"}, {"id", id}});
    ASSERT_TRUE(got.contains("related")) << got.dump();
    EXPECT_FALSE(got["related"].empty()) << got.dump();
    for (const Json& r : got["related"]) EXPECT_TRUE(notes.contains(r["id"].get<std::string>())) << r.dump();
  }
}

// A text far longer than a fact, stored by each way a text comes in: every
// reply that shows it shows its head cut with a marker naming its length
// and id, a listed entry says its whole length, and "get" of the id gives it
// whole, as it was stored.
TEST_F(CurationOps, AHugeTextIsShownCutWhereverAReaderSeesIt) {
  // A pasted log of one repeated line, its own words for each way in, so no
  // two read as one fact; an end no cut reply may hold.
  auto huge = [](unsigned way) {
    std::string text = "Pasted build log " + std::to_string(way) + " of src/build.py:";
    const std::string line = " " + random_fact(way * 7919);
    while (text.size() < 100000) text += line;
    return text + " END-OF-LOG-" + std::to_string(way);
  };
  const std::string short_id = remember("Release notes are drafted in docs/notes.md")["id"].get<std::string>();
  const std::map<std::string, Json> ways = {
      {"remember", {{"op", "remember"}, {"text", huge(1)}, {"subject", "build-log"}}},
      {"batch", {{"op", "remember"}, {"facts", Json::array({{{"text", huge(2)}}})}}},
      {"revise", {{"op", "revise"}, {"id", short_id}, {"text", huge(3)}}},
      {"upsert", {{"op", "upsert"}, {"entry", entry_vault::new_entry(huge(4), "semantic")}}},
      {"extract", {{"op", "extract"}, {"candidates", Json::array({{{"text", huge(5)}}})}}},
  };
  for (const auto& [way, req] : ways) {
    const Json r = call(req);
    EXPECT_FALSE(r.contains("error")) << way << ": " << r.dump().substr(0, 300);
    EXPECT_LT(r.dump().size(), 2000u) << way;  // a write's reply does not echo the text
  }
  // Each huge text by its id, as the log holds it.
  std::map<std::string, std::string> whole;  // id -> text
  for (const entry_vault::Record& r : entry_vault::current_entries(entry_vault::load_entries(log_path()))) {
    const std::string text = (*r)["text"].get<std::string>();
    if (text.size() > 100000) whole[(*r)["id"].get<std::string>()] = text;
  }
  ASSERT_EQ(whole.size(), 5u);

  // A reply showing all five stays within what five cut lines take.
  const std::size_t bound = 5 * (entry_vault::SHOWN_TEXT_CHARS + 600) + 4000;
  auto shows_cut = [&](const Json& reply, const std::string& what, std::size_t want_marks) {
    const std::string text = reply.dump();
    EXPECT_FALSE(reply.contains("error")) << what << ": " << text.substr(0, 300);
    EXPECT_LT(text.size(), bound) << what;
    EXPECT_EQ(text.find("END-OF-LOG"), std::string::npos) << what;
    std::size_t marks = 0;
    for (const auto& [id, t] : whole) {
      const std::string mark = " \u2026 [cut: 1000 of " + std::to_string(base::cp_len(t)) + " characters; get " + id +
                               " for the whole text]";
      marks += text.find(mark) != std::string::npos;
    }
    EXPECT_GE(marks, want_marks) << what << ": " << text.substr(0, 3000);
  };
  const Json listed = call({{"op", "list"}});
  shows_cut(listed, "list", 5);
  for (const Json& e : listed["entries"]) {
    const auto it = whole.find(e["id"].get<std::string>());
    if (it == whole.end()) continue;
    EXPECT_EQ(e["text_chars"], base::cp_len(it->second));
    EXPECT_TRUE(e["text"].get<std::string>().starts_with(it->second.substr(0, 900)));
  }
  shows_cut(call({{"op", "search"}, {"query", "pasted build log"}}), "search", 5);
  shows_cut(call({{"op", "recap"}}), "recap", 5);
  shows_cut(call({{"op", "timeline"}}), "timeline", 5);
  shows_cut(call({{"op", "history"}, {"subject", "build-log"}}), "history", 1);
  shows_cut(call({{"op", "file_brief"}, {"file", "src/build.py"}}), "file_brief", 1);
  shows_cut(call({{"op", "briefing"}}), "briefing", 0);
  shows_cut(call({{"op", "retrieve"}, {"query", "pasted build log"}}), "retrieve", 0);
  shows_cut(call({{"op", "deep_recall"}, {"query", "pasted build log"}}), "deep_recall", 0);
  for (const auto& [id, text] : whole) {
    const Json got = call({{"op", "get"}, {"id", id}});
    EXPECT_EQ(got["entry"]["text"], text) << id;
    EXPECT_FALSE(got["entry"].contains("text_chars"));
  }
  // "all" serves tools outside, which get every text whole.
  EXPECT_NE(call({{"op", "all"}}).dump().find("END-OF-LOG-5"), std::string::npos);
}

// The daemon writes the "list" reply line from text it keeps per record:
// over the socket, first read and later ones, it is the line this process
// makes from a reply map over the same store.
TEST_F(CurationOps, TheListLineOverTheSocketIsTheReplyMapsLine) {
  std::vector<std::string> ids;
  for (const char* text : {"The caf\u00e9 menu service answers on port 8443", "Nightly backups go to the \u65e5\u672c region",
                           "Lint runs with ruff \u2014 never flake8", "Release notes live in docs/CHANGES.md"}) {
    const Json r = remember(text);
    ASSERT_TRUE(r.contains("id")) << r.dump();
    ids.push_back(r["id"].get<std::string>());
  }
  // One text too long to be shown whole: the line shows it cut as the map does.
  std::string long_text;
  while (base::cp_len(long_text) <= entry_vault::SHOWN_TEXT_CHARS) long_text += "The cache warmer logs one \u00e9tape per shard. ";
  ASSERT_TRUE(remember(long_text).contains("id"));
  MemoryEngine here;
  const Json req = {{"op", "list"}, {"root", root()}, {"ws", "w1"}, {"scope", "project"}};
  auto same_line = [&](const std::string& after) {
    for (int read = 0; read < 2; ++read) {
      EXPECT_EQ(raw_exchange(daemon_->sock(), socket_shim::request_line(req)), reply_line(route(here, req))) << after;
    }
  };
  same_line("remembers");
  ASSERT_EQ(call({{"op", "pin"}, {"id", ids[1]}}), Json({{"ok", true}}));
  remember("Staging deploys wait for two approvals");
  same_line("a pin and another fact");
  ASSERT_EQ(call({{"op", "forget"}, {"id", ids[2]}}), Json({{"ok", true}}));
  same_line("a forget");
}

// A record stored by hand (or by an older client) with a salience or a
// provenance no reader can use: every reading op still answers and uses
// the entry with the field's default, the daemon says so once per field,
// "stats" and "get" name it so it can be mended, and the stored value
// survives a compaction. "upsert" refuses such a record, naming the field.
TEST_F(CurationOps, AStoredRecordWithAMalformedFieldIsUsedWithItsDefault) {
  remember("The deploy script lives in tools/deploy.sh");
  Json bad = entry_vault::new_entry("The staging database is refreshed every sunday night", "semantic");
  bad["salience"] = "high";
  bad["provenance"] = "x";
  const std::string id = bad["id"].get<std::string>();
  ASSERT_TRUE(entry_vault::_append_raw(log_path(), bad));

  for (const Json& req : {Json{{"op", "retrieve"}, {"query", "staging database refresh"}},
                          Json{{"op", "search"}, {"query", "staging database refresh"}},
                          Json{{"op", "briefing"}}, Json{{"op", "deep_recall"}, {"query", "staging database"}},
                          Json{{"op", "recap"}}, Json{{"op", "timeline"}, {"query", "staging"}}}) {
    const Json r = call(req);
    EXPECT_FALSE(r.contains("error")) << req.dump() << " " << r.dump();
    EXPECT_NE(r.dump().find("staging database"), std::string::npos) << req.dump() << " " << r.dump();
  }
  const Json stats = call({{"op", "stats"}})["stats"];
  EXPECT_EQ(stats.value("malformed", Json()),
            Json::array({{{"id", id}, {"fields", {{"salience", "high"}, {"provenance", "x"}}}}}))
      << stats.dump();
  const Json got = call({{"op", "get"}, {"id", id}});
  EXPECT_EQ(got.value("malformed", Json()), Json({{"salience", "high"}, {"provenance", "x"}})) << got.dump();
  const std::string err = daemon_->err();
  for (const char* why : {": salience is not a number: high", ": provenance is not a map: x"}) {
    const std::string line = "memory " + id + why;
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line), err.rfind(line)) << "logged more than once: " << line;
  }
  // A pass re-weighs the entry from the default salience, which mends that
  // field; its compaction keeps the stored provenance as it was.
  EXPECT_EQ(call({{"op", "consolidate"}})["ok"], true);
  EXPECT_NE(log().find(R"("provenance": "x")"), std::string::npos) << log();
  EXPECT_EQ(call({{"op", "stats"}})["stats"].value("malformed", Json()),
            Json::array({{{"id", id}, {"fields", {{"provenance", "x"}}}}}));

  Json refused = entry_vault::new_entry("Never stored", "semantic");
  refused["salience"] = "high";
  EXPECT_EQ(call({{"op", "upsert"}, {"entry", refused}}), Json({{"error", "salience is not a number: high"}}));
  refused["salience"] = 0.5;
  refused["provenance"] = 7;
  EXPECT_EQ(call({{"op", "upsert"}, {"entry", refused}}), Json({{"error", "provenance is not a map: 7"}}));
  EXPECT_EQ(log().find("Never stored"), std::string::npos);
}

// The tools answer from the log as it is now, whoever changed it: lines
// another process appended after the daemon last read it, and a log written
// anew under it.
TEST_F(CurationOps, ToolsSeeTheLogAsItIsNowWhoeverWroteIt) {
  const std::string a = remember("Deploys go through the staging cluster first")["id"].get<std::string>();
  ASSERT_EQ(call({{"op", "get"}, {"id", a}})["entry"]["id"], a);
  const long long before = call({{"op", "rebuild"}})["n"].get<long long>();
  // The user directory, which other tests share, may hold changes of its own.
  const Json recap_before = call({{"op", "recap"}});

  Json b = entry_vault::new_entry("Cache keys carry the schema version", "semantic");
  b["subject"] = "cache keys";
  const std::string id = b["id"].get<std::string>();
  ASSERT_TRUE(entry_vault::append_entry(log_path(), b));
  EXPECT_EQ(call({{"op", "get"}, {"id", id.substr(0, 10)}})["entry"]["text"], b["text"]);
  EXPECT_EQ(call({{"op", "rebuild"}})["n"], before + 1);
  EXPECT_EQ(call({{"op", "history"}, {"subject", "Cache Keys"}})["n"], 1);
  EXPECT_EQ(call({{"op", "recap"}})["new"], recap_before["new"].get<long long>() + 1);
  EXPECT_EQ(call({{"op", "pin"}, {"id", id}}), Json({{"ok", true}}));
  EXPECT_EQ(current(id)["pinned"], true);
  EXPECT_EQ(call({{"op", "feedback"}, {"id", id}, {"verdict", "stale"}}), Json({{"ok", true}, {"applied", "decayed"}}));

  ASSERT_TRUE(entry_vault::append_invalidation(log_path(), id, "by hand"));
  const Json refused = {{"ok", false}, {"error", "not current"}};
  EXPECT_EQ(call({{"op", "pin"}, {"id", id}}), refused);
  EXPECT_EQ(call({{"op", "feedback"}, {"id", id}, {"verdict", "helpful"}}), refused);
  EXPECT_EQ(call({{"op", "revise"}, {"id", id}, {"text", "Cache keys carry the build id"}}),
            Json({{"error", "not current \u2014 revise the latest version (see get)"}}));
  EXPECT_TRUE(call({{"op", "get"}, {"id", id}})["entry"]["valid_to"].is_string());
  EXPECT_EQ(call({{"op", "recap"}})["retired"], recap_before["retired"].get<long long>() + 1);

  // Written anew, as a hand edit or another program's rewrite does: the
  // entries that are gone are unknown, the new one is there.
  Json c = entry_vault::new_entry("Release notes are drafted from merged titles", "semantic");
  const std::string c_id = c["id"].get<std::string>();
  ASSERT_TRUE(base::atomic_write(log_path(), base::dump_spaced(c, base::NonAscii::kKeep) + "\n"));
  EXPECT_EQ(call({{"op", "get"}, {"id", a}}), Json({{"error", "unknown id"}}));
  EXPECT_EQ(call({{"op", "pin"}, {"id", a}}), Json({{"ok", false}, {"error", "unknown id"}}));
  EXPECT_EQ(call({{"op", "rebuild"}})["n"], 1);
  EXPECT_EQ(call({{"op", "history"}, {"subject", "cache keys"}})["n"], 0);
  EXPECT_EQ(call({{"op", "revise"}, {"id", c_id}, {"text", "Release notes are drafted by hand"}})["ok"], true);
  EXPECT_EQ(call({{"op", "forget"}, {"id", c_id}}), Json({{"ok", true}}));
}

// The writes of the tests below race on one project, which some reach by a
// symbolic link to its folder (as a hook and the tool server do in a linked
// folder), or on one entry.
class WriteRaces : public CurationOps {
 protected:
  void SetUp() override { fs::create_directory_symlink(real_, link_); }

  static Json call(const std::string& root, Json req) {
    req["root"] = root;
    req["ws"] = "w1";
    return answer(req);
  }
  entry_vault::Records current() const {
    return entry_vault::current_entries(entry_vault::load_entries(log_path()));
  }

  const std::string real_ = root();
  tamberlow::testing::TempDir links_;
  const std::string link_ = links_.file("linked");
};

// Remembers, pins and forgets through the target while "consolidate"
// rewrites the log through the link: a rewrite of one spelling must wait
// for the appends of the other.
TEST_F(WriteRaces, TwoSpellingsOfOneRootAreOneProject) {
  constexpr int kWriters = 4;
  constexpr int kFacts = 30;
  std::mutex mu;
  std::set<std::string> stored, pinned, forgotten;
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> clients;
  for (int w = 0; w < kWriters; ++w) {
    clients.emplace_back([&, w] {
      for (int n = 0; n < kFacts; ++n) {
        const Json r = call(real_, {{"op", "remember"}, {"text", random_fact(w * 1000 + n)}});
        if (!r.contains("id")) {
          ADD_FAILURE() << r.dump();
          continue;
        }
        const std::string id = r["id"].get<std::string>();
        std::string kind = "stored";
        if (n % 3 == 1 && call(real_, {{"op", "pin"}, {"id", id}}) == Json({{"ok", true}})) kind = "pinned";
        if (n % 3 == 2 && call(real_, {{"op", "forget"}, {"id", id}}) == Json({{"ok", true}})) kind = "forgotten";
        std::lock_guard<std::mutex> hold(mu);
        (kind == "pinned" ? pinned : kind == "forgotten" ? forgotten : stored).insert(id);
      }
      --writers_left;
    });
  }
  clients.emplace_back([&] {
    while (writers_left > 0) {
      const Json r = call(link_, {{"op", "consolidate"}});
      EXPECT_EQ(r.value("ok", false), true) << r.dump();
    }
  });
  for (std::thread& t : clients) t.join();

  std::map<std::string, Json> now;
  for (const entry_vault::Record& r : current()) now[r->value("id", "")] = *r;
  int lost = 0, unpinned = 0, revived = 0;
  for (const std::string& id : stored) lost += !now.contains(id);
  for (const std::string& id : pinned) {
    lost += !now.contains(id);
    unpinned += now.contains(id) && now[id].value("pinned", false) != true;
  }
  for (const std::string& id : forgotten) revived += now.contains(id);
  EXPECT_EQ(stored.size() + pinned.size() + forgotten.size(), std::size_t{kWriters * kFacts});
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(unpinned, 0);
  EXPECT_EQ(revived, 0);
}

// A pass over entries old enough to decay writes their new salience while
// remembers, pins and verdicts keep coming: every acknowledged write is
// kept, and every entry the pass read unpinned is decayed.
TEST_F(WriteRaces, WritesSentDuringAPassOverAgedEntriesAreKept) {
  constexpr int kAged = 600;
  std::vector<std::string> aged;
  std::string text;
  const double now = base::now_unix();
  for (int i = 0; i < kAged; ++i) {
    entry_vault::NewEntryOptions o;
    o.salience = 0.8;
    Json e = entry_vault::new_entry(random_fact(50000 + i), "semantic", o);
    const std::string at = base::iso_from_unix(now - (30.0 + i % 60) * 86400.0);
    e["created_at"] = at;
    e["valid_from"] = at;
    aged.push_back(e["id"].get<std::string>());
    text += base::dump_spaced(e, base::NonAscii::kKeep) + "\n";
  }
  ASSERT_TRUE(base::make_dirs(mem_dir()));
  ASSERT_TRUE(base::atomic_write(log_path(), text));

  std::atomic<bool> done{false};
  Json stats;
  std::thread pass([&] {
    stats = call(real_, {{"op", "consolidate"}});
    done = true;
  });
  std::set<std::string> stored, pinned;
  std::map<std::string, int> helped;  // verdicts acknowledged per entry
  int n = 0;
  do {
    const Json r = call(real_, {{"op", "remember"}, {"text", random_fact(60000 + n)}});
    if (r.contains("id")) stored.insert(r["id"].get<std::string>());
    else ADD_FAILURE() << r.dump();
    const std::string& target = aged[static_cast<std::size_t>(n * 7) % aged.size()];
    if (call(real_, {{"op", "pin"}, {"id", target}}) == Json({{"ok", true}})) pinned.insert(target);
    const std::string& other = aged[static_cast<std::size_t>(n * 7 + 3) % aged.size()];
    if (call(real_, {{"op", "feedback"}, {"id", other}, {"verdict", "helpful"}})["ok"] == true) ++helped[other];
    ++n;
  } while (!done);
  pass.join();
  ASSERT_EQ(stats.value("ok", false), true) << stats.dump();
  EXPECT_GT(stats["stats"]["decayed"].get<long long>(), kAged / 2) << stats.dump();

  std::map<std::string, Json> now_current;
  for (const entry_vault::Record& r : current()) now_current[r->value("id", "")] = *r;
  auto field = [&](const std::string& id, const char* key) {
    auto it = now_current.find(id);
    return it == now_current.end() ? Json() : it->second.value(key, Json());
  };
  for (const std::string& id : aged) EXPECT_TRUE(now_current.contains(id)) << id;
  for (const std::string& id : stored) EXPECT_TRUE(now_current.contains(id)) << id;
  for (const std::string& id : pinned) EXPECT_EQ(field(id, "pinned"), true) << id;
  for (const auto& [id, verdicts] : helped) EXPECT_EQ(field(id, "helpful_count"), verdicts) << id;
  int undecayed = 0;
  for (const std::string& id : aged) {
    const Json salience = field(id, "salience");
    undecayed += field(id, "pinned") != true && !helped.contains(id) && salience.is_number() &&
                 salience.get<double>() >= 0.8;
  }
  EXPECT_EQ(undecayed, 0);
}

// A process id that no process has any more: a writer killed long ago.
long gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Whether a record of the entries log names `id` anywhere: as an entry, a
// side record's target, a link or a reason.
bool names(const Json& rec, const std::string& id) {
  for (const char* key : {"id", "invalidate", "pin", "set_salience", "feedback", "use", "supersedes"}) {
    if (rec.value(key, Json()) == id) return true;
  }
  const std::string by = rec.value("by", "");
  return by.size() > id.size() && by.ends_with(":" + id);
}

// An erased entry leaves nothing in any file of the memory folder: not in
// the log, its uses, co-uses, vector, view or ring, not in an invalidation
// that names it as the reason, and not in the temporary copies a killed
// writer left of the log, the view and the uses. An id that is also a key
// of the files ("use", "at") takes only its own lines with it.
TEST_F(WriteRaces, AnErasedEntryLeavesNoCopyInTheMemoryFolder) {
  const std::string text = random_fact(7);
  const std::string id = call(real_, {{"op", "remember"}, {"text", text}})["id"].get<std::string>();
  const std::string other = call(real_, {{"op", "remember"}, {"text", random_fact(8)}})["id"].get<std::string>();
  ASSERT_EQ(call(real_, {{"op", "pin"}, {"id", id}}), Json({{"ok", true}}));
  ASSERT_EQ(call(real_, {{"op", "feedback"}, {"id", id}, {"verdict", "helpful"}})["ok"], true);
  // Both injected at once: uses, a co-use row and the ring name the entry.
  const Json got = call(real_, {{"op", "retrieve"}, {"query", text + " " + random_fact(8)}});
  ASSERT_NE(got.dump().find(id), std::string::npos) << got.dump();
  // The traces of an injection are written after its reply.
  for (int i = 0; i < 400 && base::read_file(mem_dir() + "/assoc.jsonl").value_or("").find(id) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_NE(base::read_file(mem_dir() + "/assoc.jsonl").value_or("").find(id), std::string::npos);

  // A revision whose new version is erased: the old one stays retired,
  // without the new one's id as its reason.
  const Json revised = call(real_, {{"op", "revise"}, {"id", other}, {"text", random_fact(9)}});
  ASSERT_EQ(revised["ok"], true) << revised.dump();
  const std::string revision = revised["id"].get<std::string>();

  // Entries whose ids are key names of the uses file, each with a use.
  for (const char* key_id : {"use", "at"}) {
    Json e = entry_vault::new_entry(random_fact(key_id[0]), "semantic");
    e["id"] = key_id;
    ASSERT_EQ(call(real_, {{"op", "upsert"}, {"entry", e}}), Json({{"ok", true}}));
    ASSERT_EQ(call(real_, {{"op", "feedback"}, {"id", key_id}, {"verdict", "helpful"}})["ok"], true);
  }

  // What a daemon killed in the middle of rewrites leaves, one of them
  // named for a process id that is in use again.
  const std::string log = base::read_file(mem_dir() + "/memory.jsonl").value_or("");
  const std::string dead = std::to_string(gone_pid());
  for (const auto& [name, bytes] : std::map<std::string, std::string>{
           {"memory.jsonl." + dead + ".4.tmp", log},
           {"memory.md." + dead + ".9.tmp", "- " + text + " [m:" + id + "]\n"},
           {"memory.md." + std::to_string(::getpid()) + ".7.tmp", "- " + text + " [m:" + id + "]\n"},
           {"uses.jsonl." + dead + ".2.tmp", R"({"use": ")" + id + R"(", "at": "2024-01-01T00:00:00+00:00"})" "\n"}}) {
    ASSERT_TRUE(base::atomic_write(mem_dir() + "/" + name, bytes));
  }
  ASSERT_FALSE(files_holding(mem_dir(), id).empty());

  for (const std::string& gone : {id, revision, std::string("at")}) {
    EXPECT_EQ(call(real_, {{"op", "erase"}, {"id", gone}}), Json({{"ok", true}})) << gone;
  }
  EXPECT_EQ(files_holding(mem_dir(), id), std::vector<std::string>{});
  EXPECT_EQ(files_holding(mem_dir(), text.substr(5, 30)), std::vector<std::string>{});
  EXPECT_EQ(files_holding(mem_dir(), revision), std::vector<std::string>{});
  for (const Json& rec : tamberlow::testing::read_json_lines(mem_dir() + "/memory.jsonl")) {
    EXPECT_FALSE(names(rec, "at")) << rec.dump();
    if (rec.value("invalidate", "") == other) {
      EXPECT_EQ(rec["by"], "revise") << rec.dump();
    }
  }
  // The uses of the entry named "use", and of the one injected beside the
  // erased entry, are still counted.
  EXPECT_EQ(use_counts(mem_dir() + "/memory.jsonl"), (std::map<std::string, long long>{{"use", 1}, {other, 1}}));
}

// Every write to one entry at once with its erase: once the erase has
// answered, nothing on disk names the entry, and every later write to it
// answers that it is unknown.
TEST_F(WriteRaces, WritesAgainstAnEraseOfTheirEntry) {
  for (int round = 0; round < 12; ++round) {
    const std::string id = call(real_, {{"op", "remember"}, {"text", random_fact(100 + round)}})["id"].get<std::string>();
    std::vector<Json> writes = {{{"op", "pin"}, {"id", id}},
                                {{"op", "feedback"}, {"id", id}, {"verdict", "helpful"}},
                                {{"op", "feedback"}, {"id", id}, {"verdict", "stale"}},
                                {{"op", "forget"}, {"id", id}},
                                {{"op", "revise"}, {"id", id}, {"text", random_fact(200 + round)}}};
    Json erased;
    std::vector<Json> replies(writes.size());
    std::vector<std::thread> at_once;
    at_once.emplace_back([&] { erased = call(link_, {{"op", "erase"}, {"id", id}}); });
    for (std::size_t w = 0; w < writes.size(); ++w) at_once.emplace_back([&, w] { replies[w] = call(real_, writes[w]); });
    for (std::thread& t : at_once) t.join();
    ASSERT_EQ(erased, Json({{"ok", true}})) << round;
    // Before the erase a write lands; beside it, it finds its entry gone
    // (revise says so as "unknown id (not current)") or, after a forget or a
    // revision, retired.
    for (const Json& r : replies) {
      const std::string error = r.value("error", "");
      EXPECT_TRUE(error.empty() || error.starts_with("unknown id") || error.starts_with("not current")) << r.dump();
    }
    for (const Json& w : writes) {
      const Json again = call(real_, w);
      EXPECT_EQ(again.value("ok", false), false) << again.dump();
      EXPECT_EQ(again.value("error", "unknown id"), "unknown id") << w.dump() << " after the erase: " << again.dump();
    }
    for (const char* file : {"memory.jsonl", "uses.jsonl", "assoc.jsonl"}) {
      for (const Json& rec : tamberlow::testing::read_json_lines(mem_dir() + "/" + file)) {
        EXPECT_FALSE(names(rec, id)) << file << ": " << rec.dump();
      }
    }
    EXPECT_EQ(files_holding(mem_dir(), id), std::vector<std::string>{}) << round;
  }
}

// A pin beside a revision of its entry lands on the version that is
// current when it is written, or answers that its entry is not current.
TEST_F(WriteRaces, APinBesideARevisionIsNeverLost) {
  int lost = 0, pinned = 0;
  for (int round = 0; round < 20; ++round) {
    const std::string id = call(real_, {{"op", "remember"}, {"text", random_fact(300 + round)}})["id"].get<std::string>();
    Json pin, revised;
    std::thread a([&] { pin = call(link_, {{"op", "pin"}, {"id", id}}); });
    std::thread b([&] { revised = call(real_, {{"op", "revise"}, {"id", id}, {"text", random_fact(400 + round)}}); });
    a.join();
    b.join();
    ASSERT_EQ(revised["ok"], true) << revised.dump();
    if (pin == Json({{"ok", false}, {"error", "not current"}})) continue;
    ASSERT_EQ(pin, Json({{"ok", true}}));
    ++pinned;
    bool holds = false;
    for (const entry_vault::Record& r : current()) holds = holds || ((*r)["id"] == revised["id"] && (*r)["pinned"] == true);
    lost += !holds;
  }
  EXPECT_EQ(lost, 0) << "of " << pinned << " acknowledged pins";
}

TEST(CurationOpsOffline, SearchAnswersOfflineWithoutAnEmbedder) {
  DaemonChild d(real_daemon());
  ASSERT_TRUE(d.wait_listening()) << d.err();
  tamberlow::testing::TempDir project;
  for (const Json& query : {Json("anything"), Json("")}) {
    Json got = d.call({{"op", "search"}, {"root", project.path()}, {"query", query}, {"limit", "abc"}});
    EXPECT_EQ(got.value("hint", "").rfind("the embed model cannot start: ", 0), 0u) << got;
    got.erase("hint");
    EXPECT_EQ(got, Json({{"error", "models-offline"}, {"unavailable", true}, {"entries", Json::array()}}));
  }
}

// The real tool server over standard input and output, one program run per
// tool call, against the daemon above.
TEST_F(CurationOps, SevenToolsThroughTheToolServer) {
  const ToolServerCalls tool(TOOL_SERVER_BIN, *daemon_, root());

  const std::string saved = tool("remember", {{"text", "The nightly job exports metrics to s3://metrics-bucket"}});
  const std::optional<base::Match> m = base::Regex(R"re("id": "([0-9a-f]+)")re").search(saved);
  ASSERT_TRUE(m.has_value()) << saved;
  const std::string id = m->str(1);
  const std::string batch = tool("remember_batch", {{"facts", Json::array({{{"text", "Staging deploys need approval"}}})}});
  EXPECT_NE(batch.find("\"added\": 1"), std::string::npos) << batch;

  EXPECT_NE(tool("search", {{"query", "nightly metrics export"}}).find("[m:" + id + "]"), std::string::npos);
  EXPECT_NE(tool("feedback", {{"id", id.substr(0, 8)}, {"verdict", "helpful"}}).find("reinforced"), std::string::npos);
  EXPECT_NE(tool("pin", {{"id", id}}).find("true"), std::string::npos);
  const std::string listed = tool("list", Json::object());
  const std::size_t line = listed.find("[m:" + id + "]");
  ASSERT_NE(line, std::string::npos) << listed;
  EXPECT_NE(listed.substr(line, listed.find('\n', line) - line).find("\U0001F4CC"), std::string::npos) << listed;
  EXPECT_NE(tool("forget", {{"id", id}}).find("true"), std::string::npos);
  EXPECT_EQ(tool("list", Json::object()).find("[m:" + id + "]"), std::string::npos);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
