/*
 * Exercises the status reply by arranging what it reads and then checking single keys of the
 * returned JSON. The fixture clears the model variables, and each test sets the environment
 * variables, switch files or free-memory figure it needs. Where a test needs an outcome, such as a
 * failed check or a refusal, it writes the model record straight into the engine's slot instead of
 * starting a server. Records stay in an engine once written, so checks that must begin with none
 * build a fresh one.
 */
#include "engine/hooks/recall_daemon/daemon/status.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/capability/capability.h"
#include "engine/hooks/recall_daemon/test_support.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon {
namespace {

// Cleared before each test, since one value inherited from the shell would change the expected
// replies: a set TAMBERLOW_EMBED_URL alone turns "warming" true where no models are meant to be
// configured.
constexpr const char* kModelVars[] = {"TAMBERLOW_LLM_URL",   "TAMBERLOW_LLM_BIN",    "TAMBERLOW_EXTRACTOR_GGUF",
                                      "TAMBERLOW_EMBED_URL", "TAMBERLOW_EMBED_GGUF", "TAMBERLOW_RERANK_URL",
                                      "TAMBERLOW_RERANK_GGUF", "TAMBERLOW_MEMORY_DISABLED"};

// `path`, made runnable by its owner.
std::string runnable(const std::string& path) {
  // Without the execute bit the program check refuses the file, and the rows that expect "warming"
  // or "extracts" from it would fail.
  EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
  return path;
}

class StatusTest : public testing::SwitchFilesTest {
 protected:
  void SetUp() override {
    SwitchFilesTest::SetUp();
    for (const char* v : kModelVars) env.unset(v);
  }
  // `base` is a by-value parameter and _status returns a reference to it, so the Json return type
  // matters: it copies the reply out before the parameter is gone.
  Json status_of(Json base = Json{{"ok", true}}) { return _status(engine, base); }
  void set_record(ModelRole role, const ModelRecord& rec) {
    // Assigns the whole record, so no field of an earlier record for the role survives.
    engine.for_tests().models.slot(role).with([&](auto& s) { s = rec; });
  }

