// Shared insides of the libcurl-based HTTP calls (http.cc, http_call.cc).
// Not for use outside engine/base.
#pragma once

#include "engine/base/http.h"

#include <cstddef>
#include <curl/curl.h>
#include <string>

namespace tamberlow::base::curl_detail {

// Once per process, whichever call comes first.
void ensure_global_init();
// Seconds as whole milliseconds, rounded up; 0 for "none".
long seconds_to_ms(double seconds);
std::string no_proxy_list();
// libcurl write callback appending to the std::string at `user`.
size_t append_to_string(char* data, size_t size, size_t n, void* user);

// One easy handle per call: handles are not shared between threads.
class Request {
 public:
  Request(const std::string& url, const HttpOptions& opts) {
    ensure_global_init();
    h_ = curl_easy_init();
    errbuf_[0] = '\0';
    if (!h_) return;
    no_proxy_ = no_proxy_list();
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h_, CURLOPT_NOPROXY, no_proxy_.c_str());
    if (long ms = seconds_to_ms(opts.connect_timeout)) curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS, ms);
    if (long ms = seconds_to_ms(opts.total_timeout)) curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, ms);
    // Waiting a second for "100 Continue" on larger bodies only adds latency.
    add_header("Expect:");
  }
  ~Request() {
    if (h_) curl_easy_cleanup(h_);
    if (headers_) curl_slist_free_all(headers_);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  CURL* handle() const { return h_; }

  void add_header(const std::string& line) {
    headers_ = curl_slist_append(headers_, line.c_str());
    if (h_) curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
  }

  // Fills status and error after the transfer ended with `code`.
  void finish(CURLcode code, HttpResponse& resp) const {
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
    if (code != CURLE_OK) resp.error = errbuf_[0] ? errbuf_ : curl_easy_strerror(code);
  }

  HttpResponse perform_to_string() {
    HttpResponse resp;
    if (!h_) {
      resp.error = "cannot create an HTTP handle";
      return resp;
    }
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, append_to_string);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &resp.body);
    finish(curl_easy_perform(h_), resp);
    return resp;
  }

 private:
  CURL* h_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string no_proxy_;
  char errbuf_[CURL_ERROR_SIZE];
};

}  // namespace tamberlow::base::curl_detail
