/*
 * Reads environment variables by name through a few small parsers and gathers the results in one
 * Switches value. Each parser starts from the text that env() returns and takes a number only when
 * the whole text is that number, so a mistyped value turns its switch off instead of stopping the
 * program. Text switches are copied as they stand, with no check here.
 */
#include "engine/standins/model_server/switches.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace tamberlow::standin {
namespace {

std::string env(const char* name) {
  // getenv gives null for an unset variable, which must not reach the std::string constructor;
  // callers therefore see unset and empty alike.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

int env_int(const char* name) {
  const std::string s = env(name);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer must reach the end of the text: "250" gives 250, while "250ms", " 250", "-5",
  // an empty text and a value too large for int all give 0.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return 0;
  return v;
}

// A decimal count of milliseconds, at most a minute.
double env_ms(const char* name) {
  const std::string s = env(name);
  double v = 0.0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The range test is written as a negation so that "nan", which from_chars accepts, fails it too;
  // "inf" falls to the upper bound.
  if (ec != std::errc() || p != s.data() + s.size() || !(v >= 0.0 && v <= 60000.0)) return 0.0;
  return v;
}

bool env_flag(const char* name) { return env(name) == "1"; }

// Whole numbers of one or more separated by commas; anything else is left
// out.
std::vector<long long> env_numbers(const char* name) {
  std::vector<long long> out;
  const std::string s = env(name);
  std::size_t at = 0;
  while (at <= s.size()) {
    // With no comma left, find returns npos and min turns it into the end of the text. "3,x,4"
    // yields 3 and 4, and an empty text makes one pass that adds nothing.
    const std::size_t end = std::min(s.find(',', at), s.size());
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data() + at, s.data() + end, v);
    if (ec == std::errc() && p == s.data() + end && v > 0) out.push_back(v);
    at = end + 1;
  }
  return out;
}

}  // namespace

Switches read_switches() {
  Switches s;
  s.warmup_probes = env_int("STANDIN_WARMUP_PROBES");
  s.never_healthy = env_flag("STANDIN_NEVER_HEALTHY");
  s.exit_at_once = env_flag("STANDIN_EXIT_AT_ONCE");
  s.ignore_sigterm = env_flag("STANDIN_IGNORE_SIGTERM");
  s.delay_ms = env_int("STANDIN_DELAY_MS");
  s.hold_file = env("STANDIN_HOLD_FILE");
  s.hold_bulk_file = env("STANDIN_HOLD_BULK_FILE");
  s.argv_file = env("STANDIN_ARGV_FILE");
  s.last_request_file = env("STANDIN_LAST_REQUEST_FILE");
  s.wrong_count = env_flag("STANDIN_WRONG_COUNT");
  s.shuffle = env_flag("STANDIN_SHUFFLE");
  s.fail_status = env_int("STANDIN_FAIL_STATUS");
  // Only three-digit statuses from 100 to 599 stay; 42 or 700 becomes 0, which is off.
  if (s.fail_status < 100 || s.fail_status > 599) s.fail_status = 0;
  s.refusal = env("STANDIN_REFUSAL");
  s.no_props = env_flag("STANDIN_NO_PROPS");
  s.sizes_file = env("STANDIN_SIZES_FILE");
  s.proxy413_at = env_numbers("STANDIN_413_AT");
  s.null_vector = env("STANDIN_NULL_VECTOR");
  s.drop_vector = env("STANDIN_DROP_VECTOR");
  s.short_vector = env("STANDIN_SHORT_VECTOR");
  s.reject_text = env("STANDIN_REJECT");
  s.reject_as = env("STANDIN_REJECT_AS");
  s.all_null = env_flag("STANDIN_ALL_NULL");
  s.zero_vectors_file = env("STANDIN_ZERO_VECTORS_FILE");
  s.rerank_index = env("STANDIN_RERANK_INDEX");
  s.script_file = env("STANDIN_SCRIPT");
  s.silent_chat = env_flag("STANDIN_SILENT_CHAT");
  s.load_ms = env_int("STANDIN_LOAD_MS");
  s.load_file = env("STANDIN_LOAD_FILE");
  s.ms_per_token = env_ms("STANDIN_MS_PER_TOKEN");
  s.request_log = env("STANDIN_REQUEST_LOG");
  s.request_bodies = env("STANDIN_REQUEST_BODIES");
  s.trickle_ms = env_int("STANDIN_TRICKLE_MS");
  s.trickle_paths = env("STANDIN_TRICKLE_PATHS");
  s.pad_bytes = env_int("STANDIN_PAD_BYTES");
  s.pad_paths = env("STANDIN_PAD_PATHS");
  return s;
}

}  // namespace tamberlow::standin