  tamberlow::testing::EnvGuard env;
  MemoryEngine engine;
};

TEST_F(StatusTest, NoModelsConfigured) {
  Json reply = status_of();
  ASSERT_TRUE(reply["status"].contains("availableNow"));
  reply["status"].erase("availableNow");  // the machine's figure
  // Each role says what to set.
  const Json reasons = reply["status"]["reasons"];
  EXPECT_EQ(reasons.size(), 3u) << reasons;
  for (const char* role : {"embed", "rerank", "extractor"}) {
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the sentence is left free. A missing role yields "" and fails the comparison instead of
    // throwing.
    EXPECT_EQ(reasons.value(role, "").rfind("the " + std::string(role) +
                                                " model cannot start: TAMBERLOW_LLM_BIN (the model server program) "
                                                "is not set and ",
                                            0),
              0u)
        << reasons;
  }
  reply["status"].erase("reasons");
  // Comparing the whole text also pins the order of the keys and shows that optional ones such as
  // "gated" and "loading" are absent, not empty.
  EXPECT_EQ(base::dump_spaced(reply),
            R"({"ok": true, "status": {"online": false, "embedder": false, "reranker": false, "extractor": false, )"
            R"("warming": false, "disabled": false, "dormant": false, "extracts": false}, "embedder": false, )"
            R"("reranker": false})");
}

// Before any look-up: a configured URL not checked yet, or a server program
// and model file still to be started, is warming; a model file or program
// that is not there is not (the embed role is then dormant).
TEST_F(StatusTest, ConfiguredModelsFromTheEnvironment) {
  tamberlow::testing::TempDir files;
  const std::string bin = runnable(files.write("llm", "#!/bin/sh\n"));
  const std::string gguf = files.write("e.gguf", "weights");
  // There, but not a program this user can run.
  const std::string plain = files.write("plain", "#!/bin/sh\n");
  // A folder exists and commonly carries execute bits, so neither existence nor permission alone
  // is enough to tell it from a program.
  const std::string folder = files.file("folder");
  ASSERT_TRUE(base::make_dirs(folder));
  // "extractor": one is configured; "extracts": a turn sent now would be
  // extracted, as far as the daemon can tell without starting it.
  struct Case {
    std::vector<std::pair<const char*, std::string>> vars;
    bool extractor;
    bool extracts;
    // A configured extractor alone does not count as warming; it does so only when its record says
    // that its URL is loading.
    bool warming;
    // For a model file this needs both variables set, not the files present: "/bin/llm" with
    // "/e.gguf" is dormant, while "/e.gguf" without a program variable is not.
    bool dormant;
  } cases[] = {
      {{{"TAMBERLOW_LLM_URL", "http://127.0.0.1:1"}}, true, true, false, false},
      {{{"TAMBERLOW_LLM_BIN", "/bin/llm"}, {"TAMBERLOW_EXTRACTOR_GGUF", "/missing.gguf"}}, true, false, false, false},
      {{{"TAMBERLOW_LLM_BIN", bin}, {"TAMBERLOW_EXTRACTOR_GGUF", "/missing.gguf"}}, true, false, false, false},
      {{{"TAMBERLOW_LLM_BIN", bin}, {"TAMBERLOW_EXTRACTOR_GGUF", gguf}}, true, true, false, false},
      {{{"TAMBERLOW_LLM_BIN", plain}, {"TAMBERLOW_EXTRACTOR_GGUF", gguf}}, true, false, false, false},
      {{{"TAMBERLOW_LLM_BIN", folder}, {"TAMBERLOW_EXTRACTOR_GGUF", gguf}}, true, false, false, false},
      {{{"TAMBERLOW_LLM_BIN", plain}, {"TAMBERLOW_EMBED_GGUF", gguf}}, false, false, false, true},
      {{{"TAMBERLOW_LLM_BIN", "/bin/llm"}}, false, false, false, false},
      {{{"TAMBERLOW_EXTRACTOR_GGUF", "/x.gguf"}}, false, false, false, false},
      {{{"TAMBERLOW_EMBED_URL", "http://127.0.0.1:1"}}, false, false, true, false},
      {{{"TAMBERLOW_RERANK_URL", "http://127.0.0.1:1"}}, false, false, true, false},
      {{{"TAMBERLOW_LLM_BIN", bin}, {"TAMBERLOW_EMBED_GGUF", gguf}}, false, false, true, false},
      {{{"TAMBERLOW_LLM_BIN", bin}, {"TAMBERLOW_RERANK_GGUF", gguf}}, false, false, true, false},
      {{{"TAMBERLOW_LLM_BIN", "/bin/llm"}, {"TAMBERLOW_EMBED_GGUF", "/e.gguf"}}, false, false, false, true},
      {{{"TAMBERLOW_EMBED_GGUF", "/e.gguf"}}, false, false, false, false},
      {{{"TAMBERLOW_EMBED_URL", ""}, {"TAMBERLOW_LLM_URL", ""}}, false, false, false, false},
  };
  for (const Case& c : cases) {
    // Lives for one row, so that a row's variables do not reach the next. The engine is shared by
    // all rows, which works because asking for the status records no outcome that would end a
    // later row's warming.
    tamberlow::testing::EnvGuard scoped;
    std::string names;
    for (const auto& [k, v] : c.vars) {
      scoped.set(k, v);
      names += std::string(k) + "=" + v + " ";
    }
    const Json st = status_of()["status"];
    EXPECT_EQ(st["extractor"], c.extractor) << names;
    EXPECT_EQ(st["extracts"], c.extracts) << names;
    // It agrees with the reasons: an extractor that cannot extract says why.
    EXPECT_EQ(c.extracts, !st.value("reasons", Json::object()).contains("extractor")) << names << st.dump();
    EXPECT_EQ(st["warming"], c.warming) << names;
    EXPECT_EQ(st["dormant"], c.dormant) << names;
    EXPECT_EQ(st["online"], false) << names;
    // A missing extractor model file lists nothing under "gated".
    EXPECT_FALSE(st.contains("gated")) << names;
  }
}

// Warming ends with an outcome: a failed check of a URL, a start that
// failed, or the gate holding the role back; a rerank server that waits for
// an embed server that failed is not warming either.
TEST_F(StatusTest, WarmingEndsWhenARoleHasAnOutcome) {
  tamberlow::testing::TempDir files;
  env.set("TAMBERLOW_LLM_BIN", runnable(files.write("llm", "#!/bin/sh\n")));
  env.set("TAMBERLOW_RERANK_GGUF", files.write("r.gguf", "weights"));
  // With an embed server expected and not up, the rerank start is blocked in every row, so the
  // rerank role can be warming only through its record's `loading`, which is tested before the
  // block.
  env.set("TAMBERLOW_EMBED_URL", "http://127.0.0.1:1");
  ModelRecord checked;
  checked.ok = false;
  ModelRecord failed_start;
  // An empty process record is enough: role_warming asks only whether `proc` has a value.
  failed_start.proc = RecordProc();
  ModelRecord held;
  held.gate_reason = "rerank skipped: low";
  ModelRecord loading;
  loading.loading = true;
  struct Case {
    const char* what;
    std::optional<ModelRecord> embed, rerank;
    bool warming;
  } cases[] = {
      {"nothing looked up yet", std::nullopt, std::nullopt, true},
      {"the embed URL failed its check: the rerank start waits", checked, std::nullopt, false},
      {"the embed URL failed, the rerank server is starting", checked, loading, true},
      {"the rerank start failed", checked, failed_start, false},
      {"the rerank role is held back", checked, held, false},
  };
  for (const Case& c : cases) {
    MemoryEngine fresh;
    // An empty optional leaves the slot untouched, which is the state before any look-up.
    if (c.embed) fresh.for_tests().models.slot(ModelRole::kEmbed).with([&](auto& s) { s = c.embed; });
    if (c.rerank) fresh.for_tests().models.slot(ModelRole::kRerank).with([&](auto& s) { s = c.rerank; });
    Json base = Json::object();
    EXPECT_EQ(_status(fresh, base)["status"]["warming"], c.warming) << c.what;
  }
}

TEST_F(StatusTest, RecordedGateRefusalsAreListedForRerankAndExtractorOnly) {
  ModelRecord refused;
  refused.gate_reason = "rerank skipped: needs ~9.9 GB free (model + headroom)";
  set_record(ModelRole::kRerank, refused);
  refused.gate_reason = "extractor skipped: low";
  set_record(ModelRole::kExtractor, refused);
  // The embed role is given a reason to show that "gated" leaves it out even then; set_record
  // copies, so reusing `refused` does not alter the slots already filled.
  refused.gate_reason = "embed never gated";
  set_record(ModelRole::kEmbed, refused);
  ModelRecord allowed;
  allowed.gate_reason = "";
  set_record(ModelRole::kReader, allowed);
  EXPECT_EQ(status_of()["status"]["gated"],
            Json({{"rerank", "rerank skipped: needs ~9.9 GB free (model + headroom)"},
                  {"extractor", "extractor skipped: low"}}));
}

TEST_F(StatusTest, KeepsTheBaseOwnTopLevelModelKeysAndReplacesItsStatus) {
  const Json reply = status_of(Json{{"entries", Json::array()}, {"status", "old"}, {"reranker", "mine"}});
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  // "status" keeps its place because its value is replaced, and "embedder" comes last because only
  // it was missing.
  EXPECT_EQ(keys, (std::vector<std::string>{"entries", "status", "reranker", "embedder"}));
  EXPECT_TRUE(reply["status"].is_object());
  EXPECT_EQ(reply["reranker"], "mine");
  EXPECT_EQ(reply["embedder"], false);
}

// Free memory fixed at `bytes` for the scope (nullopt: cannot tell).
class FreeMemory {
 public:
  // Starts from the default services and swaps only the free-memory query, leaving the others as
  // they are.
  explicit FreeMemory(std::optional<long long> bytes) {
    capability::MemoryServices s = capability::default_memory_services();
    s.free_memory = [bytes] { return bytes; };
    capability::set_memory_services_for_test(s);
  }
  // Goes back to the defaults, not to an enclosing override, so two of these must not overlap.
  ~FreeMemory() { capability::set_memory_services_for_test(std::nullopt); }
};

TEST_F(StatusTest, ExtractorPreCheckAsksTheFreeMemoryGate) {
  tamberlow::testing::TempDir dir;
  const std::string gguf = dir.write("extractor/model.gguf", std::string(1000, 'x'));
  // The program need not exist here: the pre-check reads only the model file's size, but without
  // this variable no extractor counts as configured and the pre-check is not reached.
  env.set("TAMBERLOW_LLM_BIN", "/bin/llm");
  env.set("TAMBERLOW_EXTRACTOR_GGUF", gguf);
  {
    // 1 << 30 is 1,073,741,824 bytes, about 1.07 GB, below the 1.5 GB the refusal names. The model
    // file has only 1000 bytes, so nearly all of that need is headroom.
    FreeMemory low(1LL << 30);
    const Json st = status_of()["status"];
    EXPECT_EQ(st["availableNow"], 1LL << 30);
    EXPECT_EQ(st["gated"], Json({{"extractor", "extractor skipped: needs ~1.5 GB free (model + headroom)"}}));
    // A started extractor, or an outside one, is not pre-checked.
    engine.for_tests().models._extractor.with([](auto& e) {
      e = model_runtime::LlmServerHandle{nullptr, "http://127.0.0.1:1"};
    });
    EXPECT_FALSE(status_of()["status"].contains("gated"));
    // Dropped first, so that the next check rests on the URL alone.
    engine.for_tests().models._extractor.with([](auto& e) { e.reset(); });
    env.set("TAMBERLOW_LLM_URL", "http://127.0.0.1:1");
    EXPECT_FALSE(status_of()["status"].contains("gated"));
    // Left set, the URL would end the pre-check early and the later scopes would never reach the
    // gate.
    env.unset("TAMBERLOW_LLM_URL");
    // A reason the engine recorded wins over the pre-check.
    ModelRecord refused;
    refused.gate_reason = "extractor skipped: recorded";
    set_record(ModelRole::kExtractor, refused);
    EXPECT_EQ(status_of()["status"]["gated"], Json({{"extractor", "extractor skipped: recorded"}}));
  }
  // The fixture's engine now holds a recorded refusal, which would list the extractor under
  // "gated" whatever the free memory.
  MemoryEngine fresh;
  Json base = Json::object();
  {
    FreeMemory plenty(1LL << 40);
    EXPECT_FALSE(_status(fresh, base)["status"].contains("gated"));
  }
  FreeMemory unknown(std::nullopt);
  const Json st = _status(fresh, base)["status"];
  // The query answered that it cannot tell, so the key is present and null; it is left out only
  // when the query throws. The gate lets the role through in this case.
  EXPECT_TRUE(st["availableNow"].is_null());
  EXPECT_FALSE(st.contains("gated"));
}

TEST_F(StatusTest, ReportsTheDisabledSwitch) {
  // The switch file is empty: its presence is what counts.
  write_switch("memory-disabled", "");
  EXPECT_EQ(status_of()["status"]["disabled"], true);
  remove_switch("memory-disabled");
  // The value "0" does not mean off. The file is removed beforehand so that this check rests on
  // the variable alone.
  env.set("TAMBERLOW_MEMORY_DISABLED", "0");
  EXPECT_EQ(status_of()["status"]["disabled"], true);
}

}  // namespace
}  // namespace tamberlow::recall_daemon
