/*
 * Tests the device choice, the dictation fallback, the GPU-sharing answers and the printed report.
 * The fixture replaces the GPU probe, the platform and the installed memory, and clears the two
 * environment switches, so results do not depend on the host. Tests pass device lists directly or
 * fill machine_ for the fake probe to return, and read the counters to prove which questions were
 * asked. The last test stands apart: it runs the report program as a separate process, which these
 * fakes do not reach.
 */
#include "engine/hooks/capability/capability.h"

#include "engine/base/platform.h"
#include "engine/base/process.h"
#include "engine/base/text.h"
#include "engine/testing/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tamberlow::capability {
namespace {

using base::Json;
using base::Platform;

constexpr long long kOneGiB = 1073741824;

Json dev(const std::string& name, const std::string& type, long long local) {
  return Json{{"name", name}, {"type", type}, {"device_local_bytes", local}};
}

// A fake GPU probe that counts its calls, a fixed platform, and fixed
// installed memory (16 GiB unless a test says otherwise).
class AdviceTest : public ::testing::Test {
 protected:
  // The switches are cleared first because a value left in the developer's shell would change each
  // call that omits allow_integrated, and the gate on macOS.
  AdviceTest() {
    env_.unset("TAMBERLOW_ALLOW_INTEGRATED_GPU");
    env_.unset("TAMBERLOW_FORCE_VULKAN_PROBE");
    base::set_platform_for_test(Platform::kLinux);
    use_probe();
    set_ram(16 * kOneGiB);
  }
  // The probe and the memory service both hold pointers to this fixture, so they have to be
  // removed before it is gone.
  ~AdviceTest() override {
    restore_gpu_probe_for_test();
    set_memory_services_for_test(std::nullopt);
    base::set_platform_for_test(std::nullopt);
  }

  // machine_ is read when the probe is called, not when it is installed, so a test may fill it
  // afterwards.
  void use_probe() {
    GpuProbe p;
    p.probe_devices = [this] {
      ++probes_;
      return machine_;
    };
    p.model_fits = [this](long long bytes, const Json& d) {
      ++fit_calls_;
      // The factor equals the FIT_HEADROOM set below, so the fit check and the spare-memory sums
      // agree. A record without a memory figure counts as 0 bytes and fits no model of positive
      // size.
      return static_cast<double>(base::get_int(d, "device_local_bytes", 0)) >= static_cast<double>(bytes) * 1.5;
    };
    p.FIT_HEADROOM = 1.5;
    p.describe = [] { return std::string("discrete test 8.0 GB"); };
    set_gpu_probe_for_test(p);
  }
  // Installs an unavailable probe, which is not the same as restoring the real one.
  void no_probe() { set_gpu_probe_for_test(std::nullopt); }

  // Installed memory as the platform reports it; 0 makes the figure unknown.
  void set_ram(long long bytes) {
    MemoryServices s;
    // Reports the memory as 4096-byte pages, so a figure that is not a multiple of 4096 is rounded
    // down. One memory question can read both values, which is why tests check ram_reads_ for more
    // than zero and not for an exact count.
    s.sysconf = [this, bytes](SysconfName name) -> long long {
      ++ram_reads_;
      if (bytes == 0) return -1;
      return name == SysconfName::kPageSize ? 4096 : bytes / 4096;
    };
    set_memory_services_for_test(s);
  }

