// Behaviour switches of the stand-in, read once from STANDIN_* environment
// variables at start. They let tests reach the failure paths of clients.
#pragma once

#include <string>
#include <vector>

namespace tamberlow::standin {

struct Switches {
  int warmup_probes = 0;          // STANDIN_WARMUP_PROBES: /health answers 503 this many times
  bool never_healthy = false;     // STANDIN_NEVER_HEALTHY=1
  bool exit_at_once = false;      // STANDIN_EXIT_AT_ONCE=1
  bool ignore_sigterm = false;    // STANDIN_IGNORE_SIGTERM=1
  int delay_ms = 0;               // STANDIN_DELAY_MS
  std::string hold_file;          // STANDIN_HOLD_FILE: a model request waits while this file exists
  std::string hold_bulk_file;     // STANDIN_HOLD_BULK_FILE: ... an embedding request of two or more texts
  std::string argv_file;          // STANDIN_ARGV_FILE
  std::string last_request_file;  // STANDIN_LAST_REQUEST_FILE
  bool wrong_count = false;       // STANDIN_WRONG_COUNT=1
  bool shuffle = false;           // STANDIN_SHUFFLE=1
  int fail_status = 0;            // STANDIN_FAIL_STATUS (0: off)
  std::string refusal;            // STANDIN_REFUSAL: the words of a refusal for size ("older", "count", "batch1", "proxy413")
  bool no_props = false;          // STANDIN_NO_PROPS=1: /props answers 404
  // STANDIN_SIZES_FILE: while this file exists, the size options it holds
  // ("-c 8192 -ub 512") stand for the command line's, read at each request:
  // the server as started again at the same port with them, no request between.
  std::string sizes_file;
  // STANDIN_413_AT: the model requests (counted from 1 in arrival order)
  // answered 413 with a proxy's page whatever their size ("3" or "3,4").
  std::vector<long long> proxy413_at;
  std::string null_vector;        // STANDIN_NULL_VECTOR: an input holding this text gets a vector of nulls
  std::string drop_vector;        // STANDIN_DROP_VECTOR: ... no item in the reply
  std::string short_vector;       // STANDIN_SHORT_VECTOR: ... a vector one component short
  std::string reject_text;        // STANDIN_REJECT: a request holding such an input fails (not for its size)
  std::string reject_as;          // STANDIN_REJECT_AS: how it fails ("400", "nan"; "": HTTP 500)
  bool all_null = false;          // STANDIN_ALL_NULL=1: every vector is a list of nulls
  std::string zero_vectors_file;  // STANDIN_ZERO_VECTORS_FILE: every vector is zeros while this file exists
  std::string rerank_index;       // STANDIN_RERANK_INDEX: the best result's index "out" of range, or a "repeat"
  std::string script_file;        // STANDIN_SCRIPT
  bool silent_chat = false;       // STANDIN_SILENT_CHAT=1: no echo, an empty content
  int load_ms = 0;                // STANDIN_LOAD_MS: every endpoint answers "Loading model" this long
  std::string load_file;          // STANDIN_LOAD_FILE: ... and while this file exists
  double ms_per_token = 0.0;      // STANDIN_MS_PER_TOKEN: a served request holds its slot this long a token
  std::string request_log;        // STANDIN_REQUEST_LOG: one JSON line a request
  std::string request_bodies;     // STANDIN_REQUEST_BODIES: one JSON line a model request, with its body
  int trickle_ms = 0;             // STANDIN_TRICKLE_MS: answers go out a byte at a time, this many ms apart
  std::string trickle_paths;      // STANDIN_TRICKLE_PATHS: the paths trickled (comma-separated; "": kShapedPaths)
  int pad_bytes = 0;              // STANDIN_PAD_BYTES: answers padded with spaces to this many bytes
  std::string pad_paths;          // STANDIN_PAD_PATHS: the paths padded (comma-separated; "": kShapedPaths)
};

// Unparsable or negative numbers count as 0 (switch off); a flag is on
// only for "1".
Switches read_switches();

}  // namespace tamberlow::standin
