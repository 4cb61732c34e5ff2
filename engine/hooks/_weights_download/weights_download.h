// Where the local model files of the downloadable roles live, and fetching a
// missing one from the model hub, verified against a pinned SHA-256 digest
// before it is put in place.
//
// Layout: <models folder>/<key>/model.gguf for the keys "embed", "reranker"
// and "extractor" (the reranking role's folder is "reranker"); a transfer in
// progress writes "model.gguf.part" beside it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberlow::weights_download {

using OptStr = std::optional<std::string>;

// The model hub's origin: scheme and host, no trailing slash.
inline constexpr std::string_view HF = "https://huggingface.co";

struct ModelSpec {
  std::string url;     // HF + the file's path on the hub
  long long mb;        // approximate size, for the start message only
  std::string label;   // what the model is, for the start message
  std::string sha256;  // expected digest: 64 lower-case hex digits; "" = not pinned yet
};

// The downloadable models in the order ensure_all works through them.
const std::vector<std::pair<std::string, ModelSpec>>& MODELS();

// Each MODELS key with the path of its installed file, or nullopt; always
// all three keys, in MODELS order.
using ModelPaths = std::vector<std::pair<std::string, OptStr>>;

// Receives each message whole, with its final line feed.
using LogWriter = std::function<void(const std::string&)>;
// The default writer: the text unchanged to standard error.
void stderr_log(const std::string& message);

// An editor extension's models folder that already holds the embedding
// model, the first of the known editors in order; nullopt when none does.
OptStr _extension_models_dir();

// TAMBERLOW_MEMORY_MODELS when set and not empty (used as it stands), else an
// editor extension's folder, else "memory-models" in the data root, else
// ~/.tamberlow-memory/models. Resolved afresh on every call; nothing is made.
std::string models_dir();

// models_dir()/<key>/model.gguf, for any key.
std::string model_path(const std::string& key);

// model_path(key) when a file above 1,000,000 bytes is there (a smaller one
// is a leftover, an error page or a stub, not a model); nothing is fetched.
OptStr installed_model(const std::string& key);

// The installed file of `key` (installed_model), else a download: streamed to "<dest>.part" with the digest computed
// over the bytes as written, then renamed into place when the digest matches
// the pinned one. nullopt when the download failed or did not verify; a
// model whose digest is not pinned is never downloaded.
// Throws std::out_of_range for a key outside MODELS (before anything
// happens) and std::filesystem::filesystem_error when the role folder cannot
// be made; an exception from `log` passes through.
OptStr ensure_model(const std::string& key, const LogWriter& log = stderr_log);

// Picks the keys ensure_all leaves alone.
using KeyPick = std::function<bool(std::string_view key)>;

// ensure_model for every key in MODELS order; a failed key does not stop the
// later ones. A key `leave_alone` picks is neither looked for nor fetched:
// its path is nullopt.
ModelPaths ensure_all(const LogWriter& log = stderr_log, const KeyPick& leave_alone = {});

// The address a download of `url` goes to: `url` itself, unless a test has
// put a loopback origin in place of HF.
std::string _hub_address(const std::string& url);

}  // namespace tamberlow::weights_download
