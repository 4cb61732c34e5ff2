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

// The header lines an answer with a capped body may bring: a server's own
// take a few hundred bytes.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// The answer's body as it arrives, refused past `max` bytes (0: no cap),
// and the bytes of its header lines.
struct CappedBody {
  std::string* body = nullptr;
  std::size_t max = 0;
  std::size_t header_bytes = 0;
  bool over = false;
};

size_t count_header(char*, size_t size, size_t n, void* user) {
  auto& sink = *static_cast<CappedBody*>(user);
  sink.header_bytes += size * n;
  if (sink.header_bytes > kMaxHeaderBytes) {
    sink.over = true;
    return 0;
  }
  return size * n;
}

size_t append_capped(char* data, size_t size, size_t n, void* user) {
  auto& sink = *static_cast<CappedBody*>(user);
  const size_t bytes = size * n;
  if (sink.max != 0 && bytes > sink.max - std::min(sink.max, sink.body->size())) {
    sink.over = true;
    return 0;  // ends the transfer: libcurl takes a short write as an error
  }
  sink.body->append(data, bytes);
  return bytes;
}

}  // namespace

HttpCallResponse http_call(const std::string& method, const std::string& url, const std::string& body,
                           const std::string& content_type, const HttpCallOptions& opts) {
  HttpCallResponse resp;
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
  CappedBody sink{&resp.body, opts.max_body};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_capped);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // A declared length past the cap ends the exchange before any of it is read.
  if (opts.max_body != 0) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts.max_body));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, count_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  }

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
    if (opts.deadline && now >= *opts.deadline) {
      resp.error = "timed out: no whole answer by the deadline";
      resp.over_time = true;
      break;
    }
    if (idle_ms > 0) {
      const long idle_for =
          static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_change).count());
      if (idle_for >= idle_ms) {
        resp.error = "timed out after " + std::to_string(idle_ms) + " ms without data";
        break;
      }
      wait_ms = opts.cancel ? std::min(kCallCancelPollMs, idle_ms - idle_for) : idle_ms - idle_for;
    }
    if (opts.deadline) {
      const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(*opts.deadline - now).count() + 1;
      wait_ms = static_cast<long>(std::min<long long>(wait_ms, left));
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
  } else if (sink.over || code == CURLE_FILESIZE_EXCEEDED) {
    resp.error = sink.header_bytes > kMaxHeaderBytes
                     ? "the answer's header is larger than " + std::to_string(kMaxHeaderBytes) + " bytes"
                     : "the answer is larger than " + std::to_string(opts.max_body) + " bytes";
    resp.over_size = true;
    resp.status = 0;
  }
  if (resp.over_time || resp.over_size) std::string().swap(resp.body);
  return resp;
}

}  // namespace tamberlow::base
