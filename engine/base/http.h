// Small HTTP client over libcurl.
#pragma once

#include "engine/base/value.h"

#include <functional>
#include <optional>
#include <string>

namespace tamberlow::base {

struct HttpOptions {
  double connect_timeout = 5.0;  // seconds
  double total_timeout = 30.0;   // seconds; 0 = none
};

struct HttpResponse {
  int status = 0;          // 0 when no response arrived
  std::string body;
  std::string error;       // transport error text; "" on a response
  bool ok() const { return error.empty() && status >= 200 && status < 300; }
};

HttpResponse http_get(const std::string& url, const HttpOptions& opts = {});
HttpResponse http_post_json(const std::string& url, const Json& body, const HttpOptions& opts = {});
HttpResponse http_post(const std::string& url, const std::string& body, const std::string& content_type,
                       const HttpOptions& opts = {});

// Whether a connection to the host and port of `url` is accepted within
// `timeout_sec` (nothing is sent): a server's port is open.
bool port_accepts(const std::string& url, double timeout_sec);

// Streams a GET to `path`. `progress(done, total)` is called as bytes arrive
// (total 0 when unknown); `cancel()` returning true aborts within 0.25 s.
// `on_chunk` sees every chunk as it is written (for hashing).
struct DownloadHooks {
  std::function<void(long long done, long long total)> progress;
  std::function<bool()> cancel;
  std::function<void(const char*, std::size_t)> on_chunk;
};
HttpResponse http_download(const std::string& url, const std::string& path, const DownloadHooks& hooks,
                           const HttpOptions& opts = {});

}  // namespace tamberlow::base
