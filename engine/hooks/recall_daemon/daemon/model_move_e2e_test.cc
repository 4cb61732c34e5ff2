// The vectors a cache holds are of the model that made them, through a real
// daemon child and the stand-in model server over HTTP: another model
// started behind the same URL (of another width, or of the same width and
// named by its /props) is a move, in the daemon that saw it and in one
// started later, every memory embedded again while no request answers an
// error and the status and the log say so; a server that answers zeros for
// a while gives no vector, and the zeros an older build cached are made
// again.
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
#include <string>
#include <vector>

namespace tamberlow::recall_daemon {
namespace {

namespace rd = testing;
namespace ec = embedding_cache;
using base::Json;
using StandIn = model_runtime::testing::StandInProcess;

constexpr const char* kShipFact = "The billing service is deployed with scripts/ship-billing.sh from the release host.";
constexpr const char* kShipQuestion = "How do I deploy the billing service?";
constexpr const char* kRetryFact = "The mailer retries a bounced message three times before it gives up.";
constexpr const char* kRetryAgain = "Before it gives up, the mailer retries a bounced message three times.";

// A project at `root` whose memory folder holds `texts` without vectors,
// as an older build or an import leaves them; their ids.
std::vector<std::string> stored_unvectored(const std::string& root, const std::vector<std::string>& texts) {
  const std::string mem = entry_vault::scope_dir(root, "", "project");
  EXPECT_TRUE(base::make_dirs(mem));
  std::vector<std::string> ids;
  for (const std::string& text : texts) {
    const Json e = entry_vault::new_entry(text, "semantic");
    EXPECT_TRUE(entry_vault::append_entry(entry_vault::jsonl_path(mem), e));
    ids.push_back(e["id"].get<std::string>());
  }
  return ids;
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

class ModelMove : public ::testing::Test {
 protected:
  std::string case_dir() {
    const std::string dir = tmp.file("case" + std::to_string(cases_++));
    EXPECT_TRUE(base::make_dirs(dir + "/proj"));
    return dir;
  }

  tamberlow::testing::TempDir tmp;

 private:
  int cases_ = 0;
};

// The embed server started again at its port with another model: of
// another width (named by its /props or not: it has none), or of the same
// width named by its /props; seen by the daemon that ran then, or by one
// started after. Every memory's vector is made again for the new model:
// while the server holds that work, prompts are answered with no error
// and the status says a move is under way; the log says it once; once
// the work is let go, every memory has a vector of the new model, the
// cache names it, the answers come back and the status says no move.
TEST_F(ModelMove, AnotherModelBehindTheSameUrlIsEmbeddedAgain) {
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
    const std::vector<std::string> ids = stored_unvectored(project, ship_fact_among_jobs());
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
    if (!c.no_props) EXPECT_NE(cache_of(mem, ids).model.find(c.after_file), std::string::npos);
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
TEST_F(ModelMove, ZerosAreNoVector) {
  const std::string dir = case_dir();
  const std::string project = dir + "/proj";
  const std::string mem = entry_vault::scope_dir(project, "", "project");
  std::vector<std::string> ids = stored_unvectored(project, ship_fact_among_jobs());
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
