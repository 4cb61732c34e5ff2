#include "engine/base/http_call.h"

#include "engine/base/http_curl.h"

#include <algorithm>
#include <chrono>
#include <tuple>

namespace tamberlow::base {

namespace {

using Clock = std::chrono::steady_clock;

// The longest sleep between cancel checks.
constexpr long kCallCancelPollMs = 50;

// What has moved on the connection so far; any change counts as the peer
// (or we) making progress, which restarts the wait-for-data clock.
using Progress = std::tuple<long long, long long, long, bool>;

Progress progress_of(CURL* h) {
  curl_off_t down = 0, up = 0, connect_us = 0;
  long header_bytes = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &header_bytes);
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
  return {static_cast<long long>(down), static_cast<long long>(up), header_bytes, connect_us > 0};
}

}  // namespace

HttpResponse http_call(const std::string& method, const std::string& url, const std::string& body,
                       const std::string& content_type, const HttpCallOptions& opts) {
  HttpResponse resp;
  // No total time-out: the idle clock below bounds each wait instead.
  curl_detail::Request req(url, HttpOptions{opts.timeout, 0});
  CURL* h = req.handle();
  if (!h) {
    resp.error = "cannot create an HTTP handle";
    return resp;
  }
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    req.add_header("Content-Type: " + content_type);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_detail::append_to_string);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);

  CURLM* multi = curl_multi_init();
  if (!multi) {
    resp.error = "cannot create an HTTP handle";
    return resp;
  }
  curl_multi_add_handle(multi, h);

  const long idle_ms = curl_detail::seconds_to_ms(opts.timeout);
  Progress last = progress_of(h);
  Clock::time_point last_change = Clock::now();
  CURLcode code = CURLE_OK;
  bool finished = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      resp.error = curl_multi_strerror(mc);
      break;
    }
    if (!running) {
      finished = true;
      break;
    }
    if (opts.cancel && opts.cancel()) {
      resp.error = "cancelled";
      break;
    }
    const Clock::time_point now = Clock::now();
    if (Progress p = progress_of(h); p != last) {
      last = p;
      last_change = now;
    }
    long wait_ms = kCallCancelPollMs;
    if (idle_ms > 0) {
      const long idle_for =
          static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_change).count());
      if (idle_for >= idle_ms) {
        resp.error = "timed out after " + std::to_string(idle_ms) + " ms without data";
        break;
      }
      wait_ms = opts.cancel ? std::min(kCallCancelPollMs, idle_ms - idle_for) : idle_ms - idle_for;
    }
    mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max(1L, wait_ms)), nullptr);
    if (mc != CURLM_OK) {
      resp.error = curl_multi_strerror(mc);
      break;
    }
  }
  if (finished) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
    }
  }
  // Removing the handle before its transfer ended closes the connection,
  // so the peer sees the cancel or the time-out at once.
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);
  const std::string early_error = resp.error;
  req.finish(code, resp);
  if (!early_error.empty()) {
    resp.error = early_error;
    resp.status = 0;
  }
  return resp;
}

}  // namespace tamberlow::base
