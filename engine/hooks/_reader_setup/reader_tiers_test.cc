#include "engine/base/files.h"
#include "engine/hooks/_reader_setup/reader_setup.h"
#include "engine/hooks/_weights_download/hub_seam.h"
#include "engine/hooks/_weights_download/test_hub_server.h"
#include "engine/testing/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tamberlow::reader_setup {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(ReaderTiers, BoundariesByInstalledRam) {
  struct Case {
    long long ram;
    const char* name;
  } cases[] = {
      {51539607552, "Qwen3-32B-Q4_K_M"}, {51539607551, "Qwen3-8B-Q4_K_M"}, {25769803776, "Qwen3-8B-Q4_K_M"},
      {25769803775, "Qwen3-4B-Q4_K_M"},  {8589934592, "Qwen3-4B-Q4_K_M"},  {0, "Qwen3-4B-Q4_K_M"},
      {-1, "Qwen3-4B-Q4_K_M"},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_reader_tier(c.ram).name, c.name) << c.ram;
  EXPECT_GT(_total_ram_bytes(), 0);
}

// Two model roots in a temporary folder: `extra` through
// TAMBERLOW_MODELS_ROOT, `models` as the models folder.
class ReaderFiles : public ::testing::Test {
 protected:
  ReaderFiles() {
    env_.set("HOME", dir_.file("home"));
    env_.unset("TAMBERLOW_READER_GGUF");
    env_.set("TAMBERLOW_MODELS_ROOT", dir_.file("extra"));
    env_.set("TAMBERLOW_MEMORY_MODELS", dir_.file("models"));
  }
  std::string put(const std::string& rel) { return dir_.write(rel, "gguf"); }

  testing::TempDir dir_;
  testing::EnvGuard env_;
};

TEST_F(ReaderFiles, SearchOrder) {
  EXPECT_EQ(reader_gguf(), "");
  put("models/reader/model.gguf.part");  // not a model file
  put("models/reader/notes.GGUF");       // the extension is compared case-sensitively
  EXPECT_EQ(reader_gguf(), "");

  const std::string b = put("models/reader/b.gguf");
  EXPECT_EQ(reader_gguf(), b);
  const std::string a = put("models/reader/a.gguf");
  EXPECT_EQ(reader_gguf(), a);
  const std::string z = put("models/reader/Z.gguf");  // capitals sort first
  EXPECT_EQ(reader_gguf(), z);

  // Within one root "reader" is finished before "reader32" is looked at...
  put("models/reader32/model.gguf");
  EXPECT_EQ(reader_gguf(), z);
  // ...but the exact name wins over the listing.
  const std::string exact = put("models/reader/model.gguf");
  EXPECT_EQ(reader_gguf(), exact);

  // Roots come before folders: the extra root's reader32 beats the models folder's reader.
  const std::string extra32 = put("extra/reader32/model.gguf");
  EXPECT_EQ(reader_gguf(), extra32);

  // The variable is used as it stands, even for a file that is not there.
  env_.set("TAMBERLOW_READER_GGUF", "/nowhere/reader.gguf");
  EXPECT_EQ(reader_gguf(), "/nowhere/reader.gguf");
  EXPECT_EQ(ensure_reader([](const std::string&) { FAIL() << "no message expected"; }), "/nowhere/reader.gguf");
}

TEST_F(ReaderFiles, DownloadOfThisMachinesTier) {
  const ReaderTier& tier = pick_reader_tier(_total_ram_bytes());
  const std::string family = tier.name.substr(0, tier.name.rfind("-Q"));
  const std::string path = "/Qwen/" + family + "-GGUF/resolve/main/" + tier.name + ".gguf";
  const std::string dest = dir_.file("models/reader/model.gguf");
  char approx[16];
  std::snprintf(approx, sizeof approx, "%.1f", tier.approx_gb);
  const std::string start =
      "tamberlow-memory: downloading ask reader (" + tier.name + ", ~" + approx + " GB, one-time)...\n";

  weights_download::TestHubServer hub;
  weights_download::ScopedTestHub seam(hub.origin());
  std::vector<std::string> log;
  auto logger = [&](const std::string& m) { log.push_back(m); };

  struct Failure {
    const char* name;
    std::function<void()> arrange;
    std::string description;
  } failures[] = {
      {"not found", [&] { hub.forget(path); }, "The requested URL returned error: 404"},
      {"cut short", [&] { hub.cut_short(path, weights_download::test_blob(3000000)); }, "transfer closed with"},
      {"empty body", [&] { hub.serve(path, ""); }, "empty response body"},
  };
  for (auto& f : failures) {
    SCOPED_TRACE(f.name);
    f.arrange();
    log.clear();
    EXPECT_EQ(ensure_reader(logger), "");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), start);
    EXPECT_THAT(log.back(), StartsWith("tamberlow-memory: reader download FAILED: " + f.description));
    EXPECT_FALSE(base::file_exists(dest + ".part"));
    EXPECT_FALSE(base::file_exists(dest));
  }

  // Downloaded into the models folder's "reader", never into the extra root.
  const std::string body = weights_download::test_blob(700000);
  hub.redirect(path, "/cdn/reader");
  hub.serve("/cdn/reader", body);
  log.clear();
  EXPECT_EQ(ensure_reader(logger), dest);
  EXPECT_TRUE(base::read_file(dest) == body);
  EXPECT_THAT(log, ElementsAre(start, "tamberlow-memory: reader 0 MB...\n", "tamberlow-memory: reader ready.\n"));

  // Installed now: found, not fetched again.
  log.clear();
  EXPECT_EQ(ensure_reader(logger), dest);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(hub.hits("/cdn/reader"), 1);
}

}  // namespace
}  // namespace tamberlow::reader_setup
