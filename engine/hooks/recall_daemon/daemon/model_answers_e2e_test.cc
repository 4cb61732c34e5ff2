// What an embed server answers is taken text by text and for what it is,
// through a real daemon child and the stand-in model server over HTTP: one
// memory's bad answer (a tokenizer's 400, a bare NaN, a server error)
// costs only that memory its vector; a server whose every vector is
// unusable is said in the status and leaves prompts ranked by their
// words, and so is one that answers zeros for a while, whose zeros an
// older build cached are made again; another model started behind the
// same URL (of another width, or of the same width named by its /props)
// is a move, every memory embedded again with no error answered and the
// move said; a base URL ending in /v1 names the server, and one whose path
// the server does not serve is said with the status and the URL asked.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/base/vector_direction.h"
#include "engine/hooks/_embedding_cache/embedding_cache.h"
#include "engine/hooks/_model_runtime/standin_process.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon {
namespace {

namespace rd = testing;
namespace ec = embedding_cache;
using base::Json;
using StandIn = model_runtime::testing::StandInProcess;

constexpr const char* kDeployFact = "The billing service is deployed with scripts/ship-billing.sh from the release host.";
constexpr const char* kBroken = "The BROKEN fixture file trips the tokenizer of this model.";
constexpr const char* kShipFact = "The billing service is deployed with scripts/ship-billing.sh from the release host.";
constexpr const char* kShipQuestion = "How do I deploy the billing service?";
constexpr const char* kRetryFact = "The mailer retries a bounced message three times before it gives up.";
constexpr const char* kRetryAgain = "Before it gives up, the mailer retries a bounced message three times.";

// A project whose memory folder holds `texts`, as an older build or an
// import leaves them: without vectors, the first a day older than the
// others. Their ids, in order.
std::vector<std::string> stored_without_vectors(const std::string& root, const std::vector<std::string>& texts) {
  const std::string mem = entry_vault::scope_dir(root, "", "project");
  EXPECT_TRUE(base::make_dirs(mem));
  std::vector<std::string> ids;
  for (const std::string& text : texts) {
    Json e = entry_vault::new_entry(text, "semantic");
    e["created_at"] = ids.empty() ? "2026-01-01T09:00:00Z" : "2026-01-02T09:00:00Z";
    EXPECT_TRUE(entry_vault::append_entry(entry_vault::jsonl_path(mem), e));
    ids.push_back(e["id"].get<std::string>());
  }
  return ids;
}

// Short memories of jobs, none sharing a word with the others, added until
// `texts` holds `count`.
void add_audit_jobs(std::vector<std::string>& texts, std::size_t count) {
  for (int i = 0; texts.size() < count; ++i) {
    texts.push_back("Job " + std::to_string(i) + " writes its rows to audit/" + std::to_string(i) + ".");
  }
}

// The ids that have a vector in the embedding cache of a memory folder.
std::set<std::string> vectored_ids(const std::string& mem) {
  std::set<std::string> out;
  for (const std::string& id : base::split_lf(base::read_file(mem + "/embeddings.ids").value_or(""))) {
    if (!id.empty()) out.insert(id);
  }
  return out;
}

// The embedding requests a stand-in got (its STANDIN_REQUEST_BODIES file),
// each as its list of inputs.
std::vector<Json> embedding_inputs(const std::string& bodies) {
  std::vector<Json> out;
  for (const Json& line : tamberlow::testing::read_json_lines(bodies)) {
    if (line.value("path", "") != "/v1/embeddings") continue;
    out.push_back(line["body"]["input"]);
  }
  return out;
}

Json retrieved(const rd::DaemonChild& d, const std::string& root, const std::string& query) {
  return d.call({{"op", "retrieve"}, {"root", root}, {"query", query}});
}

// The billing fact among short memories of jobs that share no word with it.
std::vector<std::string> ship_fact_among_jobs() {
  std::vector<std::string> out;
  for (int i = 0; i < 24; ++i) out.push_back("Job " + std::to_string(i) + " writes its rows to audit/" + std::to_string(i) + ".");
  out.insert(out.begin() + 12, kShipFact);
  return out;
}

Json prompt_of(const std::string& root, const std::string& query) {
  return {{"op", "retrieve"}, {"root", root}, {"query", query}, {"context", "standard"}};
}

std::string block_head(const Json& reply) {
  const std::string block = reply.value("block", "");
  return block.substr(0, block.find('\n'));
}

// The folder's cache as a reader of `model` finds it: the meta file's
// width and model, and whether each id has a vector with a direction.
struct CacheSeen {
  long long dim = 0;
  std::string model;
  bool all_directed = false;
};
CacheSeen cache_of(const std::string& mem, const std::vector<std::string>& ids) {
  CacheSeen out;
  const std::optional<Json> meta = base::parse_json(base::read_file(mem + "/embeddings.meta.json").value_or(""));
  if (!meta || !meta->is_object()) return out;
  out.dim = meta->value("dim", 0LL);
  out.model = meta->value("model", "");
  const std::shared_ptr<const ec::EmbeddingMap> map = ec::_load_embed_cache(mem);
  out.all_directed = true;
  for (const std::string& id : ids) out.all_directed = out.all_directed && map->find(id).has_value();
  return out;
}

class ModelAnswers : public ::testing::Test {
 protected:
  // A folder of a case's own (the daemon's HOME), holding a project
  // folder, "proj".
  std::string case_dir() {
    const std::string dir = tmp.file("case" + std::to_string(cases_++));
    EXPECT_TRUE(base::make_dirs(dir + "/proj"));
    return dir;
  }

