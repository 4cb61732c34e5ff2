// HTTP exchanges timed like a plain socket client and open to a cancel from
// another thread, for callers that wait long on one answer (a local model
// server generating text sends nothing until it is done).
#pragma once

#include "engine/base/http.h"

#include <functional>
#include <string>

namespace tamberlow::base {

struct HttpCallOptions {
  // Bounds the connection attempt and every wait for data, not the whole
  // exchange: an answer that keeps arriving is never cut off.
  double timeout = 30.0;
  // Polled at least every 50 ms while the exchange runs; true ends it,
  // closes the connection and gives the error "cancelled".
  std::function<bool()> cancel;
};

// `method` "GET" sends no body; any other method sends `body` with the
// header "Content-Type: <content_type>". The reply's status and body come
// back whatever the status; ok() tells a 2xx answer.
HttpResponse http_call(const std::string& method, const std::string& url, const std::string& body = "",
                       const std::string& content_type = "", const HttpCallOptions& opts = {});

}  // namespace tamberlow::base
