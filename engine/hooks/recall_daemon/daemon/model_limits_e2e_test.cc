// The model servers users run have limits: what one embedding input or
// rerank pair may hold (their physical batch and a slot's context), one
// request a slot at a time, and seconds a batch on a CPU. Through a real
// daemon child and the stand-in model server with those limits, started by
// the daemon and named by URL at a small batch: long prompts and long
// memories keep their place, every memory gets its vector, no server
// refuses a text for size twice, and a model change over a slow one-slot
// server ends while other projects' prompts are answered.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/process.h"
#include "engine/base/text.h"
#include "engine/hooks/_embedding_cache/embedding_cache.h"
#include "engine/hooks/_model_runtime/standin_process.h"
#include "engine/hooks/prompt_hook/deadlines.h"
#include "engine/hooks/recall_daemon/corpus/vector_making.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/standins/model_server/features.h"
#include "engine/standins/model_server/tokenizer.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tamberlow::recall_daemon {
namespace {

namespace rd = testing;
using base::Json;
using StandIn = model_runtime::testing::StandInProcess;

// A log of `bytes` bytes, as pasted from a service's output: stamped
// lines of identifiers no memory holds.
std::string pasted_log(std::size_t bytes) {
  std::string out;
  std::uint32_t seed = 7;
  for (int i = 0; out.size() < bytes; ++i) {
    out += "2026-12-16T10:22:" + std::to_string(10 + i % 50) + ".123Z E" + std::to_string(4096 + i);
    for (int w = 0; w < 6; ++w) {
      out += ' ';
      for (int k = 0; k < 8; ++k) {
        seed = seed * 1103515245u + 12345u;
        out += static_cast<char>('a' + (seed >> 16) % 26);
      }
    }
    out += '\n';
  }
  out.resize(bytes);
  return out;
}

// A design note of about 6.4 KB, prose and code.
std::string design_note() {
  std::string out = "Design note: the export pipeline. ";
  for (int i = 0; out.size() < 6400; ++i) {
    out += "Stage " + std::to_string(i) + " reads the staged rows, folds them by tenant and writes parquet shards; ";
    out += "see exporter/stage_" + std::to_string(i) + ".py: def run(rows): return fold(rows, key=tenant_id)\n";
  }
  return out;
}

constexpr const char* kBilling = "The billing service is deployed with scripts/ship-billing.sh from the release host.";
constexpr const char* kBillingQuestion = "How do I deploy the billing service?";
constexpr const char* kMailer = "The mailer module keeps its test fixtures in tests/mailer/fixtures.";
constexpr const char* kMailerQuestion = "which module keeps fixtures for the mailer?";
constexpr const char* kFiller[] = {
    "The office plants are watered by whoever arrives first.",
    "The staging database is reset every night at two.",
    "Code review needs one approval from the owning team.",
    "The design system lives in packages/ui with its own changelog.",
    "Feature flags are read from config/flags.yaml at start.",
    "The on-call rota is kept in the team wiki under Operations.",
};

// The ids that have a vector in the embedding cache of a memory folder.
std::set<std::string> ids_with_vectors(const std::string& mem) {
  std::set<std::string> out;
  for (const std::string& id : base::split_lf(base::read_file(mem + "/embeddings.ids").value_or(""))) {
    if (!id.empty()) out.insert(id);
  }
  return out;
}

// A prompt's "retrieve" request, as the prompt hook sends it.
Json prompt_request(const std::string& root, const std::string& query) {
  return {{"op", "retrieve"}, {"root", root}, {"query", query}, {"context", "standard"}};
}

// The block `retrieve` gives a prompt `query` in `root`, once it gives one.
std::string block_of(const rd::DaemonChild& d, const std::string& root, const std::string& query) {
  const Json reply =
      rd::call_until(d, prompt_request(root, query), [](const Json& r) { return !r.value("block", "").empty(); });
  return reply.value("block", "");
}

// Its first line.
std::string first_line(const rd::DaemonChild& d, const std::string& root, const std::string& query) {
  const std::string block = block_of(d, root, query);
  return block.substr(0, block.find('\n'));
}

std::string remembered(const rd::DaemonChild& d, const std::string& root, const std::string& text) {
  const Json r = d.call({{"op", "remember"}, {"root", root}, {"text", text}});
  EXPECT_TRUE(r.value("ok", false)) << r.dump();
  return r.value("id", "");
}

// Waits until every id has a vector in the folder's cache.
bool all_have_vectors(const std::string& mem, const std::vector<std::string>& ids, double cap_sec = 180.0) {
  return tamberlow::testing::wait_until(
      [&] {
        const std::set<std::string> have = ids_with_vectors(mem);
        for (const std::string& id : ids) {
          if (!have.contains(id)) return false;
        }
        return true;
      },
      cap_sec);
}

class ModelLimits : public ::testing::Test {
 protected:
  tamberlow::testing::TempDir tmp;
};

// A project at `root` whose memory folder holds `texts`, written to its log
// as an older build or an import leaves them, without vectors; their ids.
std::vector<std::string> stored(const std::string& root, const std::vector<std::string>& texts) {
  const std::string mem = entry_vault::scope_dir(root, "", "project");
  EXPECT_TRUE(base::make_dirs(root));
  EXPECT_TRUE(base::make_dirs(mem));
  std::vector<std::string> ids;
  for (const std::string& text : texts) {
    const Json e = entry_vault::new_entry(text, "semantic");
    EXPECT_TRUE(entry_vault::append_entry(entry_vault::jsonl_path(mem), e));
    ids.push_back(e["id"].get<std::string>());
  }
  return ids;
}

// `n` short memories of jobs, and the billing one among them.
std::vector<std::string> jobs(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("Job " + std::to_string(i) + " writes its rows to audit/" + std::to_string(i) + ".");
  out.insert(out.begin() + n / 2, kBilling);
  return out;
}

Json retrieve(const rd::DaemonChild& d, const std::string& root, const std::string& query) {
  return d.call(prompt_request(root, query));
}

// Three fillers, the mailer and the billing fact remembered in `project`
// (their ids), and the billing question with a long pasted log before or
// after it answered by the billing fact.
std::vector<std::string> billing_among_others(const rd::DaemonChild& d, const std::string& project) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(remembered(d, project, kFiller[i]));
  ids.push_back(remembered(d, project, kMailer));
  ids.push_back(remembered(d, project, kBilling));
  for (const std::string& prompt : {std::string(kBillingQuestion) + "\n" + pasted_log(5600),
                                    pasted_log(5600) + "\n" + kBillingQuestion}) {
    EXPECT_NE(first_line(d, project, prompt).find(kBilling), std::string::npos) << prompt.substr(0, 60);
  }
  return ids;
}

// With the daemon's own servers and with a server named by URL at a batch
// of 128 tokens: a long memory among short ones, remembered before and
// after them, leaves none of them without a vector, its own included; a
// question with a long pasted log before or after it is answered by the
// memory that answers the question (asked before the long memory is
// stored: the stand-in's vectors of two long texts are alike, whatever
// they say); and no server refuses a text for size more than once.
TEST_F(ModelLimits, LongPromptsAndLongMemoriesKeepTheirPlace) {
  struct SetUp {
    const char* name;
    bool own_servers;
  } setups[] = {{"the daemon's own servers", true}, {"a server named by URL with a small batch", false}};
  for (const SetUp& s : setups) {
    SCOPED_TRACE(s.name);
    const std::string case_dir = tmp.file(s.own_servers ? "own" : "url");
    const std::string project = case_dir + "/proj";
    ASSERT_TRUE(base::make_dirs(project));
    std::optional<StandIn> user_server;
    std::map<std::string, std::string> env{{"HOME", case_dir}};
    const std::string own_log = case_dir + "/requests.jsonl";
    if (s.own_servers) {
      env["TAMBERLOW_LLM_BIN"] = tamberlow::testing::model_server_bin();
      env["TAMBERLOW_EMBED_GGUF"] = tmp.write(std::string(s.name).substr(0, 3) + "-embed.gguf", "dim=256\n");
      env["TAMBERLOW_RERANK_GGUF"] = tmp.write(std::string(s.name).substr(0, 3) + "-rerank.gguf", "dim=256\n");
      env["STANDIN_REQUEST_LOG"] = own_log;
    } else {
      user_server.emplace(std::vector<std::string>{"-c", "4096", "-ub", "128"}, std::map<std::string, std::string>{},
                          "dim=256\n");
      ASSERT_FALSE(user_server->url().empty());
      env["TAMBERLOW_EMBED_URL"] = user_server->url();
      env["TAMBERLOW_RERANK_URL"] = user_server->url();
    }
    rd::DaemonChild d(rd::real_daemon(env));
    ASSERT_TRUE(d.wait_embedder()) << d.err();
    // The reranker too: the ranking compared is the one with both models.
    rd::call_until(d, {{"op", "ping"}}, [](const Json& r) { return r["status"].value("reranker", false); });

    std::vector<std::string> ids = billing_among_others(d, project);
    const std::string mem = entry_vault::scope_dir(project, "", "project");
    // A long memory with others after it.
    ids.push_back(remembered(d, project, design_note()));
    for (int i = 3; i < 6; ++i) ids.push_back(remembered(d, project, kFiller[i]));
    EXPECT_NE(first_line(d, project, kMailerQuestion).find(kMailer), std::string::npos);
    EXPECT_TRUE(all_have_vectors(mem, ids)) << d.err();
    EXPECT_EQ(d.err().find("embed batch failed"), std::string::npos) << d.err();

    if (user_server) {
      EXPECT_LE(user_server->refused_for_size(), 1);
    } else {
      // Started with a batch as large as their context, the daemon's own
      // servers are told what they take by their /props.
      int refused = 0;
      for (const std::string& line : base::split_lf(base::read_file(own_log).value_or(""))) {
        if (line.find("\"size\"") != std::string::npos) ++refused;
      }
      EXPECT_EQ(refused, 0);
    }
  }
}