  tamberlow::testing::TempDir tmp;

 private:
  int cases_ = 0;
};

// Sixteen memories, the first of which the embed server answers badly on
// its own (refused in a tokenizer's words, a bare NaN for any call that
// holds it, a server error), and which goes alone in the making's first
// call, a long memory standing after it: every other memory gets its
// vector from the first retrieval's making, the bad one none, and the log
// says so once; a later making asks for it again alone, after the others.
TEST_F(ModelAnswers, OneMemorysBadAnswerCostsOnlyItsOwnVector) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"a tokenizer's 400", {{"STANDIN_REJECT_AS", "400"}}},
      {"a bare NaN", {{"STANDIN_REJECT_AS", "nan"}}},
      {"a server error", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = case_dir();
    const std::string project = dir + "/proj";
    // A long memory after the bad one, then short ones.
    std::string long_note = "Design note: the export pipeline stages rows by tenant and writes parquet shards. ";
    while (long_note.size() < 3000) long_note += "Each stage folds its rows by tenant before it writes a shard. ";
    std::vector<std::string> texts = {kBroken, long_note, kDeployFact};
    add_audit_jobs(texts, 16);
    const std::vector<std::string> ids = stored_without_vectors(project, texts);
    std::map<std::string, std::string> env = c.env;
    env["STANDIN_REJECT"] = "BROKEN";
    const std::string bodies = dir + "/bodies.jsonl";
    env["STANDIN_REQUEST_BODIES"] = bodies;
    StandIn server({"-c", "4096"}, env);
    ASSERT_FALSE(server.url().empty());
    rd::DaemonChild d(rd::real_daemon({{"TAMBERLOW_EMBED_URL", server.url()}, {"HOME", dir}}));
    ASSERT_TRUE(d.wait_embedder()) << d.err();

    const std::string mem = entry_vault::scope_dir(project, "", "project");
    auto all_but_broken = [&] {
      const std::set<std::string> have = vectored_ids(mem);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i != 0 && !have.contains(ids[i])) return false;
      }
      return true;
    };
    EXPECT_FALSE(retrieved(d, project, "how is the billing service deployed").value("block", "").empty());
    ASSERT_TRUE(tamberlow::testing::wait_until(all_but_broken, 180.0)) << d.err();
    EXPECT_FALSE(vectored_ids(mem).contains(ids[0]));
    const std::string said = "the embed server gave no vector for 1 of ";
    ASSERT_TRUE(d.wait_err(said, 60.0)) << d.err();
    EXPECT_EQ(d.err().find("embed batch failed"), std::string::npos) << d.err();

    // The next making asks for it again, alone and last.
    auto asked_alone = [&] {
      int n = 0;
      for (const Json& input : embedding_inputs(bodies)) n += input == Json::array({kBroken}) ? 1 : 0;
      return n;
    };
    const int before = asked_alone();
    const std::size_t requests = embedding_inputs(bodies).size();
    EXPECT_FALSE(retrieved(d, project, "which job writes audit/3?").value("block", "").empty());
    ASSERT_TRUE(tamberlow::testing::wait_until([&] { return asked_alone() > before; }, 60.0));
    const std::vector<Json> later = embedding_inputs(bodies);
    for (std::size_t k = requests; k < later.size(); ++k) {
      if (later[k].dump().find("BROKEN") != std::string::npos) {
        EXPECT_EQ(later[k], Json::array({kBroken}));
      }
    }
    EXPECT_EQ(tamberlow::testing::count_of(d.err(), said), 1u) << d.err();
  }
}

