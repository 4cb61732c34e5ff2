#include "engine/hooks/recall_daemon/daemon/status.h"

#include "engine/base/json_text.h"
#include "engine/hooks/capability/capability.h"
#include "engine/hooks/recall_daemon/test_support.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon {
namespace {

constexpr const char* kModelVars[] = {"TAMBERLOW_LLM_URL", "TAMBERLOW_LLM_BIN", "TAMBERLOW_EXTRACTOR_GGUF",
                                      "TAMBERLOW_EMBED_URL", "TAMBERLOW_EMBED_GGUF", "TAMBERLOW_MEMORY_DISABLED"};

class StatusTest : public testing::SwitchFilesTest {
 protected:
  void SetUp() override {
    SwitchFilesTest::SetUp();
    for (const char* v : kModelVars) env.unset(v);
  }
  Json status_of(Json base = Json{{"ok", true}}) { return _status(engine, base); }
  void set_record(ModelRole role, const ModelRecord& rec) {
    engine.for_tests().models.slot(role).with([&](auto& s) { s = rec; });
  }

  tamberlow::testing::EnvGuard env;
  MemoryEngine engine;
};

TEST_F(StatusTest, NoModelsConfigured) {
  Json reply = status_of();
  ASSERT_TRUE(reply["status"].contains("availableNow"));
  reply["status"].erase("availableNow");  // the machine's figure
  EXPECT_EQ(base::dump_spaced(reply),
            R"({"ok": true, "status": {"online": false, "embedder": false, "reranker": false, "extractor": false, )"
            R"("warming": false, "disabled": false, "dormant": false}, "embedder": false, "reranker": false})");
}

TEST_F(StatusTest, ConfiguredModelsFromTheEnvironment) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    bool extractor;
    bool dormant;
  } cases[] = {
      {{{"TAMBERLOW_LLM_URL", "http://127.0.0.1:1"}}, true, false},
      {{{"TAMBERLOW_LLM_BIN", "/bin/llm"}, {"TAMBERLOW_EXTRACTOR_GGUF", "/missing.gguf"}}, true, false},
      {{{"TAMBERLOW_LLM_BIN", "/bin/llm"}}, false, false},
      {{{"TAMBERLOW_EXTRACTOR_GGUF", "/x.gguf"}}, false, false},
      {{{"TAMBERLOW_EMBED_URL", "http://127.0.0.1:1"}}, false, true},
      {{{"TAMBERLOW_LLM_BIN", "/bin/llm"}, {"TAMBERLOW_EMBED_GGUF", "/e.gguf"}}, false, true},
      {{{"TAMBERLOW_EMBED_GGUF", "/e.gguf"}}, false, false},
      {{{"TAMBERLOW_EMBED_URL", ""}, {"TAMBERLOW_LLM_URL", ""}}, false, false},
  };
  for (const Case& c : cases) {
    tamberlow::testing::EnvGuard scoped;
    std::string names;
    for (const auto& [k, v] : c.vars) {
      scoped.set(k, v);
      names += std::string(k) + "=" + v + " ";
    }
    const Json st = status_of()["status"];
    EXPECT_EQ(st["extractor"], c.extractor) << names;
    EXPECT_EQ(st["dormant"], c.dormant) << names;
    EXPECT_EQ(st["online"], false) << names;
    // A missing extractor model file lists nothing under "gated".
    EXPECT_FALSE(st.contains("gated")) << names;
  }
}

TEST_F(StatusTest, AStartingEmbedServerIsWarmingNotDormant) {
  env.set("TAMBERLOW_EMBED_URL", "http://127.0.0.1:1");
  ModelRecord loading;
  loading.loading = true;
  for (ModelRole role : {ModelRole::kEmbed, ModelRole::kRerank}) {
    MemoryEngine fresh;
    fresh.for_tests().models.slot(role).with([&](auto& s) { s = loading; });
    Json base = Json::object();
    const Json st = _status(fresh, base)["status"];
    EXPECT_EQ(st["warming"], true);
    EXPECT_EQ(st["dormant"], false);
  }
}

TEST_F(StatusTest, RecordedGateRefusalsAreListedForRerankAndExtractorOnly) {
  ModelRecord refused;
  refused.gate_reason = "rerank skipped: needs ~9.9 GB free (model + headroom)";
  set_record(ModelRole::kRerank, refused);
  refused.gate_reason = "extractor skipped: low";
  set_record(ModelRole::kExtractor, refused);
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
  EXPECT_EQ(keys, (std::vector<std::string>{"entries", "status", "reranker", "embedder"}));
  EXPECT_TRUE(reply["status"].is_object());
  EXPECT_EQ(reply["reranker"], "mine");
  EXPECT_EQ(reply["embedder"], false);
}

// Free memory fixed at `bytes` for the scope (nullopt: cannot tell).
class FreeMemory {
 public:
  explicit FreeMemory(std::optional<long long> bytes) {
    capability::MemoryServices s = capability::default_memory_services();
    s.free_memory = [bytes] { return bytes; };
    capability::set_memory_services_for_test(s);
  }
  ~FreeMemory() { capability::set_memory_services_for_test(std::nullopt); }
};

TEST_F(StatusTest, ExtractorPreCheckAsksTheFreeMemoryGate) {
  tamberlow::testing::TempDir dir;
  const std::string gguf = dir.write("extractor/model.gguf", std::string(1000, 'x'));
  env.set("TAMBERLOW_LLM_BIN", "/bin/llm");
  env.set("TAMBERLOW_EXTRACTOR_GGUF", gguf);
  {
    FreeMemory low(1LL << 30);
    const Json st = status_of()["status"];
    EXPECT_EQ(st["availableNow"], 1LL << 30);
    EXPECT_EQ(st["gated"], Json({{"extractor", "extractor skipped: needs ~1.5 GB free (model + headroom)"}}));
    // A started extractor, or an outside one, is not pre-checked.
    engine.for_tests().models._extractor.with([](auto& e) {
      e = model_runtime::LlmServerHandle{nullptr, "http://127.0.0.1:1"};
    });
    EXPECT_FALSE(status_of()["status"].contains("gated"));
    engine.for_tests().models._extractor.with([](auto& e) { e.reset(); });
    env.set("TAMBERLOW_LLM_URL", "http://127.0.0.1:1");
    EXPECT_FALSE(status_of()["status"].contains("gated"));
    env.unset("TAMBERLOW_LLM_URL");
    // A reason the engine recorded wins over the pre-check.
    ModelRecord refused;
    refused.gate_reason = "extractor skipped: recorded";
    set_record(ModelRole::kExtractor, refused);
    EXPECT_EQ(status_of()["status"]["gated"], Json({{"extractor", "extractor skipped: recorded"}}));
  }
  MemoryEngine fresh;
  Json base = Json::object();
  {
    FreeMemory plenty(1LL << 40);
    EXPECT_FALSE(_status(fresh, base)["status"].contains("gated"));
  }
  FreeMemory unknown(std::nullopt);
  const Json st = _status(fresh, base)["status"];
  EXPECT_TRUE(st["availableNow"].is_null());
  EXPECT_FALSE(st.contains("gated"));
}

TEST_F(StatusTest, ReportsTheDisabledSwitch) {
  write_switch("memory-disabled", "");
  EXPECT_EQ(status_of()["status"]["disabled"], true);
  remove_switch("memory-disabled");
  env.set("TAMBERLOW_MEMORY_DISABLED", "0");
  EXPECT_EQ(status_of()["status"]["disabled"], true);
}

}  // namespace
}  // namespace tamberlow::recall_daemon