// Thirty facts of a project, each with a question it answers in other
// words.
const std::pair<const char*, const char*> kFacts[] = {
    {kBilling, kBillingQuestion},
    {kMailer, kMailerQuestion},
    {"Invoices are rendered to PDF by the render worker reading templates/invoice.", "what renders invoices to PDF?"},
    {"The staging database is reset every night at two by ops/cron/reset-staging.", "when is the staging database reset?"},
    {"Feature flags are read from config/flags.yaml at start.", "where are feature flags read from?"},
    {"Code review needs one approval from the owning team in CODEOWNERS.", "how many approvals does code review need?"},
    {"The design system lives in packages/ui with its own changelog.", "where does the design system live?"},
    {"The on-call rota is kept in the team wiki under Operations.", "where is the on-call rota kept?"},
    {"Payment retries back off exponentially from thirty seconds up to six hours.", "how do payment retries back off?"},
    {"The search index is rebuilt by the indexer whenever the schema version changes.", "when is the search index rebuilt?"},
    {"Webhooks from the payment provider are verified with the signing secret in vault.", "how are payment webhooks verified?"},
    {"The customer export writes parquet shards to the data bucket every night.", "where does the customer export write its shards?"},
    {"Rate limits of the public API are set per tenant in config/limits.toml.", "where are API rate limits set?"},
    {"The frontend is built with vite and served from the cdn after each tag.", "how is the frontend built and served?"},
    {"Database migrations use alembic and live in db/migrations.", "which tool writes database migrations?"},
    {"Auth tokens expire after fifteen minutes and are refreshed silently.", "when do auth tokens expire?"},
    {"Container logs are shipped to the collector by a sidecar tailing stdout.", "how are container logs shipped?"},
    {"Integration tests need postgres; make test-int starts one in docker.", "what do the integration tests need running?"},
    {"The release branch is cut every second Thursday and frozen a day.", "when is the release branch cut?"},
    {"Tenant data is isolated by schema chosen from the tenant id per connection.", "how is tenant data isolated?"},
    {"The queue consumer acknowledges only after the handler committed.", "when does the queue consumer acknowledge a message?"},
    {"Currency amounts are integer minor units, never floats.", "how are currency amounts stored?"},
    {"The admin console is reachable only over the office vpn.", "how do I reach the admin console?"},
    {"Error budgets are reviewed monthly and an overspent service freezes releases.", "how often are error budgets reviewed?"},
    {"Emails go through the mailer queue, batched per tenant each minute.", "how are emails batched?"},
    {"The service mesh retries idempotent requests twice.", "how many times does the mesh retry requests?"},
    {"Backups of the main database are kept for thirty five days in cold storage.", "how long are database backups kept?"},
    {"The mobile app reads its config from the remote settings endpoint at launch.", "where does the mobile app read its config?"},
    {"Secrets rotate every ninety days through the rotation lambda.", "how often do secrets rotate?"},
    {"Load tests run against the perf cluster with k6 scripts in perf/.", "where do load tests run?"},
};

// The bodies of the requests to `path` a stand-in appended to `file`
// (STANDIN_REQUEST_BODIES) since it was last emptied.
std::vector<Json> bodies_to(const std::string& file, const std::string& path) {
  std::vector<Json> out;
  for (const Json& line : tamberlow::testing::read_json_lines(file)) {
    if (line.value("path", "") == path) out.push_back(line["body"]);
  }
  return out;
}

long long tokens(std::string_view text) { return static_cast<long long>(standin::count_tokens(text)); }

// With the daemon's own reranker (-c 512): every pair that fits goes to it
// whole, the prompt counted on the server's tokens, from a short prompt to
// one of 0.5-1 KB (whose memories went cut to their first token) and one
// past half a pair; a pair that does not fit (the long memory, or any
// memory beside a prompt past a pair) gives the prompt at most half and
// the memory the rest, and the question in the middle of a long prompt is
// in the half it keeps. Nothing is refused for size.
TEST_F(ModelLimits, TheRerankPairsGoWholeWhenTheyFit) {
  const std::string project = tmp.file("proj");
  ASSERT_TRUE(base::make_dirs(project));
  const std::string bodies = tmp.file("bodies.jsonl");
  const std::string log = tmp.file("requests.jsonl");
  rd::DaemonChild d(rd::real_daemon({{"HOME", tmp.path()},
                                     {"TAMBERLOW_LLM_BIN", tamberlow::testing::model_server_bin()},
                                     {"TAMBERLOW_EMBED_GGUF", tmp.write("embed.gguf", "dim=256\n")},
                                     {"TAMBERLOW_RERANK_GGUF", tmp.write("rerank.gguf", "dim=256\n")},
                                     {"STANDIN_REQUEST_BODIES", bodies},
                                     {"STANDIN_REQUEST_LOG", log}}));
  ASSERT_TRUE(d.wait_embedder()) << d.err();
  rd::call_until(d, {{"op", "ping"}}, [](const Json& r) { return r["status"].value("reranker", false); });
  std::vector<std::string> texts, ids;
  for (const auto& [fact, question] : kFacts) texts.push_back(fact);
  texts.push_back(design_note());
  for (const std::string& t : texts) ids.push_back(remembered(d, project, t));
  // The first prompt makes the vectors the others then find.
  EXPECT_FALSE(block_of(d, project, kMailerQuestion).empty());
  ASSERT_TRUE(all_have_vectors(entry_vault::scope_dir(project, "", "project"), ids)) << d.err();

  const std::string question = "What retries do we have, and where?";
  const std::string ask = " " + question;
  std::string talk = "So this morning I went over the checkout flow again with the others.";
  while (talk.size() < 1800) talk += " We looked at what the customers wrote and what the dashboard shows.";
  const std::pair<const char*, std::string> prompts[] = {
      {"a short prompt", question},
      {"a prompt of 499 bytes", talk.substr(0, 499 - ask.size()) + ask},
      {"a prompt of 1 KB", talk.substr(0, 1000 - ask.size()) + ask},
      {"a prompt past half a pair", talk + ask},
      {"a prompt past a pair", pasted_log(3000) + "\n" + question + "\n" + pasted_log(3000)},
  };
  const long long pair = 512 - 4;
  for (const auto& [name, prompt] : prompts) {
    SCOPED_TRACE(name);
    // On a loaded machine a retrieval may rank without the reranker (a
    // health check of its server answered late); a later one reranks.
    std::vector<Json> sent;
    ASSERT_TRUE(tamberlow::testing::wait_until(
        [&] {
          EXPECT_TRUE(base::atomic_write(bodies, ""));
          EXPECT_FALSE(block_of(d, project, prompt).empty());
          sent = bodies_to(bodies, "/v1/rerank");
          return !sent.empty();
        },
        120.0))
        << "the pool was reranked";
    int whole = 0;
    int cut = 0;
    for (const Json& body : sent) {
      const std::string query = body["query"].get<std::string>();
      for (const Json& doc : body["documents"]) {
        const std::string text = doc.get<std::string>();
        EXPECT_LE(tokens(query) + tokens(text), pair);
        const auto of = std::find_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(text); });
        ASSERT_NE(of, texts.end()) << text.substr(0, 80);
        if (tokens(prompt) + tokens(*of) <= pair) {
          EXPECT_EQ(query, prompt);
          EXPECT_EQ(text, *of);
          ++whole;
          continue;
        }
        ++cut;
        EXPECT_LE(tokens(query), pair / 2);
        EXPECT_NE(query.find(question), std::string::npos) << query;
      }
    }
    if (tokens(prompt) < pair / 2) {
      EXPECT_GT(whole, 0);
    }
    if (tokens(prompt) > pair) {
      EXPECT_GT(cut, 0);
    }
  }
  for (const Json& line : tamberlow::testing::read_json_lines(log)) EXPECT_NE(line.value("refused", ""), "size");
}

