/*
 * Works out how large a model server's answer may grow and how long a call may run, then makes the
 * call within both bounds. Each RequestDeadline links itself into a per-thread chain on
 * construction and unlinks on destruction; model_call searches that chain for a deadline sooner
 * than the call's own. The sooner of the two goes to base::http_call with the size cap, and the
 * outcome comes back as flags and an error text in ModelReply, with bound failures logged.
 */
#include "engine/hooks/_model_runtime/call_bounds.h"

#include "engine/base/log.h"
#include "engine/hooks/_model_runtime/endpoint.h"

#include <algorithm>
#include <fmt/format.h>

namespace tamberlow::model_runtime {

namespace {

using Clock = std::chrono::steady_clock;

// The widest vectors an embedding model gives, each number printed in full
// ("-1.2345678901234567e-05"), and an item's own keys.
constexpr std::size_t kMaxEmbedWidth = 8192;
// With these sizes one embedding input adds 8192 * 32 + 256 = 262400 bytes to the cap.
constexpr std::size_t kBytesPerNumber = 32;
constexpr std::size_t kItemBytes = 256;
// A token of a completion or of /tokenize as printed: its text with
// escapes, or its id and piece.
constexpr std::size_t kBytesPerToken = 64;
// The tokens of a completion that names no limit: the largest context a
// server runs.
constexpr long long kUnlimitedTokens = 131072;

// Innermost live deadline of this thread, the head of a list linked through outer(). It owns
// nothing: the objects live in their creators' scopes.
thread_local const RequestDeadline* t_deadline = nullptr;

// The earliest of this thread's request deadlines, when it comes before
// `own`.
const RequestDeadline* binding_deadline(Clock::time_point own) {
  const RequestDeadline* found = nullptr;
  // The whole chain is walked because an inner deadline may be later than an outer one. With `own`
  // 15 s away, an inner one at 30 s is passed over and an outer one at 0.4 s is returned. The
  // strict comparison leaves a tie with `own` to the call itself.
  for (const RequestDeadline* d = t_deadline; d != nullptr; d = d->outer()) {
    if (d->until() < (found != nullptr ? found->until() : own)) found = d;
  }
  return found;
}

Clock::time_point in_seconds(Clock::time_point from, double seconds) {
  return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void log_unanswered(const std::string& url, const ModelCall& call, const ModelReply& r, std::string_view purpose) {
  // The request's case must be tested before over_time, since both flags are set then. A reply
  // with none of these flags logs nothing.
  if (r.over_size) {
    base::log_once(fmt::format(
        "the model server at {} sent an answer to {} larger than what was asked of it can need; it was not read "
        "further and counts as no answer — check that {} is a model server of the kind the README names",
        url, call.path, url));
  } else if (r.request_deadline) {
    base::log_once(fmt::format("the model server at {} gave no whole answer to {} in time for {}; it counts as no "
                               "answer — a server on a loaded machine or behind a slow link answers late: run it where it answers "
                               "in time",
                               url, call.path, purpose));
  } else if (r.over_time) {
    base::log_once(fmt::format("the model server at {} gave no whole answer to {} within {} s; it counts as no "
                               "answer — a server on a loaded machine or behind a slow link answers late: run it where it answers "
                               "in time",
                               url, call.path, call.seconds));
  }
}

}  // namespace

std::size_t embed_answer_cap(std::size_t inputs) {
  return kAnswerSlack + inputs * (kMaxEmbedWidth * kBytesPerNumber + kItemBytes);
}

std::size_t rerank_answer_cap(std::size_t documents, std::size_t request_bytes) {
  return kAnswerSlack + documents * kItemBytes + 2 * request_bytes;
}

std::size_t chat_answer_cap(std::optional<long long> max_tokens) {
  // Absent, zero and negative limits all count as unlimited, and larger ones are cut to
  // kUnlimitedTokens, so the cast below gets a positive, bounded number. A limit of 800 gives
  // 65536 + 800 * 64 = 116736 bytes.
  const long long tokens = max_tokens && *max_tokens > 0 ? std::min(*max_tokens, kUnlimitedTokens) : kUnlimitedTokens;
  return kAnswerSlack + static_cast<std::size_t>(tokens) * kBytesPerToken;
}

std::size_t tokenize_answer_cap(std::size_t content_bytes) { return kAnswerSlack + content_bytes * kBytesPerToken; }

RequestDeadline::RequestDeadline(Clock::time_point until, std::string_view purpose)
    : until_(until), purpose_(purpose), outer_(t_deadline) {
  t_deadline = this;
}

RequestDeadline::RequestDeadline(double seconds, std::string_view purpose)
    : RequestDeadline(in_seconds(Clock::now(), seconds), purpose) {}

// Restoring the outer link is right only if deadlines end in reverse order of construction, on the
// thread that made them.
RequestDeadline::~RequestDeadline() { t_deadline = outer_; }

std::optional<Clock::time_point> request_deadline() {
  // With the latest possible time as `own`, any earlier deadline in the chain qualifies.
  const RequestDeadline* d = binding_deadline(Clock::time_point::max());
  if (d == nullptr) return std::nullopt;
  return d->until();
}

ModelReply model_call(const std::string& url, const ModelCall& call) {
  ModelReply out;
  const Clock::time_point now = Clock::now();
  const Clock::time_point own = in_seconds(now, call.seconds);
  const RequestDeadline* request = binding_deadline(own);
  const Clock::time_point until = request != nullptr ? request->until() : own;
  const std::string_view purpose = request != nullptr ? request->purpose() : std::string_view();
  if (until <= now) {
    // Sent now, the call could only be cut off: it is not sent at all.
    out.error = request != nullptr ? fmt::format("no time was left for it before {}", purpose)
                                   : std::string("no time was left for it");
    out.over_time = true;
    out.request_deadline = request != nullptr;
    if (out.request_deadline) log_unanswered(url, call, out, purpose);
    return out;
  }
  base::HttpCallOptions opts;
  opts.timeout = call.seconds;
  opts.cancel = call.cancel;
  opts.deadline = until;
  opts.max_body = call.max_answer;
  try {
    // Assigns only the base part of the reply; request_deadline stays false until it is set below.
    static_cast<base::HttpCallResponse&>(out) =
        base::http_call(std::string(call.method), endpoint(url, call.path), call.body,
                        call.method == "GET" ? "" : "application/json", opts);
  } catch (...) {
    // Drops anything already stored, so a throw yields a plain failure with no time or size flag,
    // and nothing is logged here.
    out = ModelReply();
    out.error = "the call failed";
    return out;
  }
  // A time-out is put down to the request whenever its deadline was the sooner one when the call
  // began.
  out.request_deadline = out.over_time && request != nullptr;
  if (out.request_deadline) {
    out.error = fmt::format("no whole answer in time for {}", purpose);
  } else if (out.over_time) {
    out.error = fmt::format("no whole answer within {} s", call.seconds);
  }
  log_unanswered(url, call, out, purpose);
  return out;
}

}  // namespace tamberlow::model_runtime
