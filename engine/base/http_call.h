// HTTP exchanges timed like a plain socket client and open to a cancel from
// another thread, for callers that wait long on one answer (a local model
// server generating text sends nothing until it is done), with bounds on
// the whole exchange and on the answer's size for callers that must not
// trust the peer's pace or its length.
#pragma once

#include "engine/base/http.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tamberlow::base {

struct HttpCallOptions {
  // Bounds the connection attempt and every wait for data, not the whole
  // exchange: an answer that keeps arriving is never cut off by it.
  double timeout = 30.0;
  // Polled at least every 50 ms while the exchange runs; true ends it,
  // closes the connection and gives the error "cancelled".
  std::function<bool()> cancel;
  // When set, the whole exchange (the connection, the request and every
  // byte of the answer) ends by this time: an answer still arriving then
  // is none.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // When not 0, the most bytes of answer body taken: an answer that
  // declares or sends more is none, read no further.
  std::size_t max_body = 0;
};

struct HttpCallResponse : HttpResponse {
  // No answer because the deadline came first ("timed out ..."), or
  // because the answer passed max_body ("the answer is larger than ...");
  // status 0 and no body either way.
  bool over_time = false;
  bool over_size = false;
};

// `method` "GET" sends no body; any other method sends `body` with the
// header "Content-Type: <content_type>". The reply's status and body come
// back whatever the status; ok() tells a 2xx answer.
HttpCallResponse http_call(const std::string& method, const std::string& url, const std::string& body = "",
                           const std::string& content_type = "", const HttpCallOptions& opts = {});

}  // namespace tamberlow::base