// Once the daemon has its reranker, the thirty facts remembered in
// `project`; whether a first prompt had all their vectors made.
bool thirty_facts(const rd::DaemonChild& d, const std::string& project) {
  rd::call_until(d, {{"op", "ping"}}, [](const Json& r) { return r["status"].value("reranker", false); });
  std::vector<std::string> ids;
  for (const auto& [fact, question] : kFacts) ids.push_back(remembered(d, project, fact));
  EXPECT_FALSE(block_of(d, project, kMailerQuestion).empty());
  return all_have_vectors(entry_vault::scope_dir(project, "", "project"), ids);
}

// A question between two pasted logs, at a server that takes 512 tokens
// of an input: each of thirty is answered by its memory, and the query the
// embedder and the reranker got holds the question.
TEST_F(ModelLimits, AQuestionBetweenTwoPastesFindsItsMemory) {
  const std::string bodies = tmp.file("bodies.jsonl");
  StandIn server({"-c", "4096", "-ub", "512"}, {{"STANDIN_REQUEST_BODIES", bodies}}, "dim=256\n");
  ASSERT_FALSE(server.url().empty());
  const std::string project = tmp.file("proj");
  ASSERT_TRUE(base::make_dirs(project));
  rd::DaemonChild d(rd::real_daemon(
      {{"HOME", tmp.path()}, {"TAMBERLOW_EMBED_URL", server.url()}, {"TAMBERLOW_RERANK_URL", server.url()}}));
  ASSERT_TRUE(d.wait_embedder()) << d.err();
  ASSERT_TRUE(thirty_facts(d, project)) << d.err();

  int k = 0;
  for (const auto& [fact, question] : kFacts) {
    SCOPED_TRACE(question);
    const std::string prompt = pasted_log(2000 + 100 * k) + "\n" + question + "\n" + pasted_log(20000 - 100 * k);
    ++k;
    ASSERT_TRUE(base::atomic_write(bodies, ""));
    EXPECT_NE(block_of(d, project, prompt).find(fact), std::string::npos);
    for (const Json& body : bodies_to(bodies, "/v1/embeddings")) {
      EXPECT_NE(body["input"][0].get<std::string>().find(question), std::string::npos);
    }
    for (const Json& body : bodies_to(bodies, "/v1/rerank")) {
      EXPECT_NE(body["query"].get<std::string>().find(question), std::string::npos);
    }
  }
  EXPECT_LE(server.refused_for_size(), 1);
}

// Questions of 20 to 400 bytes typed between two pasted logs whose lines
// read as sentences, at an embedder whose input holds 512 tokens and the
// daemon's own reranker size (-c 512): the query the embedder got and
// every rerank request's query hold the whole question, however many of
// the logs' sentences are shorter, and its memory is in the block.
TEST_F(ModelLimits, AQuestionBetweenLogsOfSentencesReachesTheReranker) {
  const std::string embed_bodies = tmp.file("embed-bodies.jsonl");
  const std::string rerank_bodies = tmp.file("rerank-bodies.jsonl");
  StandIn embed({"-c", "2048", "-ub", "512"}, {{"STANDIN_REQUEST_BODIES", embed_bodies}}, "dim=256\n");
  StandIn rerank({"--reranking", "-c", "512"}, {{"STANDIN_REQUEST_BODIES", rerank_bodies}}, "dim=256\n");
  ASSERT_FALSE(embed.url().empty());
  ASSERT_FALSE(rerank.url().empty());
  const std::string project = tmp.file("proj");
  ASSERT_TRUE(base::make_dirs(project));
  rd::DaemonChild d(
      rd::real_daemon({{"HOME", tmp.path()}, {"TAMBERLOW_EMBED_URL", embed.url()}, {"TAMBERLOW_RERANK_URL", rerank.url()}}));
  ASSERT_TRUE(d.wait_embedder()) << d.err();
  ASSERT_TRUE(thirty_facts(d, project)) << d.err();

  // What the asker says before the question, as much of it as makes the
  // typed line `bytes` long.
  const std::string told =
      "Sorry for the long paste, it is the whole output of both runs because I could not tell which part matters. "
      "I merged the change to the checkout flow this morning, the checks passed on my laptop and in the pipeline, "
      "and the output above and below is from the two runs after it, which looks fine to me but the numbers on the "
      "dashboard dropped and a user wrote in about it twice already today, so before I touch anything else: ";
  const std::size_t lengths[] = {20, 60, 115, 160, 240, 320, 400};
  // The last words of `told` that, with `asked`, make about `bytes`.
  auto typed_of = [&](const std::string& asked, std::size_t bytes) {
    if (asked.size() + 20 >= bytes) return asked;
    std::string before = told.substr(told.size() - (bytes - asked.size()));
    before = before.substr(before.find(' ') + 1);
    before[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(before[0])));
    return before + asked;
  };
  std::size_t reranked = 0;
  int k = 0;
  for (const auto& [fact, question] : kFacts) {
    const std::size_t bytes = lengths[static_cast<std::size_t>(k) % std::size(lengths)];
    const std::string typed = typed_of(question, bytes);
    SCOPED_TRACE(std::to_string(typed.size()) + " bytes: " + typed);
    const std::string prompt = tamberlow::model_runtime::testing::sentence_log(2000 + 100 * k, 2 * k + 1) + "\n" + typed +
                               "\n" + tamberlow::model_runtime::testing::sentence_log(20000 - 100 * k, 2 * k + 2);
    ++k;
    ASSERT_TRUE(base::atomic_write(embed_bodies, ""));
    ASSERT_TRUE(base::atomic_write(rerank_bodies, ""));
    EXPECT_NE(block_of(d, project, prompt).find(fact), std::string::npos);
    for (const Json& body : bodies_to(embed_bodies, "/v1/embeddings")) {
      EXPECT_NE(body["input"][0].get<std::string>().find(typed), std::string::npos) << body.dump();
    }
    for (const Json& body : bodies_to(rerank_bodies, "/v1/rerank")) {
      ++reranked;
      const std::string query = body["query"].get<std::string>();
      EXPECT_NE(query.find(typed), std::string::npos) << query;
      EXPECT_LE(tokens(query), (512 - 4) / 2);
    }
  }
  EXPECT_GT(reranked, std::size(kFacts) / 2) << "the pools were reranked";
  EXPECT_LE(embed.refused_for_size(), 1);
  EXPECT_EQ(rerank.refused_for_size(), 0);
}

// The marks of the folder's vectors made from cut texts: id -> tokens kept.
std::map<std::string, long long> cut_marks(const std::string& mem) {
  std::map<std::string, long long> out;
  for (const auto& [id, kept] : embedding_cache::_load_embed_cache(mem)->cuts()) out[id] = kept;
  return out;
}

// Servers that refuse for size in the words of other builds, and show no
// /props: no numbers at all, a batch size of 1, a proxy's 413 page. A
// question with a long pasted log before or after it is still answered by
// its memory, a long memory keeps at least half of what the batch holds,
// nine distinct facts remembered after all of it are each kept (none
// refused as a near duplicate of another), and every memory gets its
// vector.
TEST_F(ModelLimits, ARefusalWithoutATrueLimitCutsOnlyWhatTheServerRefused) {
  StandIn rerank({"-c", "4096"}, {}, "dim=256\n");
  ASSERT_FALSE(rerank.url().empty());
  for (const char* form : {"older", "batch1", "proxy413"}) {
    SCOPED_TRACE(form);
    StandIn server({"-c", "4096", "-ub", "128"}, {{"STANDIN_REFUSAL", form}, {"STANDIN_NO_PROPS", "1"}}, "dim=256\n");
    ASSERT_FALSE(server.url().empty());
    const std::string case_dir = tmp.file(form);
    const std::string project = case_dir + "/proj";
    ASSERT_TRUE(base::make_dirs(project));
    rd::DaemonChild d(rd::real_daemon(
        {{"HOME", case_dir}, {"TAMBERLOW_EMBED_URL", server.url()}, {"TAMBERLOW_RERANK_URL", rerank.url()}}));
    ASSERT_TRUE(d.wait_embedder()) << d.err();

    std::vector<std::string> ids = billing_among_others(d, project);
    const std::string mem = entry_vault::scope_dir(project, "", "project");
    const std::string note = remembered(d, project, design_note());
    ids.push_back(note);
    for (int i = 3; i < 6; ++i) ids.push_back(remembered(d, project, kFiller[i]));
    for (unsigned k = 0; k < 9; ++k) ids.push_back(remembered(d, project, rd::random_fact(k + 1)));
    EXPECT_NE(first_line(d, project, kMailerQuestion).find(kMailer), std::string::npos);
    EXPECT_TRUE(all_have_vectors(mem, ids)) << d.err();
    const std::map<std::string, long long> marks = cut_marks(mem);
    ASSERT_TRUE(marks.contains(note));
    EXPECT_GE(marks.at(note), 62);
    EXPECT_LE(marks.at(note), 126);
    EXPECT_EQ(marks.size(), 1u);
    EXPECT_LE(server.refused_for_size(), 40);
  }
}

