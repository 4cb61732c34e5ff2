/*
 * Tests the scan against a temporary folder laid out like sysfs, so the results don't depend on
 * the hardware of the machine. One test carries sample nvidia-smi text through the parser, the
 * scan and the description in turn, each step using the result of the one before. The other checks
 * the fit rule on both sides of its limit.
 */
#include "engine/inhouse/accel_scan/accel_scan.h"

#include "engine/testing/testing.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace tamberlow::accel_scan {
namespace {

// A DRM class folder laid out as sysfs shows it.
struct FakeSysfs {
  testing::TempDir dir;
  std::string drm() const { return dir.file("class/drm"); }
  // A negative vram writes no memory file, which is how a card of unknown size is made.
  void card(const std::string& name, const std::string& vendor, const std::string& cls, long long vram = -1,
            const std::string& pci = "") {
    std::string dev = "class/drm/" + name + "/device";
    if (!pci.empty()) {  // the device entry links to the PCI device, as in sysfs
      dev = "devices/" + pci;
      std::filesystem::create_directories(dir.file("class/drm/" + name));
      // The link is made before its target; the writes below fill the target in, and it must exist
      // by the time the scan resolves it.
      std::filesystem::create_directory_symlink(dir.file(dev), dir.file("class/drm/" + name + "/device"));
    }
    dir.write(dev + "/vendor", vendor + "\n");
    dir.write(dev + "/class", cls + "\n");
    if (vram >= 0) dir.write(dev + "/mem_info_vram_total", std::to_string(vram) + "\n");
  }
};

TEST(AccelScan, ScansDisplayDevicesAndTypesThem) {
  FakeSysfs fs;
  fs.card("card0", "0x10de", "0x030000", -1, "0000:01:00.0");
  fs.card("card1", "0x8086", "0x030000");
  fs.card("card2", "0x1002", "0x030000", 8589934592);
  fs.card("card3", "0x1002", "0x038000", 536870912);  // an APU's carve-out
  // Plain string order would put card10 before card2, so this name checks the numeric sort.
  fs.card("card10", "0x1af4", "0x030000");
  fs.card("card4", "0x10ec", "0x020000");  // a network controller: skipped
  fs.dir.write("class/drm/card0-HDMI-A-1/status", "connected\n");
  fs.dir.write("class/drm/renderD128/dev", "226:128\n");

  const auto smi = _parse_nvidia_smi("00000000:01:00.0, 8192\nbad line\n00000000:02:00.0, [N/A]\n");
  ASSERT_EQ(smi.size(), 1u);
  EXPECT_EQ(smi.at("01:00.0"), 8192);

  // card0 has no memory file, so its expected size can come only from the map: 8192 MiB x 1048576
  // = 8589934592 bytes.
  Json got = _scan_drm(fs.drm(), smi);
  Json want = Json::parse(R"([
    {"name": "card0", "vendor": "nvidia", "type": "discrete", "device_local_bytes": 8589934592},
    {"name": "card1", "vendor": "intel", "type": "integrated", "device_local_bytes": 0},
    {"name": "card2", "vendor": "amd", "type": "discrete", "device_local_bytes": 8589934592},
    {"name": "card3", "vendor": "amd", "type": "integrated", "device_local_bytes": 536870912},
    {"name": "card10", "vendor": "0x1af4", "type": "virtual", "device_local_bytes": 0}
  ])");
  EXPECT_EQ(got, want) << got.dump(1);
  EXPECT_EQ(describe_devices(got),
            "discrete nvidia 8.0 GB, integrated intel, discrete amd 8.0 GB, "
            "integrated amd 0.5 GB, virtual 0x1af4");

  EXPECT_EQ(_scan_drm(fs.dir.file("absent"), {}), Json::array());
  // Only the shape is checked, as the devices found differ between machines.
  EXPECT_TRUE(probe_devices().is_array());
}

TEST(AccelScan, FitKeepsHeadroom) {
  const Json gib{{"type", "discrete"}, {"device_local_bytes", 1073741824}};
  // 715827882 x 1.5 = 1073741823, one byte under the limit; one byte more in the model gives
  // 1073741824.5.
  EXPECT_TRUE(model_fits(715827882, gib));                  // x1.5 is just below 1 GiB
  EXPECT_FALSE(model_fits(715827883, gib));                 // and just above
  EXPECT_FALSE(model_fits(1, Json{{"type", "discrete"}}));  // unknown memory fits nothing
  EXPECT_TRUE(model_fits(0, gib));
  EXPECT_EQ(describe_devices(Json::array()), "no GPU found");
}

}  // namespace
}  // namespace tamberlow::accel_scan
