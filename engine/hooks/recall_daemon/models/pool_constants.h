// Times, role arguments and ranks of the model pool, in one place. Every
// time is in seconds of the monotonic clock (_monotonic).
#pragma once

#include <array>
#include <string_view>

namespace tamberlow::recall_daemon::pool {

// --- Embed and rerank look-up ---------------------------------------------------

// Next health check of an environment URL after a healthy check.
inline constexpr double kEnvHealthyRecheckSec = 30.0;
// ...after a check that found it loading its model (HTTP 503): it serves
// within seconds, and memory should be back as soon as it does...
inline constexpr double kEnvLoadingRecheckSec = 2.0;
// ...and after checks it did not answer: a server opens its port a moment
// after it starts, and one being restarted is away for seconds, so it is
// asked again within seconds at first, each wait twice the one before, up
// to the longest.
inline constexpr double kEnvFirstFailedRecheckSec = 2.0;
inline constexpr double kEnvFailedRecheckSec = 60.0;
// Between those checks, the port of a URL that gave no answer is looked at
// this often (a connection, nothing sent, given this long): once a server
// listens there, it is checked at once; so is one loading, when its check
// comes.
inline constexpr double kPortWatchSec = 0.5;
inline constexpr double kPortWatchTimeoutSec = 0.25;
// Next health check of a started server after a healthy / failed check (a
// failed one also kills it).
inline constexpr double kStartedHealthyRecheckSec = 30.0;
inline constexpr double kStartedWedgedRecheckSec = 5.0;
// Next health check after a probe that failed on our side (no descriptor
// for its socket): it learnt nothing, so the server is kept and asked again
// soon.
inline constexpr double kProbeUnknownRecheckSec = 5.0;
// A role other than embed waits this long while the embed server is
// expected but not up.
inline constexpr double kEmbedFirstWaitSec = 10.0;
// Pause after an eviction before the gate is asked again, and the most
// evictions one look-up may ask for.
inline constexpr double kEvictionPauseSec = 0.5;
inline constexpr int kMaxEvictionAttempts = 2;
// Back-off after the gate refused, and after a failed start.
inline constexpr double kGateRefusedBackoffSec = 15.0;
inline constexpr double kStartFailedBackoffSec = 120.0;

inline constexpr const char* kEmbedUrlEnv = "TAMBERLOW_EMBED_URL";
inline constexpr const char* kEmbedGgufEnv = "TAMBERLOW_EMBED_GGUF";
inline constexpr const char* kRerankUrlEnv = "TAMBERLOW_RERANK_URL";
inline constexpr const char* kRerankGgufEnv = "TAMBERLOW_RERANK_GGUF";
inline constexpr const char* kLlmBinEnv = "TAMBERLOW_LLM_BIN";

// --- Extractor ---------------------------------------------------------------

inline constexpr const char* kLlmUrlEnv = "TAMBERLOW_LLM_URL";
inline constexpr const char* kExtractorGgufEnv = "TAMBERLOW_EXTRACTOR_GGUF";
inline constexpr const char* kExtractSpecEnv = "TAMBERLOW_EXTRACT_SPEC";
inline constexpr const char* kExtractSpecTypeEnv = "TAMBERLOW_EXTRACT_SPEC_TYPE";
inline constexpr const char* kExtractSeedEnv = "TAMBERLOW_EXTRACT_SEED";
inline constexpr std::string_view kDefaultExtractSpec = "1";
inline constexpr std::string_view kDefaultSpecType = "ngram-simple";
// Context tokens per extractor server slot.
inline constexpr int kExtractorCtxPerSlot = 5120;
// Completion limit when the caller gives none (or 0).
inline constexpr long long kDefaultCompletionTokens = 800;

// --- Reader ----------------------------------------------------------------------

// Context tokens of the reader server (one slot: the runtime's "-np 1").
inline constexpr int kReaderCtxTokens = 32768;

// --- Eviction -------------------------------------------------------------------

// Smaller is more important; a role may be evicted only for a requester of
// a smaller rank. Any other requester name ranks kUnknownRank.
struct RoleRank {
  std::string_view role;
  int rank;
};
inline constexpr std::array<RoleRank, 4> kRank{{{"embed", 0}, {"rerank", 1}, {"extractor", 2}, {"reader", 3}}};
inline constexpr int kUnknownRank = 99;

inline int rank_of(std::string_view role) {
  for (const RoleRank& r : kRank) {
    if (r.role == role) return r.rank;
  }
  return kUnknownRank;
}

}  // namespace tamberlow::recall_daemon::pool