// A memory too long for the server's batch is cut to it; once the server
// takes more (started again with a larger batch, under this daemon or the
// next one), its vector is made again from as much of it as it now takes.
TEST_F(ModelLimits, AVectorOfACutTextIsMadeAgainOnceTheServerTakesMore) {
  StandIn server({"-c", "4096", "-ub", "128"}, {}, "dim=256\n");
  ASSERT_FALSE(server.url().empty());
  const std::string project = tmp.file("proj");
  const std::string home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(project));
  ASSERT_TRUE(base::make_dirs(home));
  const std::string mem = entry_vault::scope_dir(project, "", "project");
  const std::map<std::string, std::string> env{
      {"HOME", home}, {"TAMBERLOW_EMBED_URL", server.url()}, {"TAMBERLOW_RERANK_URL", server.url()}};
  std::string note;
  std::vector<std::string> ids;
  {
    rd::DaemonChild d(rd::real_daemon(env));
    ASSERT_TRUE(d.wait_embedder()) << d.err();
    ids.push_back(remembered(d, project, kMailer));
    note = remembered(d, project, design_note());
    ids.push_back(note);
    ids.push_back(remembered(d, project, kBilling));
    EXPECT_NE(first_line(d, project, kMailerQuestion).find(kMailer), std::string::npos);
    ASSERT_TRUE(all_have_vectors(mem, ids)) << d.err();
    EXPECT_EQ(cut_marks(mem), (std::map<std::string, long long>{{note, 126}}));
  }
  const std::string long_prompt = std::string(kBillingQuestion) + "\n" + pasted_log(5600);
  // Started again with a batch of 512, and a new daemon: the marks were
  // kept, and the first long prompt shows the new batch.
  ASSERT_TRUE(server.start_again({"-c", "4096", "-ub", "512"}, {}, "dim=256\n"));
  rd::DaemonChild d(rd::real_daemon(env));
  ASSERT_TRUE(d.wait_embedder()) << d.err();
  EXPECT_NE(first_line(d, project, long_prompt).find(kBilling), std::string::npos);
  EXPECT_TRUE(tamberlow::testing::wait_until([&] { return cut_marks(mem)[note] == 510; }, 60.0))
      << cut_marks(mem)[note] << d.err();
  // Started again under this daemon, loading its model a while, with a
  // batch of 2048: what the daemon learnt of the one before is forgotten.
  const std::string loading = tmp.write("loading", "");
  ASSERT_TRUE(server.start_again({"-c", "4096", "-ub", "2048"}, {{"STANDIN_LOAD_FILE", loading}}, "dim=256\n"));
  const auto met_the_load = [&] {
    for (const Json& r : server.requests()) {
      if (r.value("path", "") == "/v1/embeddings" && r.value("refused", "") == "loading") return true;
    }
    return false;
  };
  // The daemon meets the load on a call or on a health check.
  ASSERT_TRUE(tamberlow::testing::wait_until(
      [&] {
        d.call({{"op", "retrieve"}, {"root", project}, {"query", long_prompt}});
        return met_the_load() || !d.call({{"op", "ping"}}).value("embedder", true);
      },
      60.0));
  ASSERT_TRUE(base::remove_file(loading));
  ASSERT_TRUE(d.wait_embedder()) << d.err();
  // Made again from as much of it as a batch of 2048 holds, or whole.
  EXPECT_TRUE(tamberlow::testing::wait_until(
      [&] {
        block_of(d, project, long_prompt);
        const std::map<std::string, long long> marks = cut_marks(mem);
        return !marks.contains(note) || marks.at(note) == 2046;
      },
      120.0))
      << cut_marks(mem)[note] << d.err();
  EXPECT_TRUE(ids_with_vectors(mem).contains(note));
}

// A server its user starts again at the same URL with other sizes, in a
// quiet moment (its sizes change between two requests, with or without a
// /props that names them) or while a call finds it stopped, is taken by
// the daemon as it now is. Started with a smaller batch than the old
// server took whole: a long memory remembered after it gets its vector,
// cut to the new batch after one refusal at most, and a long prompt is
// answered by its memory. Started with a larger one: the memories cut to
// the old batch are made again from as much of them as it takes (those an
// old build's words, "current batch size: 1", had cut too), and a long
// memory remembered after it goes whole.
TEST_F(ModelLimits, AServerStartedAgainWithOtherSizesIsTakenAsItNowIs) {
  const std::vector<std::string> big = {"-c", "8192", "-b", "2048", "-ub", "2048"};
  const std::vector<std::string> small = {"-c", "8192", "-b", "2048", "-ub", "512"};
  const std::vector<std::string> larger = {"-c", "8192", "-b", "8192", "-ub", "8192"};
  const std::map<std::string, std::string> no_props{{"STANDIN_NO_PROPS", "1"}};
  struct Case {
    const char* name;
    std::vector<std::string> before, after;
    std::map<std::string, std::string> env;
    bool call_between;
  } cases[] = {
      {"smaller, quietly, /props names it", big, small, {}, false},
      {"smaller, quietly, no /props", big, small, no_props, false},
      {"smaller, a call finds it stopped", big, small, {}, true},
      {"larger, quietly, /props names it", small, larger, {}, false},
      {"larger, a call finds it stopped", small, larger, {}, true},
      {"larger, after words that name a batch of 1, no /props",
       {"-c", "4096", "-ub", "128"},
       larger,
       {{"STANDIN_REFUSAL", "batch1"}, {"STANDIN_NO_PROPS", "1"}},
       true},
  };
  // Long memories that say nothing of the prompts' questions, nor of each
  // other's.
  std::string trace = "Release history of the admin console.";
  for (int i = 0; trace.size() < 12000; ++i) {
    trace += fmt::format(" Release 4.{} moved widget panel {} to the sidebar and renamed its theme colour to shade {}.",
                         i, 7 * i % 31, 3 * i % 17);
  }
  ASSERT_GT(tokens(trace), 2048);
  ASSERT_GT(tokens(design_note()), 512);
  ASSERT_LT(tokens(design_note()), 2046);
  const std::string long_prompt = std::string(kBillingQuestion) + "\n" + pasted_log(5600);
  // A reranker of its own: the pairs it counts tell nothing of the embed
  // server.
  StandIn reranker({"-c", "8192"}, {}, "dim=256\n");
  ASSERT_FALSE(reranker.url().empty());
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string case_dir = tmp.file("case" + std::to_string(k++));
    const std::string project = case_dir + "/proj";
    ASSERT_TRUE(base::make_dirs(project));
    const std::string sizes_file = case_dir + "/sizes";
    std::map<std::string, std::string> server_env = c.env;
    server_env["STANDIN_SIZES_FILE"] = sizes_file;
    StandIn server(c.before, server_env, "dim=256\n");
    ASSERT_FALSE(server.url().empty());
    rd::DaemonChild d(rd::real_daemon(
        {{"HOME", case_dir}, {"TAMBERLOW_EMBED_URL", server.url()}, {"TAMBERLOW_RERANK_URL", reranker.url()}}));
    ASSERT_TRUE(d.wait_embedder()) << d.err();
    rd::call_until(d, {{"op", "ping"}}, [](const Json& r) { return r["status"].value("reranker", false); });
    const std::string mem = entry_vault::scope_dir(project, "", "project");
    std::vector<std::string> ids = billing_among_others(d, project);
    const std::string cut_trace = remembered(d, project, trace);
    const std::string note = remembered(d, project, design_note());
    ids.push_back(cut_trace);
    ids.push_back(note);
    EXPECT_NE(first_line(d, project, kMailerQuestion).find(kMailer), std::string::npos);
    ASSERT_TRUE(all_have_vectors(mem, ids)) << d.err();
    const long long old_batch = std::stoll(c.before.back());
    const long long new_batch = std::stoll(c.after.back());
    const long long kept = cut_marks(mem)[cut_trace];
    EXPECT_LE(kept, old_batch - 2);
    EXPECT_GE(kept, c.env.contains("STANDIN_REFUSAL") ? old_batch / 2 - 2 : old_batch - 2);

    if (c.call_between) {
      ASSERT_TRUE(server.stop());
      retrieve(d, project, long_prompt);
      ASSERT_TRUE(server.start_again(c.after, server_env, "dim=256\n"));
    } else {
      std::string words;
      for (const std::string& w : c.after) words += w + " ";
      ASSERT_TRUE(base::atomic_write(sizes_file, words));
    }
    const int refused_before = server.refused_for_size();
    const std::string second = remembered(d, project, "Second " + design_note());
    ids.push_back(second);
    EXPECT_NE(first_line(d, project, kMailerQuestion).find(kMailer), std::string::npos);
    EXPECT_TRUE(all_have_vectors(mem, ids)) << d.err();
    if (new_batch < old_batch) {
      EXPECT_EQ(cut_marks(mem)[second], new_batch - 2);
      EXPECT_NE(first_line(d, project, long_prompt).find(kBilling), std::string::npos);
      EXPECT_LE(server.refused_for_size() - refused_before, 1);
      continue;
    }
    // Prompts made after it show the new server; the memories cut to the
    // old batch are made again from more of them.
    EXPECT_TRUE(tamberlow::testing::wait_until(
        [&] {
          EXPECT_NE(block_of(d, project, long_prompt).find(kBilling), std::string::npos);
          const std::map<std::string, long long> marks = cut_marks(mem);
          return !marks.contains(note) && !marks.contains(second) && !marks.contains(cut_trace);
        },
        120.0))
        << base::dump_spaced(Json(cut_marks(mem))) << d.err();
    EXPECT_EQ(server.refused_for_size(), refused_before);
    EXPECT_EQ(ids_with_vectors(mem).size(), ids.size());
  }
}