// An embed server that gives no usable vector at all (every vector null,
// or always one fewer than asked): prompts are ranked by their words (the
// oldest memory, the one that holds the question's words, comes first,
// where store order would leave it out), and once it has given none for
// two texts the status says so, naming the server and what it answered;
// the same server started again with a good model serves again.
TEST_F(ModelAnswers, AnEmbedServerWithoutUsableVectorsIsSaidAndPromptsAreRankedByWords) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string answered;
  } cases[] = {
      {"every vector null", {{"STANDIN_ALL_NULL", "1"}}, "a vector that is not a list of numbers"},
      {"one vector fewer", {{"STANDIN_WRONG_COUNT", "1"}}, "no vector for each text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = case_dir();
    const std::string project = dir + "/proj";
    std::vector<std::string> texts = {kDeployFact};
    add_audit_jobs(texts, 60);
    stored_without_vectors(project, texts);
    StandIn server({"-c", "4096"}, c.env);
    ASSERT_FALSE(server.url().empty());
    rd::DaemonChild d(rd::real_daemon({{"TAMBERLOW_EMBED_URL", server.url()}, {"HOME", dir}}));
    ASSERT_TRUE(d.wait_embedder()) << d.err();

    for (const char* query : {"how is the billing service deployed?", "which host deploys the billing service"}) {
      const std::string block = retrieved(d, project, query).value("block", "");
      EXPECT_NE(block.substr(0, block.find('\n')).find(kDeployFact), std::string::npos) << query << "\n" << block;
    }
    const Json status = d.call({{"op", "ping"}})["status"];
    EXPECT_EQ(status["embedder"], false) << status.dump();
    EXPECT_EQ(status["online"], false) << status.dump();
    EXPECT_EQ(status["dormant"], false) << status.dump();
    EXPECT_EQ(status["warming"], false) << status.dump();
    const std::string why = status["reasons"].value("embed", "");
    EXPECT_TRUE(why.starts_with("the embed server at " + server.url() +
                                " (TAMBERLOW_EMBED_URL) gave no usable vector for the last 2 texts it was asked: it "
                                "answered " + c.answered))
        << why;

    ASSERT_TRUE(server.stop());
    ASSERT_TRUE(server.start_again({"-c", "4096"}));
    EXPECT_TRUE(tamberlow::testing::wait_until(
        [&] {
          retrieved(d, project, "which job writes audit/7?");
          return d.call({{"op", "ping"}}).value("embedder", false);
        },
        120.0))
        << d.err();
    EXPECT_FALSE(d.call({{"op", "ping"}})["status"]["reasons"].contains("embed")) << d.err();
  }
}

