// The bounds every call to a model server keeps, whether the daemon started
// the server or a user named its URL: one deadline for the whole exchange
// (the connection, the request and every byte of the answer) and a cap on
// the answer's size in proportion to what was asked. Neither the server's
// pace nor its length is taken on trust: an answer past either bound is no
// answer, and the log says which, once for each server, path and bound.
//
// A request that must answer by a time of its own (a prompt's block, which
// the prompt hook waits for only so long; a remembered fact) sets a
// RequestDeadline: the model calls its thread makes meanwhile end by then
// too, and one made after it has passed is not sent at all.
#pragma once

#include "engine/base/http_call.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::model_runtime {

// The deadline of one embedding or rerank call.
inline constexpr double kEmbedCallSec = 15.0;
inline constexpr double kRerankCallSec = 15.0;

// Answer caps. Every answer gets kAnswerSlack for what any answer carries
// (its own keys, the model's name, usage and timings); /health and /props
// say a fixed set of things, a server's chat template the longest of them.
inline constexpr std::size_t kAnswerSlack = 64 * 1024;
inline constexpr std::size_t kFixedAnswerBytes = 1024 * 1024;

// An embedding answer holds one vector of numbers for each input: the
// widest model a server may run, each number printed in full, and the
// item's own keys.
std::size_t embed_answer_cap(std::size_t inputs);
// A rerank answer holds a score for each document, and may repeat the
// request's texts.
std::size_t rerank_answer_cap(std::size_t documents, std::size_t request_bytes);
// A completion holds at most `max_tokens` tokens of text (nullopt: the
// most a server's context holds), each printed with its escapes.
std::size_t chat_answer_cap(std::optional<long long> max_tokens);
// A /tokenize answer holds at most a token for each byte of the content,
// each with its id and its piece.
std::size_t tokenize_answer_cap(std::size_t content_bytes);

// While one lives, the model calls this thread makes end by its time (or
// by an enclosing one's, when sooner). `purpose` names what the request
// answers, for the log ("a prompt's block"); it must outlive the deadline.
class RequestDeadline {
 public:
  RequestDeadline(std::chrono::steady_clock::time_point until, std::string_view purpose);
  // `seconds` from now.
  RequestDeadline(double seconds, std::string_view purpose);
  ~RequestDeadline();
  RequestDeadline(const RequestDeadline&) = delete;
  RequestDeadline& operator=(const RequestDeadline&) = delete;

  std::chrono::steady_clock::time_point until() const { return until_; }
  std::string_view purpose() const { return purpose_; }
  // The deadline this one is nested in, if any.
  const RequestDeadline* outer() const { return outer_; }

 private:
  std::chrono::steady_clock::time_point until_;
  std::string_view purpose_;
  const RequestDeadline* outer_;
};

// The earliest deadline of this thread's RequestDeadlines; nullopt while
// none lives. A wait for a model server's turn (call_gate.h) ends by it.
std::optional<std::chrono::steady_clock::time_point> request_deadline();

// One call to a model server.
struct ModelCall {
  std::string_view method;  // "GET" or "POST"
  std::string_view path;    // "/v1/embeddings"
  std::string body;         // sent as JSON, for a POST
  double seconds = 0.0;     // the call's own deadline, from now
  std::size_t max_answer = kFixedAnswerBytes;
  std::function<bool()> cancel;
};

struct ModelReply : base::HttpCallResponse {
  // The request's deadline (RequestDeadline) ended the call, or kept it
  // from being sent, before its own came: `over_time` is set too.
  bool request_deadline = false;
};

// Makes `call` to the server at base URL `url` within its bounds and this
// thread's request deadline. Never throws for the server's doing.
ModelReply model_call(const std::string& url, const ModelCall& call);

}  // namespace tamberlow::model_runtime