// An extractor named by URL whose context cannot hold the extraction
// prompt, started again at the same URL with the context the hint asks
// for: in a quiet moment, the daemon says within seconds that it extracts
// again (its look at the server's /props shows the new context); either
// way, the next turn sent is extracted.
TEST_F(ModelLimits, AnExtractorStartedAgainLargerExtractsAgain) {
  StandIn embed({"-c", "4096"}, {}, "dim=256\n");
  ASSERT_FALSE(embed.url().empty());
  const Json script = Json::array(
      {{{"match", "KOALA-7"}, {"reply", R"([{"text": "The billing worker ships with make ship-billing."}])"}},
       {{"match", "TRANSCRIPT:"}, {"reply", "[]"}}});
  const std::string script_file = tmp.write("script.json", script.dump());
  for (const bool call_between : {false, true}) {
    SCOPED_TRACE(call_between ? "a call finds it stopped" : "quietly");
    const std::string case_dir = tmp.file(call_between ? "stopped" : "quiet");
    const std::string project = case_dir + "/proj";
    ASSERT_TRUE(base::make_dirs(project));
    const std::map<std::string, std::string> llm_env{{"STANDIN_SCRIPT", script_file},
                                                     {"STANDIN_SIZES_FILE", case_dir + "/sizes"}};
    StandIn llm({"-c", "1024"}, llm_env);
    ASSERT_FALSE(llm.url().empty());
    rd::DaemonChild d(rd::real_daemon({{"HOME", case_dir},
                                       {"TAMBERLOW_EMBED_URL", embed.url()},
                                       {"TAMBERLOW_RERANK_URL", embed.url()},
                                       {"TAMBERLOW_LLM_URL", llm.url()}}));
    ASSERT_TRUE(d.wait_embedder()) << d.err();
    const auto turn = [&](int i) {
      return d.call({{"op", "extract"},
                     {"ws", ""},
                     {"root", project},
                     {"transcript", "[user] KOALA-7: how does the billing worker ship? (" + std::to_string(i) + ")"}},
                    120.0);
    };
    EXPECT_EQ(turn(0)["error"], "extractor-too-small");
    EXPECT_EQ(d.call({{"op", "ping"}})["status"]["extracts"], false);

    if (call_between) {
      ASSERT_TRUE(llm.stop());
      turn(1);  // extracts nothing: no server answers
      ASSERT_TRUE(llm.start_again({"-c", "5120"}, llm_env));
    } else {
      ASSERT_TRUE(base::atomic_write(case_dir + "/sizes", "-c 5120"));
      EXPECT_TRUE(tamberlow::testing::wait_until(
          [&] { return d.call({{"op", "ping"}})["status"]["extracts"] == true; }, 60.0))
          << d.call({{"op", "ping"}}).dump();
    }
    const Json extracted = turn(2);
    EXPECT_EQ(extracted["ok"], true) << extracted.dump() << d.err();
    EXPECT_EQ(extracted["stats"]["added"], 1) << extracted.dump();
  }
}

// A refusal that was not about size teaches the daemon no limit: a proxy
// in front of the embed server refuses one request with a 413, a short
// memory's, before any long text was counted. Every memory gets its
// vector, none cut below the server's batch (the design note alone is cut,
// to the batch), every prompt sent cut keeps as much as the batch holds,
// and long prompts are answered by their memories.
TEST_F(ModelLimits, AProxysRefusalOfOneRequestTeachesNoLimit) {
  const std::string bodies = tmp.file("bodies.jsonl");
  StandIn embed({"-c", "4096", "-ub", "1024"}, {{"STANDIN_413_AT", "1"}, {"STANDIN_REQUEST_BODIES", bodies}},
                "dim=256\n");
  StandIn rerank({"-c", "4096"}, {}, "dim=256\n");
  ASSERT_FALSE(embed.url().empty());
  ASSERT_FALSE(rerank.url().empty());
  const std::string project = tmp.file("proj");
  ASSERT_TRUE(base::make_dirs(project));
  rd::DaemonChild d(rd::real_daemon(
      {{"HOME", tmp.path()}, {"TAMBERLOW_EMBED_URL", embed.url()}, {"TAMBERLOW_RERANK_URL", rerank.url()}}));
  ASSERT_TRUE(d.wait_embedder()) << d.err();
  rd::call_until(d, {{"op", "ping"}}, [](const Json& r) { return r["status"].value("reranker", false); });

  // A note of 44 tokens first.
  const std::string short_note = "The release checklist lives in docs/release.md and is read aloud before every tag.";
  std::vector<std::string> ids{remembered(d, project, short_note)};
  const std::vector<std::string> before = billing_among_others(d, project);
  ids.insert(ids.end(), before.begin(), before.end());
  const std::string note = remembered(d, project, design_note());
  ids.push_back(note);
  for (unsigned f = 0; f < 6; ++f) ids.push_back(remembered(d, project, rd::random_fact(f + 1)));
  EXPECT_NE(first_line(d, project, kMailerQuestion).find(kMailer), std::string::npos);
  const std::string mem = entry_vault::scope_dir(project, "", "project");
  EXPECT_TRUE(all_have_vectors(mem, ids)) << d.err();
  EXPECT_EQ(cut_marks(mem), (std::map<std::string, long long>{{note, 1022}}));

  // The refused request was the short note's, which went again whole.
  const std::vector<Json> sent = bodies_to(bodies, "/v1/embeddings");
  ASSERT_GT(sent.size(), 1u);
  EXPECT_EQ(sent[0]["input"], Json::array({short_note}));
  EXPECT_EQ(sent[1]["input"], Json::array({short_note}));
  std::vector<Json> answers = embed.requests();
  std::erase_if(answers, [](const Json& r) { return r.value("path", "") != "/v1/embeddings"; });
  ASSERT_GT(answers.size(), 1u);
  EXPECT_EQ(answers[0].value("refused", ""), "proxy");
  EXPECT_EQ(answers[1].value("status", 0), 200);
  for (const Json& body : sent) {
    for (const Json& input : body["input"]) {
      const std::string text = input.get<std::string>();
      if (text.find("\n[...]\n") != std::string::npos) {
        EXPECT_GE(tokens(text) + 2, 1000) << text.substr(0, 80);
      }
    }
  }
}

// A broken model's vectors, each fault on one memory, all at once and with
// every reply listed in reverse order: a vector of nulls, one left out, one
// a component short, a memory refused (not for size) with a long one right
// after it in the same call. Every other memory gets its own vector (the
// stand-in's vector of its text), the broken ones none, however often they
// are asked again, and questions are answered by their memories.
TEST_F(ModelLimits, EachVectorIsItsOwnTextsAndABrokenOneCostsNoOther) {
  StandIn server({"-c", "4096", "-ub", "128"},
                 {{"STANDIN_NULL_VECTOR", "QUASAR"},
                  {"STANDIN_DROP_VECTOR", "PULSAR"},
                  {"STANDIN_SHORT_VECTOR", "NEBULA"},
                  {"STANDIN_REJECT", "COMET"},
                  {"STANDIN_SHUFFLE", "1"}},
                 "dim=256\n");
  ASSERT_FALSE(server.url().empty());
  const std::string project = tmp.file("proj");
  const std::string home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(project));
  ASSERT_TRUE(base::make_dirs(home));
  const std::string mem = entry_vault::scope_dir(project, "", "project");
  // Written to the store, as an older build or a sync leaves them: the
  // first retrieval embeds them all, in calls of many texts.
  ASSERT_TRUE(base::make_dirs(mem));
  std::map<std::string, std::string> text_of;
  std::vector<std::string> broken;
  auto add = [&](const std::string& text) {
    const Json e = entry_vault::new_entry(text, "semantic");
    EXPECT_TRUE(entry_vault::append_entry(entry_vault::jsonl_path(mem), e));
    text_of[e["id"].get<std::string>()] = text;
    return e["id"].get<std::string>();
  };
  for (int i = 0; i < 3; ++i) add(kFiller[i]);
  add(kMailer);
  broken.push_back(add("The QUASAR dashboard shows the nightly export counts."));
  broken.push_back(add("The PULSAR job rotates the signing keys every month."));
  add(kBilling);
  broken.push_back(add("The NEBULA cluster hosts the staging search index."));
  broken.push_back(add("The COMET queue carries the webhook retries."));
  const std::string note = add(design_note());
  for (int i = 3; i < 6; ++i) add(kFiller[i]);

  rd::DaemonChild d(rd::real_daemon(
      {{"HOME", home}, {"TAMBERLOW_EMBED_URL", server.url()}, {"TAMBERLOW_RERANK_URL", server.url()}}));
  ASSERT_TRUE(d.wait_embedder()) << d.err();
  std::vector<std::string> whole;
  for (const auto& [id, text] : text_of) {
    if (std::find(broken.begin(), broken.end(), id) == broken.end()) whole.push_back(id);
  }
  for (int round = 0; round < 3; ++round) {
    EXPECT_NE(first_line(d, project, kMailerQuestion).find(kMailer), std::string::npos) << round;
    EXPECT_NE(first_line(d, project, kBillingQuestion).find(kBilling), std::string::npos) << round;
  }
  ASSERT_TRUE(all_have_vectors(mem, whole)) << d.err();
  const std::set<std::string> have = ids_with_vectors(mem);
  for (const std::string& id : broken) EXPECT_FALSE(have.contains(id)) << text_of[id];
  const std::shared_ptr<const embedding_cache::EmbeddingMap> map = embedding_cache::_load_embed_cache(mem);
  for (const std::string& id : whole) {
    if (id == note) continue;  // cut to the batch: not the vector of its whole text
    const std::optional<embedding_cache::Vector> v = map->find(id);
    ASSERT_TRUE(v) << text_of[id];
    const std::vector<double> want = standin::embed_text(text_of[id], 256);
    ASSERT_EQ(v->size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ((*v)[k], static_cast<float>(want[k])) << text_of[id];
  }
  EXPECT_EQ(cut_marks(mem), (std::map<std::string, long long>{{note, 126}}));
}