// TAMBERLOW_EMBED_URL spelt as OpenAI-style clients take it, ending in
// /v1 (with or without a slash), names the server; one whose path the
// server does not serve is said with the status it answered and the URL
// asked, not as a server that is not there.
TEST_F(ModelAnswers, AV1BaseUrlServesAndAWrongPathIsSaidAsSuch) {
  StandIn server({"-c", "4096"});
  ASSERT_FALSE(server.url().empty());
  const std::string project = tmp.file("proj");
  ASSERT_TRUE(base::make_dirs(project));
  stored_without_vectors(project, {kDeployFact});
  for (const std::string suffix : {"/v1", "/v1/"}) {
    rd::DaemonChild d(rd::real_daemon({{"TAMBERLOW_EMBED_URL", server.url() + suffix}, {"HOME", tmp.path()}}));
    ASSERT_TRUE(d.wait_embedder()) << suffix << "\n" << d.err();
    EXPECT_NE(retrieved(d, project, "how is the billing service deployed?").value("block", "").find(kDeployFact),
              std::string::npos)
        << suffix;
  }
  const std::string wrong = server.url() + "/api";
  rd::DaemonChild d(rd::real_daemon({{"TAMBERLOW_EMBED_URL", wrong}, {"HOME", tmp.path()}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  // Once the URL is checked: a status read while the check was written may
  // hold its reason and still say it is on its way.
  const Json ping = rd::call_until(d, {{"op", "ping"}}, [](const Json& r) {
    const Json& st = r["status"];
    return st.contains("reasons") && st["reasons"].contains("embed") && !st.value("warming", true);
  });
  const std::string said = "the embed server at " + wrong + " (TAMBERLOW_EMBED_URL) answered HTTP status 404 to GET " +
                           wrong + "/health \u2014 make TAMBERLOW_EMBED_URL the server's base URL (such as "
                           "http://127.0.0.1:8080), then start the daemon again";
  EXPECT_EQ(ping["status"]["reasons"].value("embed", ""), said) << ping.dump();
  EXPECT_EQ(ping["status"]["dormant"], true) << ping.dump();
  EXPECT_TRUE(d.wait_err("tamberlow-memory: " + said, 60.0)) << d.err();
  const Json offline = retrieved(d, project, "billing");
  EXPECT_EQ(offline.value("hint", ""), said) << offline.dump();
}

// The embed server started again at its port with another model: of
// another width (named by its /props or not: it has none), or of the same
// width named by its /props; seen by the daemon that ran then, or by one
// started after. Every memory's vector is made again for the new model:
// while the server holds that work, prompts are answered with no error
// and the status says a move is under way; the log says it once; once
// the work is let go, every memory has a vector of the new model, the
// cache names it, the answers come back and the status says no move.
TEST_F(ModelAnswers, AnotherModelBehindTheSameUrlIsEmbeddedAgain) {
  struct Case {
    const char* name;
    std::string after;       // the new model file's text
    std::string after_file;  // its name
    bool no_props;
    bool new_daemon;         // a daemon started after the change sees it
    std::string said;        // what the log and the status name of the new model
  } cases[] = {
      {"another width named by /props", "dim=48\n", "other.gguf", false, false, "other.gguf (vectors of 48 numbers)"},
      {"another width without /props", "dim=48\n", "model.gguf", true, false, "a model of vectors of 48 numbers"},
      {"the same width named by /props", "dim=64\nseed=7\n", "other.gguf", false, false,
       "other.gguf (vectors of 64 numbers)"},
      {"another width, a daemon started after", "dim=48\n", "other.gguf", false, true,
       "other.gguf (vectors of 48 numbers)"},
      {"the same width, a daemon started after", "dim=64\nseed=7\n", "other.gguf", false, true,
       "other.gguf (vectors of 64 numbers)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = case_dir();
    const std::string project = dir + "/proj";
    const std::string mem = entry_vault::scope_dir(project, "", "project");
    const std::vector<std::string> ids = stored_without_vectors(project, ship_fact_among_jobs());
    std::map<std::string, std::string> env;
    if (c.no_props) env["STANDIN_NO_PROPS"] = "1";
    // Two slots: a prompt's query is served while the other holds bulk work.
    StandIn server({"-c", "4096", "-np", "2"}, env, "dim=64\n");
    ASSERT_FALSE(server.url().empty());
    rd::DaemonOptions opts = rd::real_daemon({{"TAMBERLOW_EMBED_URL", server.url()}, {"HOME", dir}});
    // A prompt waits for the held making no longer than a user's would.
    opts.product_vector_wait = true;
    std::optional<rd::DaemonChild> d(std::in_place, opts);
    ASSERT_TRUE(d->wait_embedder()) << d->err();
    ASSERT_TRUE(tamberlow::testing::wait_until(
        [&] {
          d->call(prompt_of(project, kShipQuestion));
          const CacheSeen seen = cache_of(mem, ids);
          return seen.dim == 64 && seen.all_directed;
        },
        180.0))
        << d->err();
    const std::string before = cache_of(mem, ids).model;

    if (c.new_daemon) d.reset();
    const std::string hold = dir + "/hold-bulk";
    ASSERT_TRUE(base::atomic_write(hold, "held\n"));
    env["STANDIN_HOLD_BULK_FILE"] = hold;
    ASSERT_TRUE(server.start_again({"-c", "4096", "-np", "2"}, env, c.after, c.after_file));
    if (c.new_daemon) {
      d.emplace(opts);
      ASSERT_TRUE(d->wait_embedder()) << d->err();
    }

    // Until the move is seen (at once by the vectors' width, by /props at
    // the daemon's next look at the server), and while it is held.
    Json status;
    ASSERT_TRUE(tamberlow::testing::wait_until(
        [&] {
          const Json reply = d->call(prompt_of(project, kShipQuestion));
          EXPECT_FALSE(reply.contains("error")) << reply.dump();
          status = d->call({{"op", "ping"}})["status"];
          return status.contains("model_move");
        },
        150.0))
        << d->err();
    const std::string move = status.value("model_move", "");
    EXPECT_TRUE(move.starts_with("the embed server at " + server.url() + " serves ")) << move;
    EXPECT_NE(move.find(c.said), std::string::npos) << move;
    EXPECT_NE(move.find("of 1 memory folder came from: their vectors are being made again"), std::string::npos) << move;
    EXPECT_EQ(status["embedder"], true) << status.dump();
    const std::string logged = "tamberlow-memory: the embed server at " + server.url() + " serves ";
    EXPECT_TRUE(d->wait_err(logged, 60.0)) << d->err();
    for (int i = 0; i < 3; ++i) {
      const Json reply = d->call(prompt_of(project, kShipQuestion));
      EXPECT_FALSE(reply.contains("error")) << reply.dump();
    }
    EXPECT_EQ(cache_of(mem, ids).model, before);

    ASSERT_TRUE(base::remove_file(hold));
    const long long width = c.after.starts_with("dim=48") ? 48 : 64;
    ASSERT_TRUE(tamberlow::testing::wait_until(
        [&] {
          const Json reply = d->call(prompt_of(project, kShipQuestion));
          EXPECT_FALSE(reply.contains("error")) << reply.dump();
          const CacheSeen seen = cache_of(mem, ids);
          // Without /props the cache names the server by its URL alone.
          return seen.dim == width && (c.no_props || seen.model != before) && seen.all_directed;
        },
        180.0))
        << d->err();
    if (!c.no_props) {
      EXPECT_NE(cache_of(mem, ids).model.find(c.after_file), std::string::npos);
    }
    EXPECT_NE(block_head(d->call(prompt_of(project, kShipQuestion))).find(kShipFact), std::string::npos);
    for (const Json& req : {Json{{"op", "search"}, {"root", project}, {"query", kShipQuestion}},
                            Json{{"op", "retrieve"}, {"root", project}, {"query", kShipQuestion}}}) {
      const Json reply = d->call(req);
      EXPECT_FALSE(reply.contains("error")) << reply.dump();
      const std::string first = reply.contains("entries") && !reply["entries"].empty()
                                    ? reply["entries"][0].value("text", "")
                                    : block_head(reply);
      EXPECT_NE(first.find(kShipFact), std::string::npos) << req.dump() << "\n" << reply.dump();
    }
    EXPECT_FALSE(d->call({{"op", "ping"}})["status"].contains("model_move"));
    EXPECT_EQ(tamberlow::testing::count_of(d->err(), logged), 1u) << d->err();
  }
}

// A server that answers vectors of zeros for a while (a model half loaded,
// a broken proxy), over a store whose cache an older build filled with
// such zeros: no zero vector is taken or served. The query is ranked by
// words, the status says the server gives no usable vector and why, and a
// fact remembered meanwhile is stored; once the server answers well, every
// memory gets a vector with a direction (the cached zeros made again),
// the status says the embedder serves, and a near duplicate of the fact
// remembered meanwhile is refused.
TEST_F(ModelAnswers, ZerosAreNoVector) {
  const std::string dir = case_dir();
  const std::string project = dir + "/proj";
  const std::string mem = entry_vault::scope_dir(project, "", "project");
  std::vector<std::string> ids = stored_without_vectors(project, ship_fact_among_jobs());
  ec::IdVecs zeros;
  for (const std::string& id : ids) zeros.emplace_back(id, std::vector<double>(384, 0.0));
  ec::_append_embed_vectors(mem, zeros);
  ASSERT_FALSE(cache_of(mem, ids).all_directed);

  const std::string zero_file = dir + "/zeros";
  ASSERT_TRUE(base::atomic_write(zero_file, "zeros\n"));
  StandIn server({"-c", "4096"}, {{"STANDIN_ZERO_VECTORS_FILE", zero_file}}, "dim=384\n");
  ASSERT_FALSE(server.url().empty());
  rd::DaemonChild d(rd::real_daemon({{"TAMBERLOW_EMBED_URL", server.url()}, {"HOME", dir}}));
  ASSERT_TRUE(d.wait_embedder()) << d.err();

  // Two texts without a usable vector (a text asked again says nothing
  // new of its server) make the server unusable.
  EXPECT_NE(block_head(d.call(prompt_of(project, kShipQuestion))).find(kShipFact), std::string::npos);
  EXPECT_FALSE(d.call(prompt_of(project, "which job writes its rows to audit/7?")).contains("error"));
  const Json status = rd::call_until(d, {{"op", "ping"}}, [](const Json& r) { return !r["status"].value("embedder", true); });
  EXPECT_EQ(status["status"]["embedder"], false) << status.dump();
  const std::string why = status["status"]["reasons"].value("embed", "");
  EXPECT_NE(why.find("gave no usable vector"), std::string::npos) << why;
  EXPECT_NE(why.find("a vector with no direction (all zeros"), std::string::npos) << why;
  const Json kept = d.call({{"op", "remember"}, {"root", project}, {"text", kRetryFact}});
  ASSERT_TRUE(kept.contains("id")) << kept.dump();
  ids.push_back(kept["id"].get<std::string>());

  ASSERT_TRUE(base::remove_file(zero_file));
  ASSERT_TRUE(tamberlow::testing::wait_until(
      [&] {
        d.call(prompt_of(project, kShipQuestion));
        return cache_of(mem, ids).all_directed;
      },
      180.0))
      << d.err();
  for (const auto& [id, v] : ec::_load_embed_cache(mem)->items()) EXPECT_TRUE(base::has_direction(v)) << id;
  EXPECT_TRUE(rd::call_until(d, {{"op", "ping"}}, [](const Json& r) {
                return r["status"].value("embedder", false);
              })["status"]["embedder"].get<bool>());
  const Json again = d.call({{"op", "remember"}, {"root", project}, {"text", kRetryAgain}});
  EXPECT_EQ(again.value("duplicate_of", ""), kept["id"]) << again.dump();
  EXPECT_NE(block_head(d.call(prompt_of(project, kShipQuestion))).find(kShipFact), std::string::npos);
}

}  // namespace
}  // namespace tamberlow::recall_daemon
