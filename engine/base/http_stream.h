// Streamed GET of a large body (model files) with a stall time-out: the
// transfer as a whole may take hours, but no single wait for data may.
#pragma once

#include "engine/base/http.h"

#include <cstddef>
#include <functional>
#include <string>

namespace tamberlow::base {

struct StreamOptions {
  double connect_timeout = 60.0;  // seconds for connection set-up (TLS included)
  long stall_timeout = 60;        // whole seconds without data that end the transfer
};

// Fetches `url` following redirects and hands each piece of the final body
// to `on_data` in order; the body is never held whole. The result carries
// the final status and, on any failure, a description in `error` (its
// `body` stays empty):
//  - a transport failure, the stall time-out, or a body that ends before its
//    declared length (the connection closed early);
//  - a final status outside 200-299 (no byte of that body is delivered);
//  - `on_data` returning false ("transfer aborted by the receiver").
// TLS peers are verified. An exception thrown by `on_data` ends the transfer
// and is rethrown once the connection is cleaned up.
HttpResponse http_get_stream(const std::string& url, const std::function<bool(const char*, std::size_t)>& on_data,
                             const StreamOptions& opts = {});

}  // namespace tamberlow::base