// After a move to another embedding model, one that serves one request at
// a time and takes a millisecond a token, a project's vectors are all made
// again, a long memory's too, in calls of about a second each, while the
// prompts of other projects are answered by meaning, and the project's
// other prompts get blocks meanwhile instead of waiting.
TEST_F(ModelLimits, AModelChangeOverASlowOneSlotServerEndsWhileOtherProjectsAreServed) {
  StandIn first({"-c", "4096"}, {}, "dim=256\n");
  StandIn slow({"-c", "2048", "-np", "1"}, {{"STANDIN_MS_PER_TOKEN", "1"}}, "dim=256\n");
  ASSERT_FALSE(first.url().empty());
  ASSERT_FALSE(slow.url().empty());

  // Project A: two hundred memories and a long one, their vectors made for
  // the first model.
  const std::string a = tmp.file("a");
  const std::string a_mem = entry_vault::scope_dir(a, "", "project");
  ASSERT_TRUE(base::make_dirs(a));
  ASSERT_TRUE(base::make_dirs(a_mem));
  std::vector<std::string> a_ids;
  auto add = [&](const std::string& mem, const std::string& text, std::vector<std::string>* ids) {
    const Json e = entry_vault::new_entry(text, "semantic");
    EXPECT_TRUE(entry_vault::append_entry(entry_vault::jsonl_path(mem), e));
    if (ids != nullptr) ids->push_back(e["id"].get<std::string>());
  };
  for (int i = 0; i < 200; ++i) {
    add(a_mem, "Service " + std::to_string(i) + " writes its audit trail to the shared bucket under prefix audit/" +
                   std::to_string(i) + " every hour.",
        &a_ids);
  }
  add(a_mem, design_note(), &a_ids);
  add(a_mem, kBilling, &a_ids);
  const std::string home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(home));
  {
    rd::DaemonChild d(rd::real_daemon(
        {{"HOME", home}, {"TAMBERLOW_EMBED_URL", first.url()}, {"TAMBERLOW_RERANK_URL", first.url()}}));
    ASSERT_TRUE(d.wait_embedder()) << d.err();
    EXPECT_NE(block_of(d, a, kBillingQuestion).find(kBilling), std::string::npos);
    ASSERT_TRUE(all_have_vectors(a_mem, a_ids)) << d.err();
  }

  // Projects B and C, small, and a daemon on the slow model.
  std::vector<std::string> other_roots;
  for (const char* name : {"b", "c"}) {
    const std::string root = tmp.file(name);
    const std::string mem = entry_vault::scope_dir(root, "", "project");
    ASSERT_TRUE(base::make_dirs(root));
    ASSERT_TRUE(base::make_dirs(mem));
    add(mem, kMailer, nullptr);
    for (int i = 0; i < 3; ++i) add(mem, kFiller[i], nullptr);
    other_roots.push_back(root);
  }
  rd::DaemonChild d(
      rd::real_daemon({{"HOME", home}, {"TAMBERLOW_EMBED_URL", slow.url()}, {"TAMBERLOW_RERANK_URL", first.url()}}));
  ASSERT_TRUE(d.wait_embedder()) << d.err();
  for (const std::string& root : other_roots) {
    EXPECT_NE(first_line(d, root, kMailerQuestion).find(kMailer), std::string::npos);
  }

  // A's first prompt on the new model makes its vectors (on a thread of
  // the test's: it takes seconds). Meanwhile A's later prompts get blocks
  // ranked with the vectors there are, and the others are answered by
  // meaning.
  // The cache holds the new model's vectors once its meta names it.
  auto new_model = [&] {
    return base::read_file(a_mem + "/embeddings.meta.json").value_or("").find(slow.url()) != std::string::npos;
  };
  auto a_done = [&] {
    if (!new_model()) return false;
    const std::set<std::string> have = ids_with_vectors(a_mem);
    for (const std::string& id : a_ids) {
      if (!have.contains(id)) return false;
    }
    return true;
  };
  std::string a_first;
  std::thread making([&] { a_first = block_of(d, a, kBillingQuestion); });
  ASSERT_TRUE(tamberlow::testing::wait_until(new_model, 120.0)) << d.err();
  int served_during = 0;
  const auto start = std::chrono::steady_clock::now();
  while (!a_done() && rd::since(start) < 300.0) {
    for (const std::string& root : other_roots) {
      const bool before = !a_done();
      EXPECT_NE(first_line(d, root, kMailerQuestion).find(kMailer), std::string::npos);
      if (before && !a_done()) ++served_during;
    }
    EXPECT_FALSE(first_line(d, a, kBillingQuestion).empty());
  }
  making.join();
  ASSERT_TRUE(a_done()) << d.err();
  EXPECT_GT(served_during, 0);
  // A's blocks meanwhile made the memories they showed used ones, so the
  // answer is looked for in the block, not on its first line.
  EXPECT_NE(a_first.find(kBilling), std::string::npos) << a_first;
  EXPECT_NE(block_of(d, a, kBillingQuestion).find(kBilling), std::string::npos);

  // Every call of bulk work held the slot about a second at most, and the
  // long memory was refused for size once at most.
  for (const Json& r : slow.requests()) {
    if (r.value("path", "") != "/v1/embeddings" || r.value("inputs", 0) < 2) continue;
    EXPECT_LE(r.value("tokens", 0), 1500) << r.dump();
  }
  EXPECT_LE(slow.refused_for_size(), 1);
}

// A prompt the embed server keeps waiting past the hook's deadline: the
// hook prints nothing, and its log names the server the daemon waits on
// instead of calling the daemon busy or stuck; once the server answers,
// prompts get their blocks again.
TEST_F(ModelLimits, APromptHeldByTheModelServerNamesIt) {
  const std::string hold = tmp.file("hold");
  StandIn server({"-c", "4096"}, {{"STANDIN_HOLD_FILE", hold}});
  ASSERT_FALSE(server.url().empty());
  const std::string project = tmp.file("proj");
  const std::string home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(project));
  ASSERT_TRUE(base::make_dirs(home));
  rd::DaemonChild d(
      rd::real_daemon({{"HOME", home}, {"TAMBERLOW_EMBED_URL", server.url()}, {"TAMBERLOW_RERANK_URL", server.url()}}));
  ASSERT_TRUE(d.wait_embedder()) << d.err();
  remembered(d, project, kMailer);
  EXPECT_NE(first_line(d, project, kMailerQuestion).find(kMailer), std::string::npos);

  base::SpawnOptions hook;
  hook.env = rd::prompt_hook_env(d, project, home);
  hook.env->erase(prompt_hook::EXCHANGE_DEADLINE_VAR);  // the product's deadline is the subject
  const std::string payload = base::dump_spaced(Json{{"prompt", kMailerQuestion}, {"cwd", project}});
  ASSERT_TRUE(base::atomic_write(hold, "held\n"));
  const base::RunResult held = base::run_capture({PROMPT_HOOK_BIN}, std::chrono::minutes(2), hook, payload);
  EXPECT_EQ(held.exit_code, 0) << held.err;
  EXPECT_EQ(held.out, "");
  const std::string logged = base::read_file(d.data_root() + "/hooks.log").value_or("<no log>");
  EXPECT_NE(logged.find("it waits on its embed model server at " + server.url() + " (a prompt's call"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("busy or stuck"), std::string::npos) << logged;

  ASSERT_TRUE(base::remove_file(hold));
  EXPECT_NE(first_line(d, project, kMailerQuestion).find(kMailer), std::string::npos);
  const base::RunResult after = base::run_capture({PROMPT_HOOK_BIN}, std::chrono::minutes(2), hook, payload);
  EXPECT_NE(after.out.find(kMailer), std::string::npos) << after.out << d.err();
}