  testing::EnvGuard env_;
  // Empty by default: the fake machine has no GPU until a test gives it one.
  Json machine_ = Json::array();
  int probes_ = 0;
  int fit_calls_ = 0;
  int ram_reads_ = 0;
};

// The table passes size 0 to check the ranking alone; the calls after it add the fit check, the
// probe and its absence. The "cpu" and "other" records have the most memory in the table, which
// shows that type excludes them whatever their size.
TEST_F(AdviceTest, PickDeviceChoosesByTypeThenMemory) {
  const Json igpu = dev("i", "integrated", 16 * kOneGiB), d4 = dev("d4", "discrete", 4 * kOneGiB),
             d8 = dev("d8", "discrete", 8 * kOneGiB), d4b = dev("d4b", "discrete", 4 * kOneGiB),
             virt = dev("v", "virtual", 32 * kOneGiB), cpu = dev("c", "cpu", 64 * kOneGiB),
             other = dev("o", "other", 64 * kOneGiB);
  struct Case {
    const char* name;
    Json devices;
    std::optional<bool> allow;
    std::optional<Json> want;
  } cases[] = {
      {"integrated not allowed", Json::array({igpu}), false, std::nullopt},
      {"integrated allowed", Json::array({igpu}), true, igpu},
      {"more memory first", Json::array({d4, d8}), false, d8},
      {"type before memory", Json::array({igpu, d4}), true, d4},
      {"integrated before virtual", Json::array({virt, igpu}), true, igpu},
      {"equal keeps input order", Json::array({d4, d4b}), false, d4},
      {"cpu and other never", Json::array({cpu, other, Json{{"device_local_bytes", kOneGiB}}}), true, std::nullopt},
      {"empty list", Json::array(), true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_device(0, c.devices, c.allow), c.want) << c.name;
  }
  EXPECT_EQ(probes_, 0);     // a given list is never probed
  EXPECT_EQ(fit_calls_, 0);  // size 0: no fit check

  // With a size, only devices the probe says fit are kept.
  EXPECT_EQ(pick_device(3 * kOneGiB, Json::array({d4, d8}), false), d8);
  // With the factor of 1.5, 3 GiB needs 4.5 and drops the 4 GiB card, while 6 GiB needs 9 and
  // drops both.
  EXPECT_EQ(pick_device(6 * kOneGiB, Json::array({d4, d8}), false), std::nullopt);
  // Two devices are checked in each of the two calls.
  EXPECT_EQ(fit_calls_, 4);

  // Without a list the probe is asked.
  machine_ = Json::array({d4});
  EXPECT_EQ(pick_device(), d4);
  EXPECT_EQ(probes_, 1);

  // An unavailable probe gives nothing, even for a given list.
  no_probe();
  EXPECT_EQ(pick_device(0, Json::array({d8}), false), std::nullopt);
  // The model is a single byte, so only the missing probe can make this false.
  EXPECT_FALSE(fits_on_gpu(1, Json::array({d8}), false));
}

// Only an unset variable, an empty one and "0" keep integrated GPUs out; "false" lets them in like
// any other text. The calls leave allow_integrated out, since a given value would keep the
// variable from being read.
TEST_F(AdviceTest, IntegratedGpuSwitch) {
  const Json igpu = dev("i", "integrated", 16 * kOneGiB);
  struct Case {
    std::optional<std::string> value;
    bool allowed;
  } cases[] = {{std::nullopt, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}, {"false", true}};
  for (const auto& c : cases) {
    if (c.value) {
      env_.set("TAMBERLOW_ALLOW_INTEGRATED_GPU", *c.value);
    } else {
      env_.unset("TAMBERLOW_ALLOW_INTEGRATED_GPU");
    }
    EXPECT_EQ(pick_device(0, Json::array({igpu})).has_value(), c.allowed) << c.value.value_or("(unset)");
  }
}

TEST_F(AdviceTest, BrokenRecordsAndProbes) {
  const Json no_memory = Json::array({Json{{"type", "discrete"}}});
  // Size 0 skips the fit check, so the record without a memory figure reaches the ranking, which
  // throws.
  EXPECT_THROW(pick_device(0, no_memory, false), std::invalid_argument);
  // Here the size is 1, and the fake fit check drops the record before the ranking. The answer is
  // false because no device is left, not because of an exception.
  EXPECT_FALSE(fits_on_gpu(1, no_memory, false));
  // This asks for a device with size 0, so it meets the exception and gives its permissive answer.
  EXPECT_TRUE(tts_should_use_gpu("small.en", no_memory, false));

  GpuProbe failing;
  failing.probe_devices = []() -> Json { throw std::runtime_error("probe failed"); };
  failing.model_fits = [](long long, const Json&) { return true; };
  failing.describe = [] { return std::string("?"); };
  set_gpu_probe_for_test(failing);
  // pick_device lets the probe's failure through; the callers below turn it into false for the fit
  // and true for the sharing checks.
  EXPECT_THROW(pick_device(), std::runtime_error);
  EXPECT_FALSE(fits_on_gpu(1));
  EXPECT_TRUE(tts_should_use_gpu());
  EXPECT_TRUE(live_preview_viable());
}

// Walks through the outcomes in the order the code tries them: unknown key, light model, fit on
// the GPU, then the fallback under various memory figures and catalogs.
TEST_F(AdviceTest, DictationModelAdvice) {
  const Json none = Json::array();
  const std::string heavy =
      " does not fit any usable GPU, and CPU decode of a model this heavy is far slower than realtime (measured RTF "
      "32) - using ";
  using Pick = std::pair<std::string, std::string>;

  EXPECT_EQ(pick_dictation_model("whisper-xl", none), (Pick{"whisper-xl", "unknown model; left as-is"}));
  EXPECT_EQ(pick_dictation_model("small.en", none), (Pick{"small.en", "small.en is small enough to run anywhere"}));
  // "large-v3" needs 1,081,000,000 x 1.5 = 1,621,500,000 bytes, well within 8 GiB.
  EXPECT_EQ(pick_dictation_model("large-v3", Json::array({dev("d", "discrete", 8 * kOneGiB)})),
            (Pick{"large-v3", "large-v3 fits on the GPU"}));

  // The sizes in the message are divided by 1,048,576 and rounded: 1,081,000,000 bytes read as
  // 1031 MB and 539,000,000 as 514.
  struct Fallback {
    std::string preferred;
    std::optional<long long> ram;
    std::string chosen;
    std::string mb;
  } fallbacks[] = {
      {"large-v3", 17179869184, "small.en", "1031"},
      {"medium.en", std::nullopt, "small.en", "514"},    // the machine's 16 GiB
      {"large-v3-turbo", 3321225472, "base.en", "547"},  // budget 100,000,000
      {"large-v3", 2147483648, "tiny.en", "1031"},       // budget below zero
      {"large-v3", 0, "small.en", "1031"},               // unknown: no budget
  };
  for (const auto& f : fallbacks) {
    ram_reads_ = 0;
    EXPECT_EQ(pick_dictation_model(f.preferred, none, f.ram),
              (Pick{f.chosen, f.preferred + " (" + f.mb + " MB)" + heavy + f.chosen}))
        << f.preferred << " " << f.ram.value_or(-1);
    EXPECT_EQ(ram_reads_ > 0, !f.ram.has_value());  // a given figure (0 too) is never replaced
  }

  // A catalog without "small.en" starts from "tiny.en" and affords nothing larger.
  const ModelCatalog small = {{"tiny.en", 1000}, {"base.en", 2000}, {"large-v3", 5000}};
  // The cap is the 1000 bytes this catalog gives "tiny.en", so "base.en" at 2000 is refused in
  // spite of 16 GiB of RAM.
  EXPECT_EQ(pick_dictation_model("large-v3", none, 17179869184, small).first, "tiny.en");
  // Neither "small.en" nor "tiny.en": the library's "small.en" size caps the choice.
  const ModelCatalog odd = {{"base.en", 60000000}, {"medium.en", 539000000}, {"large-v3", 1081000000}};
  // "base.en" is under the 190,000,000 cap and "medium.en" at 539,000,000 is over it; the absent
  // "tiny.en" is just skipped.
  EXPECT_EQ(pick_dictation_model("large-v3", none, 17179869184, odd).first, "base.en");
  // An empty catalog is the library's own.
  EXPECT_EQ(pick_dictation_model("large-v3", none, 17179869184, ModelCatalog{}).first, "small.en");

  // Without a probe a GPU-only model never fits.
  no_probe();
  EXPECT_EQ(pick_dictation_model("large-v3", std::nullopt, 17179869184).first, "small.en");
}

// Without the switch the advice is given before any device is asked for, hence the probe count of
// zero. Setting it brings the ordinary checks back.
TEST_F(AdviceTest, MacOSHasNoGate) {
  base::set_platform_for_test(Platform::kDarwin);
  EXPECT_FALSE(_gate_applies());
  EXPECT_EQ(pick_dictation_model("large-v3"),
            (std::pair<std::string, std::string>{"large-v3",
                                                 "macOS (Metal/unified memory) \xE2\x80\x94 no capability gate"}));
  EXPECT_EQ(pick_dictation_model("tiny").second, "unknown model; left as-is");  // checked before the platform
  EXPECT_TRUE(tts_should_use_gpu("large-v3"));
  EXPECT_TRUE(live_preview_viable("large-v3"));
  EXPECT_EQ(probes_, 0);

  env_.set("TAMBERLOW_FORCE_VULKAN_PROBE", "1");
  EXPECT_TRUE(_gate_applies());
  EXPECT_FALSE(tts_should_use_gpu("large-v3"));  // the machine has no GPU
  EXPECT_EQ(probes_, 1);

  // Windows has the gate with no switch set; only macOS looks at the variable.
  base::set_platform_for_test(Platform::kWin32);
  env_.unset("TAMBERLOW_FORCE_VULKAN_PROBE");
  EXPECT_TRUE(_gate_applies());
}

// Checks both sharing answers around the exact limit, then a pair of devices on which they differ.
TEST_F(AdviceTest, SpeechSharingTheGpu) {
  // small.en needs 190,000,000 x 1.5 = 285,000,000 bytes; 1 GiB must stay free.
  const long long edge = kOneGiB + 285000000;
  struct Case {
    const char* name;
    std::optional<std::string> key;
    Json devices;
    bool tts;
    bool preview;
  } cases[] = {
      {"no usable GPU", "small.en", Json::array({dev("i", "integrated", 64 * kOneGiB)}), false, false},
      {"exactly enough", "small.en", Json::array({dev("d", "discrete", edge)}), true, true},
      {"one byte short", "small.en", Json::array({dev("d", "discrete", edge - 1)}), false, false},
      {"unknown key is small.en", "whisper-xl", Json::array({dev("d", "discrete", edge)}), true, true},
      {"no key is small.en", std::nullopt, Json::array({dev("d", "discrete", edge)}), true, true},
      {"large model, big card", "large-v3", Json::array({dev("d", "discrete", 8 * kOneGiB)}), true, true},
      {"large model, small card", "large-v3", Json::array({dev("d", "discrete", 2 * kOneGiB)}), false, false},
  };
  // The last row fails on spare memory and not on fit: 2 GiB holds the 1,621,500,000 bytes of
  // "large-v3" but leaves only 525,983,648, under the 1 GiB that both checks require.
  for (const auto& c : cases) {
    EXPECT_EQ(tts_should_use_gpu(c.key, c.devices, false), c.tts) << c.name;
    EXPECT_EQ(live_preview_viable(c.key, c.devices, false), c.preview) << c.name;
  }

  // Text-to-speech takes the best device without a fit check; the preview
  // needs a device the dictation model fits on.
  const Json two = Json::array({dev("small", "discrete", 600000000), dev("big", "integrated", 8 * kOneGiB)});
  // The preview calls in the table above have already raised the counter.
  fit_calls_ = 0;
  // The discrete card wins on type even though the integrated one has far more memory, and
  // 600,000,000 bytes cannot cover the dictation model.
  EXPECT_FALSE(tts_should_use_gpu("large-v3", two, true));  // the discrete one, too small
  EXPECT_EQ(fit_calls_, 0);
  EXPECT_TRUE(live_preview_viable("large-v3", two, true));  // only the integrated one fits
  // One check for each of the two devices, all from the preview call.
  EXPECT_EQ(fit_calls_, 2);

  no_probe();
  // With a working probe the same empty list would give false; an unavailable probe is permissive
  // before the list is looked at.
  EXPECT_TRUE(tts_should_use_gpu("large-v3", Json::array()));
  EXPECT_TRUE(live_preview_viable("large-v3", Json::array()));
}

// Covers each half of the description being known and unknown, then compares the whole report as
// text, which fixes its column widths and arrows too.
TEST_F(AdviceTest, DescriptionAndReport) {
  EXPECT_EQ(describe(), "16.0 GB RAM; discrete test 8.0 GB");
  no_probe();
  EXPECT_EQ(describe(), "16.0 GB RAM; accel_scan unavailable");
  set_ram(0);
  EXPECT_EQ(describe(), "RAM unknown; accel_scan unavailable");

  // The probe is still unavailable here, so the GPU-only models all fall back; 16 GiB would afford
  // more, but the cap holds them to "small.en".
  set_ram(16 * kOneGiB);
  const std::string heavy =
      " does not fit any usable GPU, and CPU decode of a model this heavy is far slower than realtime (measured RTF "
      "32) - using small.en";
  EXPECT_EQ(capability_report(),
            "machine: 16.0 GB RAM; accel_scan unavailable\n"
            "gate applies on linux: True\n"
            "\n"
            "  tiny.en             tiny.en          tiny.en is small enough to run anywhere\n"
            "  base.en             base.en          base.en is small enough to run anywhere\n"
            "  small.en            small.en         small.en is small enough to run anywhere\n"
            "  medium.en        -> small.en         medium.en (514 MB)" +
                heavy +
                "\n"
                "  large-v3-turbo   -> small.en         large-v3-turbo (547 MB)" +
                heavy +
                "\n"
                "  large-v3         -> small.en         large-v3 (1031 MB)" +
                heavy + "\n");

  base::set_platform_for_test(Platform::kDarwin);
  EXPECT_THAT(capability_report(), ::testing::HasSubstr("\ngate applies on darwin: False\n"));
}

// The program sees the real machine, so only lines that do not depend on its memory or GPU are
// compared closely. "tiny.en" is a safe row to check because a light model is kept without a
// device being asked for. The second line expects the test to run on Linux.
TEST(CapabilityReport, ProgramPrintsTheReport) {
  auto r = base::run_capture({CAPABILITY_REPORT_BIN}, std::chrono::seconds(20));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = base::split_lf(r.out);
  ASSERT_EQ(lines.size(), 10u) << r.out;  // 3 + 6 models + the empty piece after the last line feed
  EXPECT_THAT(lines[0], ::testing::StartsWith("machine: "));
  EXPECT_EQ(lines[1], "gate applies on linux: True");
  EXPECT_EQ(lines[2], "");
  EXPECT_THAT(lines[3], ::testing::StartsWith("  tiny.en             tiny.en          "));
}

}  // namespace
}  // namespace tamberlow::capability
