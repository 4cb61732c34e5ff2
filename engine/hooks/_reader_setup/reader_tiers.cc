/*
 * Finds the reader model file on disk or, failing that, downloads one sized to the machine's RAM.
 * The search goes through root folders in order and settles on the first match; the download lands
 * in a folder of that same search, so a later call finds it and fetches nothing. The body is
 * written to a side file, which takes the final name only once the fetch has ended without error.
 */
#include "engine/base/env.h"
#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/_reader_setup/reader_setup.h"
#include "engine/hooks/_weights_download/fetch.h"
#include "engine/hooks/_weights_download/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fmt/format.h>
#include <unistd.h>

namespace tamberlow::reader_setup {

using weights_download::join_path;

// pick_reader_tier takes the first match, so the order matters: a tier placed below the one with 0
// would never be chosen for a real amount of RAM.
const std::vector<ReaderTier> READER_TIERS = {
    {48, "Qwen3-32B-Q4_K_M", 20},
    {24, "Qwen3-8B-Q4_K_M", 5},
    {0, "Qwen3-4B-Q4_K_M", 2.5},
};

namespace {

constexpr const char* kReaderVar = "TAMBERLOW_READER_GGUF";
constexpr const char* kModelsRootVar = "TAMBERLOW_MODELS_ROOT";
constexpr const char* kFileName = "model.gguf";
constexpr const char* kExtension = ".gguf";
constexpr const char* kDownloadFolder = "reader";
const char* const kSearchFolders[] = {"reader", "reader32"};

constexpr double kBytesPerGib = 1073741824.0;
constexpr long long kUnknownRamBytes = 8589934592;  // 8 GiB: the smallest tier
constexpr long long kProgressEvery = 209715200;     // 200 MiB

// The entry names of a folder; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> list_names(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    // Copied at once, as the next readdir may overwrite the entry.
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// The folders a reader model is looked for in, in order.
std::vector<std::string> reader_roots() {
  std::vector<std::string> roots;
  if (std::string env = base::env_or_empty(kModelsRootVar); !env.empty()) roots.push_back(env);
  try {
    roots.push_back(weights_download::models_dir());
  } catch (...) {
    // Without a models folder the other root may still hold the reader.
  }
  return roots;
}

}  // namespace

const ReaderTier& pick_reader_tier(long long ram_bytes) {
  // The division keeps fractions: 23.5 GiB does not reach the tier of 24 and gets the 4B model.
  const double gb = static_cast<double>(ram_bytes) / kBytesPerGib;
  for (const ReaderTier& tier : READER_TIERS) {
    if (static_cast<double>(tier.min_ram_gb) <= gb) return tier;
  }
  return READER_TIERS.back();
}

long long _total_ram_bytes() {
  const long page = ::sysconf(_SC_PAGESIZE);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  if (page <= 0 || pages <= 0) return kUnknownRamBytes;
  return static_cast<long long>(page) * static_cast<long long>(pages);
}

std::string reader_gguf() {
  if (std::string env = base::env_or_empty(kReaderVar); !env.empty()) return env;
  // The root outranks the folder name: "reader32" under the first root is tried before "reader"
  // under the second.
  for (const std::string& root : reader_roots()) {
    for (const char* sub : kSearchFolders) {
      const std::string dir = join_path(root, sub);
      const std::string exact = join_path(dir, kFileName);
      if (base::file_exists(exact)) return exact;
      auto names = list_names(dir);
      if (!names) continue;
      std::vector<std::string> models;
      for (const std::string& n : *names) {
        if (base::ends_with(n, kExtension)) models.push_back(n);
      }
      // Byte order puts capitals first: "B.gguf" wins over "a.gguf".
      if (!models.empty()) return join_path(dir, *std::min_element(models.begin(), models.end()));
    }
  }
  return "";
}

std::string first_reader_place() {
  const std::vector<std::string> roots = reader_roots();
  return roots.empty() ? std::string() : join_path(join_path(roots.front(), kSearchFolders[0]), kFileName);
}

std::string ensure_reader(const weights_download::LogWriter& log) {
  if (std::string found = reader_gguf(); !found.empty()) return found;

  const ReaderTier& tier = pick_reader_tier(_total_ram_bytes());
  // The last "-Q" starts the quantisation: "Qwen3-8B-Q4_K_M" gives the family "Qwen3-8B", whose
  // file is asked for in "Qwen3-8B-GGUF".
  const auto cut = tier.name.rfind("-Q");
  const std::string family = cut == std::string::npos ? tier.name : tier.name.substr(0, cut);
  const std::string url =
      std::string(weights_download::HF) + "/Qwen/" + family + "-GGUF/resolve/main/" + tier.name + ".gguf";
  // The models folder takes the download even when TAMBERLOW_MODELS_ROOT names another root, since
  // reader_gguf searches both.
  const std::string dest = join_path(join_path(weights_download::models_dir(), kDownloadFolder), kFileName);
  std::filesystem::create_directories(std::filesystem::path(dest).parent_path());
  // Beside dest, so that the rename stays within one folder. "model.gguf.part" does not end in
  // ".gguf", so reader_gguf cannot take a half-written file for a model.
  const std::string tmp = dest + ".part";

  log(fmt::format("tamberlow-memory: downloading ask reader ({}, ~{:.1f} GB, one-time)...\n", tier.name,
                  tier.approx_gb));
  long long received = 0;
  std::string error =
      weights_download::fetch_to_file(weights_download::_hub_address(url), tmp, [&](std::string_view, long long done) {
        received = done;
        // The count may step over an exact multiple of 200 MiB, so a remainder below READ_BYTES is
        // enough: 209715200 leaves 0 and logs 200 MB.
        if (done % kProgressEvery < static_cast<long long>(weights_download::READ_BYTES)) {
          log(fmt::format("tamberlow-memory: reader {} MB...\n", done / 1048576));
        }
      });
  // Nothing here can verify the reader file, and once in place it is used
  // for good: an empty body is no model.
  if (error.empty() && received == 0) error = "empty response body";
  if (error.empty() && ::rename(tmp.c_str(), dest.c_str()) != 0) {
    error = "cannot rename to " + dest + ": " + std::strerror(errno);
  }
  if (!error.empty()) {
    log("tamberlow-memory: reader download FAILED: " + error + "\n");
    ::unlink(tmp.c_str());
    return "";
  }
  log("tamberlow-memory: reader ready.\n");
  return dest;
}

}  // namespace tamberlow::reader_setup
