// accel_scan: finds the machine's GPUs and judges whether a model fits on
// one, for the speech front end's device advice.
//
// A device record is a JSON object:
//   "name"                the card's node name ("card0")
//   "vendor"              "nvidia", "amd", "intel", or the PCI vendor id
//   "type"                "discrete", "integrated", "virtual" or "other"
//   "device_local_bytes"  memory local to the device; 0 when unknown
// Linux only: the display devices under /sys/class/drm, with NVIDIA memory
// from nvidia-smi when it is installed. Elsewhere the list is empty.
#pragma once

#include "engine/base/value.h"

#include <map>
#include <string>

namespace tamberlow::accel_scan {

using base::Json;

// A model's footprint on a device is its file size times this: the weights
// plus the buffers of the decoder that runs them.
inline constexpr double FIT_HEADROOM = 1.5;

// The machine's GPUs, as a JSON array of device records (empty when none).
Json probe_devices();

// Whether a model of `model_bytes` fits in `device`'s local memory with
// FIT_HEADROOM to spare.
bool model_fits(long long model_bytes, const Json& device);

// One short line: the devices probe_devices finds, or "no GPU found".
std::string describe();
// The same for a given device list.
std::string describe_devices(const Json& devices);

// The probe's parts, open to tests.

// Device records of the "card<N>" entries of a DRM class folder (normally
// /sys/class/drm) that are display controllers. `nvidia_mib` gives NVIDIA
// memory in MiB by PCI address ("01:00.0": the bus, device and function,
// without the domain).
Json _scan_drm(const std::string& drm_dir, const std::map<std::string, long long>& nvidia_mib);

// "<pci bus id>, <memory MiB>" lines of nvidia-smi, keyed as _scan_drm wants.
std::map<std::string, long long> _parse_nvidia_smi(const std::string& out);

}  // namespace tamberlow::accel_scan
