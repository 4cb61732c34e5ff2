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
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/standins/model_server/features.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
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

// The block `retrieve` gives for `query` in `root`, once it gives one.
std::string block_of(const rd::DaemonChild& d, const std::string& root, const std::string& query) {
  const Json reply = rd::call_until(d, {{"op", "retrieve"}, {"root", root}, {"query", query}},
                                    [](const Json& r) { return !r.value("block", "").empty(); });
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

    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(remembered(d, project, kFiller[i]));
    ids.push_back(remembered(d, project, kMailer));
    ids.push_back(remembered(d, project, kBilling));
    const std::string mem = entry_vault::scope_dir(project, "", "project");
    for (const std::string& prompt : {std::string(kBillingQuestion) + "\n" + pasted_log(5600),
                                      pasted_log(5600) + "\n" + kBillingQuestion}) {
      EXPECT_NE(first_line(d, project, prompt).find(kBilling), std::string::npos) << prompt.substr(0, 60);
    }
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

    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(remembered(d, project, kFiller[i]));
    ids.push_back(remembered(d, project, kMailer));
    ids.push_back(remembered(d, project, kBilling));
    const std::string mem = entry_vault::scope_dir(project, "", "project");
    for (const std::string& prompt : {std::string(kBillingQuestion) + "\n" + pasted_log(5600),
                                      pasted_log(5600) + "\n" + kBillingQuestion}) {
      EXPECT_NE(first_line(d, project, prompt).find(kBilling), std::string::npos) << prompt.substr(0, 60);
    }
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

}  // namespace
}  // namespace tamberlow::recall_daemon