// The first retrieval of a store without vectors sends them in calls that
// grow as the server shows its speed, within that one retrieval: a small
// first call, later ones far larger, far fewer calls than memories. Short
// memories reach as many texts as a call may hold; long ones, each larger
// than a first call's share so that it goes alone, grow all the same.
TEST_F(ModelLimits, BulkCallsGrowWithinOneRetrieval) {
  struct Store {
    std::string name;
    std::vector<std::string> texts;
    bool fills_a_call;  // as many texts as a call may hold, at the most
  };
  std::vector<std::string> longs = jobs(300);
  for (std::string& text : longs) {
    if (text == kBilling) continue;
    for (int k = 0; text.size() < 1500; ++k) text += fmt::format(" Step {} of its rows goes to audit.", k);
  }
  for (const Store& store : {Store{"short", jobs(1000), true}, Store{"long", longs, false}}) {
    SCOPED_TRACE(store.name);
    StandIn server({"-c", "4096"}, {}, "dim=64\n");
    ASSERT_FALSE(server.url().empty());
    const std::string project = tmp.file("proj-" + store.name);
    const std::vector<std::string> ids = stored(project, store.texts);
    rd::DaemonChild d(rd::real_daemon({{"HOME", tmp.path()}, {"TAMBERLOW_EMBED_URL", server.url()}}));
    ASSERT_TRUE(d.wait_embedder()) << d.err();
    EXPECT_NE(first_line(d, project, kBillingQuestion).find(kBilling), std::string::npos);
    ASSERT_TRUE(all_have_vectors(entry_vault::scope_dir(project, "", "project"), ids)) << d.err();
    std::vector<int> inputs;
    for (const Json& r : server.requests()) {
      if (r.value("path", "") == "/v1/embeddings" && r.value("status", 0) == 200) inputs.push_back(r.value("inputs", 0));
    }
    ASSERT_GT(inputs.size(), 2u);
    EXPECT_LT(inputs.front(), 64);
    const int most = *std::max_element(inputs.begin(), inputs.end());
    if (store.fills_a_call) {
      EXPECT_EQ(most, static_cast<int>(EMB_CHUNK));
    } else {
      EXPECT_GE(most, 16);
    }
    const std::size_t per_call = store.fills_a_call ? EMB_CHUNK : 16;
    EXPECT_LE(inputs.size(), ids.size() / per_call + 8) << base::dump_spaced(Json(inputs));
  }
}

// After a move to another embed server, the first prompt of a project gets
// its block while the server has not made one vector of the new model yet
// (it holds every call of bulk work): the request that finds the vectors
// missing answers with those there are, and the making goes on beside it,
// shown in the status. Once the server serves, every vector is made with
// no other request, and prompts are answered by meaning.
TEST_F(ModelLimits, TheFirstPromptAfterAMoveIsAnsweredWhileItsVectorsAreMadeBeside) {
  const std::string hold = tmp.file("hold-bulk");
  StandIn first({"-c", "4096"}, {}, "dim=64\n");
  StandIn moved({"-c", "4096", "-np", "2"}, {{"STANDIN_HOLD_BULK_FILE", hold}}, "dim=32\n");
  ASSERT_FALSE(first.url().empty());
  ASSERT_FALSE(moved.url().empty());
  const std::string project = tmp.file("proj");
  const std::string mem = entry_vault::scope_dir(project, "", "project");
  const std::string home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(home));
  const std::vector<std::string> ids = stored(project, jobs(40));
  {
    rd::DaemonChild d(
        rd::real_daemon({{"HOME", home}, {"TAMBERLOW_EMBED_URL", first.url()}, {"TAMBERLOW_RERANK_URL", first.url()}}));
    ASSERT_TRUE(d.wait_embedder()) << d.err();
    EXPECT_NE(first_line(d, project, kBillingQuestion).find(kBilling), std::string::npos);
    ASSERT_TRUE(all_have_vectors(mem, ids)) << d.err();
  }

  ASSERT_TRUE(base::atomic_write(hold, "held\n"));
  rd::DaemonOptions opts =
      rd::real_daemon({{"HOME", home}, {"TAMBERLOW_EMBED_URL", moved.url()}, {"TAMBERLOW_RERANK_URL", first.url()}});
  opts.product_vector_wait = true;
  rd::DaemonChild d(opts);
  ASSERT_TRUE(d.wait_embedder()) << d.err();
  // The prompt hook, given all the time it may take: the daemon answers
  // although the bulk work it began stays held.
  base::SpawnOptions hook;
  hook.env = rd::prompt_hook_env(d, project, home);
  const std::string payload = base::dump_spaced(Json{{"prompt", kBillingQuestion}, {"cwd", project}});
  const base::RunResult prompted = base::run_capture({PROMPT_HOOK_BIN}, std::chrono::minutes(2), hook, payload);
  EXPECT_EQ(prompted.exit_code, 0) << prompted.err;
  EXPECT_NE(prompted.out, "") << base::read_file(d.data_root() + "/hooks.log").value_or("") << d.err();
  const Json made = d.call({{"op", "ping"}})["status"].value("vectors_under_way", Json::array());
  ASSERT_EQ(made.size(), 1u) << made.dump();
  EXPECT_EQ(made[0].value("url", ""), moved.url());
  EXPECT_EQ(made[0].value("made", -1), 0);
  EXPECT_EQ(made[0].value("total", 0), static_cast<int>(ids.size()));
  // The project's other prompts too.
  EXPECT_TRUE(retrieve(d, project, kBillingQuestion).contains("block"));
  EXPECT_EQ(base::read_file(mem + "/embeddings.meta.json").value_or("").find(moved.url()), std::string::npos);

  // A search, a tool's request, waits for the making within its own
  // minute (whether it asks before the server serves or after), and
  // ranks every memory by meaning.
  Json found;
  std::thread search([&] { found = d.call({{"op", "search"}, {"root", project}, {"query", kBillingQuestion}}); });
  ASSERT_TRUE(base::remove_file(hold));
  search.join();
  ASSERT_FALSE(found.value("entries", Json::array()).empty()) << found.dump();
  EXPECT_EQ(found["entries"][0].value("text", ""), kBilling);
  EXPECT_FALSE(found.contains("partial_ranking")) << found.dump();
  EXPECT_TRUE(tamberlow::testing::wait_until(
      [&] { return base::read_file(mem + "/embeddings.meta.json").value_or("").find(moved.url()) != std::string::npos; },
      120.0));
  EXPECT_TRUE(all_have_vectors(mem, ids)) << d.err();
  EXPECT_TRUE(tamberlow::testing::wait_until(
      [&] { return !d.call({{"op", "ping"}})["status"].contains("vectors_under_way"); }, 120.0));
  EXPECT_NE(first_line(d, project, kBillingQuestion).find(kBilling), std::string::npos);
}

