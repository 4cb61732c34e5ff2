/*
 * Finds the folder that holds the local model files and, when a file is missing, fetches it and
 * puts it in place only after its SHA-256 matches. ensure_model is the main path: look for an
 * installed file, make the role folder, refuse without a usable digest, stream to a ".part" file
 * while hashing, compare, then rename. ensure_all runs that path once per table entry and collects
 * the results. The one piece of shared mutable state is the test hub, whose mutex is taken
 * whenever an address or an expected digest is resolved, so a test can redirect both without
 * touching the table.
 */
#include "engine/hooks/_weights_download/weights_download.h"

#include "engine/base/files.h"
#include "engine/base/hash.h"
#include "engine/hooks/_statedir/statedir.h"
#include "engine/hooks/_weights_download/fetch.h"
#include "engine/hooks/_weights_download/hub_seam.h"
#include "engine/hooks/_weights_download/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::weights_download {

namespace {

constexpr const char* kModelsVar = "TAMBERLOW_MEMORY_MODELS";
constexpr const char* kFileName = "model.gguf";
constexpr const char* kPartSuffix = ".part";
constexpr const char* kMsgPrefix = "tamberlow-memory: ";
// A file at most this large is a leftover (an error page, a stub), not a model.
constexpr long long kInstalledMinBytes = 1000000;
constexpr long long kProgressEvery = 104857600;  // 100 MiB

// Editors whose extension storage may hold our models, in order of preference.
const char* const kEditors[] = {"Code", "Code - Insiders", "VSCodium", "Cursor", "Windsurf"};

// The three digests are those of the exact files the URL paths name. They
// could not be taken where this was built, so they are left empty, and an
// empty digest refuses the download: a file is never installed unverified.
// Pin each as 64 lower-case hex digits to enable the download.
const std::vector<std::pair<std::string, ModelSpec>>& table() {
  // Built once, on first use, and never changed afterwards, so ensure_model may keep a pointer to
  // an entry while it works. The order here is the order of MODELS() and of ensure_all's result.
  static const std::vector<std::pair<std::string, ModelSpec>> models = {
      {"embed",
       {std::string(HF) + "/Qwen/Qwen3-Embedding-0.6B-GGUF/resolve/main/Qwen3-Embedding-0.6B-Q8_0.gguf", 600,
        "semantic embeddings (Qwen3-Embedding-0.6B)", ""}},
      {"reranker",
       {std::string(HF) + "/gpustack/bge-reranker-v2-m3-GGUF/resolve/main/bge-reranker-v2-m3-Q8_0.gguf", 640,
        "retrieval reranker (bge-reranker-v2-m3)", ""}},
      {"extractor",
       {std::string(HF) + "/Qwen/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q6_K.gguf", 3300, "capture extractor (Qwen3-4B)",
        ""}},
  };
  return models;
}

// What a test put in place of the hub.
struct TestHub {
  // Guards the three fields below.
  std::mutex mu;
  // While false, the origin and the digests are ignored.
  bool active = false;
  std::string origin;
  std::map<std::string, std::string> digests;
};
TestHub& test_hub() {
  static TestHub hub;
  return hub;
}

// A digest the test gave for this key wins. With a test hub active but no entry for the key, the
// table's value still applies, so redirecting the address alone does not loosen the check.
std::string expected_digest(const std::string& key, const ModelSpec& spec) {
  TestHub& hub = test_hub();
  std::lock_guard lock(hub.mu);
  if (hub.active) {
    if (auto it = hub.digests.find(key); it != hub.digests.end()) return it->second;
  }
  return spec.sha256;
}

// Accepts exactly 64 characters from 0-9 and a-f. Upper case is refused because ensure_model later
// compares the digests as plain strings.
bool is_pinned(const std::string& digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string failure_message(const std::string& key, const std::string& what) {
  return std::string(kMsgPrefix) + "download of " + key + " FAILED: " + what + "\n";
}

// Reads errno, so call it straight after the failing system call, before anything else can
// overwrite it.
std::string errno_text(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

const std::vector<std::pair<std::string, ModelSpec>>& MODELS() { return table(); }

// Writes by length rather than as a C string, then flushes so that a progress message shows at
// once during a long transfer.
void stderr_log(const std::string& message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fflush(stderr);
}

// Swaps only a leading HF: with a test hub active, HF + "/a/b" becomes the hub's origin + "/a/b".
// A url shorter than HF simply fails the comparison, since the substr is clipped to its length.
std::string _hub_address(const std::string& url) {
  TestHub& hub = test_hub();
  std::lock_guard lock(hub.mu);
  if (hub.active && std::string_view(url).substr(0, HF.size()) == HF) return hub.origin + url.substr(HF.size());
  return url;
}

ScopedTestHub::ScopedTestHub(std::string origin, std::map<std::string, std::string> digests) {
  TestHub& hub = test_hub();
  std::lock_guard lock(hub.mu);
  hub.active = true;
  hub.origin = std::move(origin);
  hub.digests = std::move(digests);
}

// Clears the state rather than bringing back an earlier one, so after any ScopedTestHub ends,
// addresses and digests come from the table again.
ScopedTestHub::~ScopedTestHub() {
  TestHub& hub = test_hub();
  std::lock_guard lock(hub.mu);
  hub.active = false;
  hub.origin.clear();
  hub.digests.clear();
}

// Builds <base>/<editor>/User/globalStorage/tamberlow.tamberlow/memory-models for each editor in
// turn, where the base is the platform's folder for application settings.
OptStr _extension_models_dir() {
  const std::string home = statedir::home_folder();
#if defined(__APPLE__)
  const std::string base = join_path(join_path(home, "Library"), "Application Support");
#elif defined(_WIN32)
  const char* appdata = std::getenv("APPDATA");
  const std::string base = appdata ? std::string(appdata) : home;
#else
  const std::string base = join_path(home, ".config");
#endif
  for (const char* editor : kEditors) {
    std::string candidate = base;
    for (const char* part : {editor, "User", "globalStorage", "tamberlow.tamberlow", "memory-models"}) {
      candidate = join_path(candidate, part);
    }
    // Only the embedding model decides: it is the one every install has.
    if (base::file_exists(join_path(join_path(candidate, "embed"), kFileName))) return candidate;
  }
  return std::nullopt;
}

std::string models_dir() {
  if (const char* env = std::getenv(kModelsVar); env && *env) return env;
  if (OptStr ext = _extension_models_dir()) return *ext;
  try {
    return join_path(statedir::TAMBERLOW_ROOT(), "memory-models");
  } catch (...) {
    // The data root is out of reach; a folder under home still works.
    return join_path(join_path(statedir::home_folder(), ".tamberlow-memory"), "models");
  }
}

std::string model_path(const std::string& key) { return join_path(join_path(models_dir(), key), kFileName); }

// Goes by size alone and does not read the content. stat follows symbolic links, so a link to a
// large enough file counts, and any stat error is treated as not installed.
OptStr installed_model(const std::string& key) {
  const std::string dest = model_path(key);
  struct stat st;
  if (::stat(dest.c_str(), &st) == 0 && st.st_size > kInstalledMinBytes) return dest;
  return std::nullopt;
}

OptStr ensure_model(const std::string& key, const LogWriter& log) {
  const ModelSpec* spec = nullptr;
  for (const auto& [name, entry] : table()) {
    if (name == key) spec = &entry;
  }
  if (spec == nullptr) throw std::out_of_range("unknown model key: " + key);

  // Comes before the folder is made and the digest is looked up, so a file put in by hand is
  // accepted even for a model with no pinned digest.
  if (OptStr installed = installed_model(key)) return installed;

  const std::string dest = model_path(key);
  std::filesystem::create_directories(std::filesystem::path(dest).parent_path());
  // The partial file sits in the same folder as the target, so the final rename stays within one
  // file system and replaces the target in one step.
  const std::string tmp = dest + kPartSuffix;

  const std::string expected = expected_digest(key, *spec);
  if (!is_pinned(expected)) {
    log(failure_message(
        key,
        "no sha256 digest is pinned for this file, so it is not downloaded; put the file in place by hand as " + dest));
    return std::nullopt;
  }

  log(std::string(kMsgPrefix) + "downloading " + spec->label + " (~" + std::to_string(spec->mb) +
      " MB, one-time)...\n");

  // Hashing each chunk as it arrives spares a second read of a file that can be several gigabytes.
  base::Sha256 digest;
  std::string error = fetch_to_file(_hub_address(spec->url), tmp, [&](std::string_view chunk, long long done) {
    digest.update(chunk.data(), chunk.size());
    // The running total seldom lands exactly on a multiple of 100 MiB, so a window READ_BYTES wide
    // after each multiple triggers the message. For example, 105,000,000 leaves a remainder of
    // 142,400 and, if that is inside the window, prints 105,000,000 >> 20 = 100 MB.
    if (done % kProgressEvery < static_cast<long long>(READ_BYTES)) {
      log(std::string(kMsgPrefix) + key + " " + std::to_string(done >> 20) + " MB...\n");
    }
  });

  if (error.empty()) {
    const std::string got = digest.hex_digest();
    if (got != expected) {
      // The message says the file was discarded, so it is sent only once the unlink has succeeded.
      // Otherwise the error goes through the general failure path below.
      if (::unlink(tmp.c_str()) == 0) {
        log(std::string(kMsgPrefix) + key + " FAILED integrity check (sha256 " + got.substr(0, 16) + ", expected " +
            expected.substr(0, 16) + ") \xE2\x80\x94 file discarded.\n");
        return std::nullopt;
      }
      error = errno_text("cannot delete", tmp);
    } else if (::rename(tmp.c_str(), dest.c_str()) != 0) {
      error = errno_text("cannot rename to", dest);
    } else {
      log(std::string(kMsgPrefix) + key + " ready (sha256 verified).\n");
      return dest;
    }
  }

  // Reached by a failed transfer, a rejected file that could not be deleted, and a failed rename.
  // An existing file at dest has not been touched in any of these cases.
  log(failure_message(key, error));
  ::unlink(tmp.c_str());  // may never have been made; nothing to do then
  return std::nullopt;
}

// Works through the keys one after another. A failure that ensure_model reports as nullopt lets
// the loop go on, but an exception from it ends the whole run and no partial result is returned.
ModelPaths ensure_all(const LogWriter& log, const KeyPick& leave_alone) {
  ModelPaths out;
  for (const auto& entry : table()) {
    const std::string& key = entry.first;
    // An empty leave_alone tests as false, so by default each key is handled. In the result, a
    // skipped key looks the same as a failed one.
    out.emplace_back(key, leave_alone && leave_alone(key) ? std::nullopt : ensure_model(key, log));
  }
  return out;
}

}  // namespace tamberlow::weights_download
