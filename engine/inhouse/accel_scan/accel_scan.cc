/*
 * Builds JSON records of a machine's display controllers from sysfs and turns such records into a
 * fit verdict or a one-line text. A probe first runs nvidia-smi and parses its output into a map
 * from PCI address to MiB. The scan then walks the card folders and joins NVIDIA cards to that map
 * by the address that ends their resolved device path. Both sides of the join pass through the
 * same key function, so the two must keep using it. No result is kept between probes.
 */
#include "engine/inhouse/accel_scan/accel_scan.h"

#include "engine/base/files.h"
#include "engine/base/process.h"
#include "engine/base/text.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fmt/format.h>
#include <vector>

namespace tamberlow::accel_scan {

namespace {

constexpr const char* kDrmDir = "/sys/class/drm";
constexpr std::chrono::milliseconds kSmiTimeout{5000};
// An AMD device whose own memory is this large is a card, not the carve-out
// an APU's firmware sets aside from system RAM.
constexpr long long kAmdDiscreteMinBytes = 2LL << 30;
constexpr long long kMib = 1048576;

// PCI vendor ids of the emulated adapters of virtual machines.
const char* const kVirtualVendors[] = {"0x1af4", "0x15ad", "0x1234", "0x1b36", "0x80ee", "0x1414"};

std::string read_trimmed(const std::string& path) {
  auto text = base::read_file(path);
  return text ? base::strip(*text) : "";
}

// The last "bus:device.function" part of a PCI address, lower-cased, so the
// 4-digit domain of sysfs and the 8-digit one of nvidia-smi compare equal.
std::string pci_key(const std::string& address) {
  const std::string a = base::lower(base::strip(address));
  const auto dot = a.rfind('.');
  // Text that doesn't have the shape of an address is returned whole. With "00000000:01:00.0" the
  // dot is at 14 and the colons before it at 11 and 8, so the key is "01:00.0"; an address without
  // a domain has no earlier colon and stays as it is.
  if (dot == std::string::npos) return a;
  const auto colon = a.rfind(':', dot);
  // A colon at 0 must stop here, since colon - 1 would wrap round and search the whole string.
  if (colon == std::string::npos || colon == 0) return a;
  const auto prev = a.rfind(':', colon - 1);
  return prev == std::string::npos ? a : a.substr(prev + 1);
}

bool is_card_node(const std::string& name) {
  // Connector entries such as "card0-HDMI-A-1" fail the digit test. The size test rejects a bare
  // "card", which all_of would accept as an empty range.
  if (name.size() <= 4 || name.compare(0, 4, "card") != 0) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::map<std::string, long long> nvidia_memory() {
  const std::string smi = base::which("nvidia-smi");
  if (smi.empty()) return {};
  auto r =
      base::run_capture({smi, "--query-gpu=pci.bus_id,memory.total", "--format=csv,noheader,nounits"}, kSmiTimeout);
  // A failed run costs only the memory figures: the cards are still listed from sysfs.
  if (!r.started || r.timed_out || r.exit_code != 0) return {};
  return _parse_nvidia_smi(r.out);
}

}  // namespace

std::map<std::string, long long> _parse_nvidia_smi(const std::string& out) {
  std::map<std::string, long long> mib;
  for (const std::string& line : base::split_lf(out)) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    auto value = base::parse_int(line.substr(comma + 1));
    // A line without a positive number, such as "[N/A]", adds no entry, so the scan keeps its
    // sysfs figure for that card.
    if (value && *value > 0) mib[pci_key(line.substr(0, comma))] = *value;
  }
  return mib;
}

Json _scan_drm(const std::string& drm_dir, const std::map<std::string, long long>& nvidia_mib) {
  std::vector<std::string> cards;
  if (DIR* d = ::opendir(drm_dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (is_card_node(e->d_name)) cards.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  // card2 before card10.
  std::sort(cards.begin(), cards.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });

  Json devices = Json::array();
  for (const std::string& card : cards) {
    const std::string dev = drm_dir + "/" + card + "/device";
    if (!base::starts_with(read_trimmed(dev + "/class"), "0x03")) continue;  // display controllers only
    const std::string vendor_id = base::lower(read_trimmed(dev + "/vendor"));
    // Without a readable number in this file the size is 0, which stands for unknown.
    long long local = base::parse_int(read_trimmed(dev + "/mem_info_vram_total")).value_or(0);
    std::string vendor = vendor_id;
    std::string type = "other";
    if (std::find(std::begin(kVirtualVendors), std::end(kVirtualVendors), vendor_id) != std::end(kVirtualVendors)) {
      type = "virtual";
    } else if (vendor_id == "0x10de") {
      vendor = "nvidia";
      type = "discrete";
      char resolved[PATH_MAX];
      // The device entry is a link in sysfs, and only its target's last part is the PCI address.
      if (::realpath(dev.c_str(), resolved) != nullptr) {
        const std::string path = resolved;
        auto it = nvidia_mib.find(pci_key(path.substr(path.rfind('/') + 1)));
        if (it != nvidia_mib.end()) local = it->second * kMib;
      }
    } else if (vendor_id == "0x1002") {
      vendor = "amd";
      // 8589934592 bytes gives "discrete" and 536870912 "integrated"; an AMD device of unknown
      // size also counts as integrated.
      type = local >= kAmdDiscreteMinBytes ? "discrete" : "integrated";
    } else if (vendor_id == "0x8086") {
      vendor = "intel";
      type = "integrated";
    }
    devices.push_back(Json{{"name", card}, {"vendor", vendor}, {"type", type}, {"device_local_bytes", local}});
  }
  return devices;
}

Json probe_devices() {
#if defined(__linux__)
  return _scan_drm(kDrmDir, nvidia_memory());
#else
  return Json::array();
#endif
}

bool model_fits(long long model_bytes, const Json& device) {
  const long long local = base::get_int(device, "device_local_bytes", 0);
  // Compared as doubles because the headroom is fractional. Unknown memory reads as 0, so no model
  // of positive size fits.
  return static_cast<double>(local) >= static_cast<double>(model_bytes) * FIT_HEADROOM;
}

std::string describe_devices(const Json& devices) {
  if (!devices.is_array() || devices.empty()) return "no GPU found";
  std::vector<std::string> parts;
  for (const Json& d : devices) {
    std::string part = base::get_str(d, "type", "other") + " " + base::get_str(d, "vendor", "unknown");
    const long long local = base::get_int(d, "device_local_bytes", 0);
    if (local > 0) part += fmt::format(" {:.1f} GB", static_cast<double>(local) / 1073741824.0);
    parts.push_back(part);
  }
  return base::join(parts, ", ");
}

std::string describe() { return describe_devices(probe_devices()); }

}  // namespace tamberlow::accel_scan