// Bulk work takes as many of the server's slots at once as no prompt needs:
// all but one, at least one; the one left serves another project's prompt
// meanwhile. Every call of bulk work is held until the test lets them go.
TEST_F(ModelLimits, BulkWorkTakesTheSlotsNoPromptUses) {
  struct Case {
    int slots;
    long bulk_at_once;
  } cases[] = {{1, 1}, {2, 1}, {4, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE("slots " + std::to_string(c.slots));
    const std::string dir = tmp.file("slots" + std::to_string(c.slots));
    const std::string hold = dir + "/hold-bulk";
    ASSERT_TRUE(base::make_dirs(dir));
    StandIn server({"-c", std::to_string(2048 * c.slots), "-np", std::to_string(c.slots)},
                   {{"STANDIN_HOLD_BULK_FILE", hold}}, "dim=32\n");
    StandIn reranker({"-c", "4096"}, {}, "dim=32\n");
    ASSERT_FALSE(server.url().empty());
    ASSERT_FALSE(reranker.url().empty());
    const std::string a = dir + "/a";
    const std::string b = dir + "/b";
    const std::vector<std::string> ids = stored(a, jobs(200));
    rd::DaemonOptions opts = rd::real_daemon(
        {{"HOME", dir}, {"TAMBERLOW_EMBED_URL", server.url()}, {"TAMBERLOW_RERANK_URL", reranker.url()}});
    opts.product_vector_wait = true;
    rd::DaemonChild d(opts);
    ASSERT_TRUE(d.wait_embedder()) << d.err();
    ASSERT_TRUE(base::make_dirs(b));
    remembered(d, b, kMailer);

    ASSERT_TRUE(base::atomic_write(hold, "held\n"));
    EXPECT_TRUE(retrieve(d, a, kBillingQuestion).contains("block"));
    EXPECT_TRUE(tamberlow::testing::wait_until(
        [&] { return server.metric("llamacpp:requests_processing") == c.bulk_at_once; }, 60.0));
    if (c.slots > 1) {
      EXPECT_NE(first_line(d, b, kMailerQuestion).find(kMailer), std::string::npos);
      EXPECT_EQ(server.metric("llamacpp:requests_processing"), c.bulk_at_once);
      EXPECT_EQ(server.metric("llamacpp:requests_deferred"), 0);
    }
    ASSERT_TRUE(base::remove_file(hold));
    EXPECT_TRUE(all_have_vectors(entry_vault::scope_dir(a, "", "project"), ids)) << d.err();
  }
}

// A tool's requests over a store whose vectors are being made.
class ToolWaits : public ::testing::Test {
 protected:
  // A project at `name` whose memory folder holds `log` as its entries
  // log, written as an older build or an import leaves it, without
  // vectors.
  std::string project_with(const std::string& name, const std::string& log) {
    const std::string root = tmp.file(name);
    const std::string mem = entry_vault::scope_dir(root, "", "project");
    EXPECT_TRUE(base::make_dirs(root));
    EXPECT_TRUE(base::make_dirs(mem));
    EXPECT_TRUE(base::atomic_write(entry_vault::jsonl_path(mem), log));
    return root;
  }

  // The environment of a daemon reaching `embed` and `rerank` by URL, with
  // the stand-in as its reader, which answers kZebraAnswer when its prompt
  // holds the zebra memory.
  std::map<std::string, std::string> env(const StandIn& embed, const StandIn& rerank) {
    return {{"HOME", tmp.file("home")},
            {"TAMBERLOW_EMBED_URL", embed.url()},
            {"TAMBERLOW_RERANK_URL", rerank.url()},
            {"TAMBERLOW_LLM_BIN", tamberlow::testing::model_server_bin()},
            {"TAMBERLOW_READER_GGUF", tmp.write("reader.gguf", "weights\n")},
            {"STANDIN_SCRIPT",
             tmp.write("reader-script.json",
                       Json::array({{{"match", "make ship-zebra"}, {"reply", kZebraAnswer}}}).dump())}};
  }

  static constexpr const char* kZebra = "The zebra release is shipped with make ship-zebra on Thursdays.";
  static constexpr const char* kZebraQuestion = "how is the zebra release shipped";
  static constexpr const char* kZebraAnswer = "With make ship-zebra, on Thursdays.";
  static constexpr const char* kPartial = " memories had no vector yet";

  tamberlow::testing::TempDir tmp;
};

// The entries log of `n` memories of jobs with the zebra one last, the
// last to get its vector.
std::string jobs_then_zebra(int n, const char* zebra) {
  tamberlow::testing::TempDir dir;
  const std::string jp = dir.file("entries.jsonl");
  {
    base::SyncBatch one_sync;
    for (int i = 0; i < n; ++i) {
      const std::string job = "Job " + std::to_string(i) + " writes its rows to audit/" + std::to_string(i) + ".";
      entry_vault::append_entry(jp, entry_vault::new_entry(job, "semantic"));
    }
    entry_vault::append_entry(jp, entry_vault::new_entry(zebra, "semantic"));
  }
  return base::read_file(jp).value_or("");
}

// The first requests of tools over a store of 20,000 memories without
// vectors (a first start over an old store, a model change, a store
// synced in) wait for the vectors within their own minute and rank every
// memory by meaning: a search, a recall and an ask. None says it is
// partial. (The daemon waits as long as a loaded machine needs here; the
// product's deadline is the next test's subject, and a tool's wait for a
// making a prompt began is
// TheFirstPromptAfterAMoveIsAnsweredWhileItsVectorsAreMadeBeside's.)
TEST_F(ToolWaits, AToolsFirstRequestWaitsForTheVectorsOfItsStore) {
  StandIn embed({"-c", "8192", "-np", "2"}, {}, "dim=64\n");
  StandIn rerank({"--reranking", "-c", "512"});
  ASSERT_FALSE(embed.url().empty());
  ASSERT_FALSE(rerank.url().empty());
  rd::DaemonChild d(rd::real_daemon(env(embed, rerank)));
  ASSERT_TRUE(d.wait_embedder()) << d.err();
  const std::string log = jobs_then_zebra(19999, kZebra);
  const double cap = 180.0;
  auto first_of = [](const Json& reply, const char* key) {
    const std::string text = reply.value(key, "");
    return text.substr(0, text.find('\n'));
  };

  const std::string searched = project_with("search", log);
  const Json found = d.call({{"op", "search"}, {"root", searched}, {"query", kZebraQuestion}}, cap);
  ASSERT_FALSE(found.value("entries", Json::array()).empty()) << found.dump().substr(0, 300);
  EXPECT_EQ(found["entries"][0].value("text", ""), kZebra);
  EXPECT_FALSE(found.contains("partial_ranking")) << found.value("partial_ranking", "");

  const std::string recalled = project_with("recall", log);
  const Json block = d.call({{"op", "retrieve"}, {"root", recalled}, {"query", kZebraQuestion}}, cap);
  EXPECT_NE(first_of(block, "block").find(kZebra), std::string::npos) << block.dump().substr(0, 300);
  EXPECT_EQ(block.value("block", "").find(kPartial), std::string::npos) << block.value("block", "");

  const std::string asked = project_with("ask", log);
  const Json answer = d.call({{"op", "ask"}, {"root", asked}, {"question", kZebraQuestion}}, cap);
  EXPECT_EQ(answer.value("answer", ""), kZebraAnswer) << answer.dump();
  EXPECT_FALSE(answer.contains("partial_ranking")) << answer.value("partial_ranking", "");
}

// A tool's request over a store whose vectors a slow server makes for
// minutes answers by its own deadline, ranked with the vectors there are,
// and says how many memories had none yet and that they are being made: a
// search's list, a recall's and a deep recall's block and an ask's reply,
// asked at once. A prompt's block, made within its second, says nothing.
// One whose making ended short (a server that kept a call of bulk work
// past its deadline) says the server did not make them.
TEST_F(ToolWaits, AToolThatCannotWaitLongerSaysHowManyMemoriesHadNoVector) {
  const std::string hold = tmp.file("hold-bulk");
  StandIn embed({"-c", "8192", "-np", "2"}, {{"STANDIN_MS_PER_TOKEN", "20"}, {"STANDIN_HOLD_BULK_FILE", hold}},
                "dim=64\n");
  StandIn rerank({"--reranking", "-c", "512"});
  ASSERT_FALSE(embed.url().empty());
  ASSERT_FALSE(rerank.url().empty());
  rd::DaemonOptions opts = rd::real_daemon(env(embed, rerank));
  opts.product_vector_wait = true;
  rd::DaemonChild d(opts);
  ASSERT_TRUE(d.wait_embedder()) << d.err();
  const std::string root = project_with("proj", jobs_then_zebra(1999, kZebra));
  const rd::ToolServerCalls tools(TOOL_SERVER_BIN, d, root);
  // How many memories a text says had no vector, 0 when it says nothing.
  auto without = [](const std::string& text) {
    static const std::regex said(R"(([0-9]+) of 2000 memories had no vector yet, so they were ranked without)");
    std::smatch m;
    return std::regex_search(text, m, said) ? std::stoi(m[1]) : 0;
  };

  ASSERT_TRUE(base::atomic_write(hold, "held\n"));
  const std::string short_made = tools("search", {{"query", kZebraQuestion}});
  EXPECT_GT(without(short_made), 0) << short_made;
  EXPECT_NE(short_made.find("the embed server did not make them (the daemon's log says why)"), std::string::npos)
      << short_made;
  ASSERT_TRUE(base::remove_file(hold));

  const std::pair<const char*, Json> calls[] = {{"search", {{"query", kZebraQuestion}}},
                                                {"recall", {{"context", kZebraQuestion}}},
                                                {"deep_recall", {{"query", kZebraQuestion}}},
                                                {"ask", {{"question", kZebraQuestion}}}};
  std::vector<std::string> texts(std::size(calls));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    threads.emplace_back([&, i] { texts[i] = tools(calls[i].first, calls[i].second); });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(calls[i].first);
    const std::string& text = texts[i];
    EXPECT_GT(without(text), 0) << text;
    EXPECT_NE(text.find("their vectors are being made (ping shows "), std::string::npos) << text;
    // The list and the blocks say it after the memories they show.
    if (i < 3) {
      EXPECT_GT(text.find(" memories had no vector yet"), text.rfind("[m:")) << text;
    }
  }
  const Json prompt = d.call(prompt_request(root, kZebraQuestion));
  EXPECT_NE(prompt.value("block", ""), "") << prompt.dump();
  EXPECT_EQ(without(prompt.dump()), 0) << prompt.dump();
}

}  // namespace
}  // namespace tamberlow::recall_daemon
