#include "engine/base/http_stream.h"

#include "engine/base/http_curl.h"

#include <chrono>
#include <curl/curl.h>
#include <exception>

namespace tamberlow::base {

namespace {

using Clock = std::chrono::steady_clock;

struct StreamState {
  CURL* handle = nullptr;
  const std::function<bool(const char*, std::size_t)>* on_data = nullptr;
  long stall_timeout = 0;
  // The stall clock runs from the moment a request is sent (connection
  // set-up has its own limit) and restarts with every byte received.
  bool request_sent = false;
  Clock::time_point last_activity;
  std::string refusal;        // why our side stopped the transfer
  std::exception_ptr thrown;  // from on_data, rethrown after clean-up
};

bool success_status(long status) { return status >= 200 && status < 300; }

int stream_prereq(void* user, char*, char*, int, int) {
  auto& st = *static_cast<StreamState*>(user);
  st.request_sent = true;
  st.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

size_t stream_header(char*, size_t size, size_t n, void* user) {
  static_cast<StreamState*>(user)->last_activity = Clock::now();
  return size * n;
}

// libcurl calls this often while data flows and about once a second while
// the peer is quiet, which is the resolution of the stall check.
int stream_xferinfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& st = *static_cast<StreamState*>(user);
  if (st.stall_timeout <= 0 || !st.request_sent) return 0;
  if (Clock::now() - st.last_activity < std::chrono::seconds(st.stall_timeout)) return 0;
  st.refusal = "no data received for " + std::to_string(st.stall_timeout) + " s";
  return 1;
}

size_t stream_write(char* data, size_t size, size_t n, void* user) {
  auto& st = *static_cast<StreamState*>(user);
  const size_t total = size * n;
  st.last_activity = Clock::now();
  // With redirects followed only the final answer's body arrives here; a
  // final answer that is not a success (a 3xx without a target) must not be
  // taken for the file.
  long status = 0;
  curl_easy_getinfo(st.handle, CURLINFO_RESPONSE_CODE, &status);
  if (!success_status(status)) {
    st.refusal = "HTTP status " + std::to_string(status);
    return 0;
  }
  try {
    if (!(*st.on_data)(data, total)) {
      st.refusal = "transfer aborted by the receiver";
      return 0;
    }
  } catch (...) {
    // Never let an exception unwind through libcurl's C frames.
    st.thrown = std::current_exception();
    return 0;
  }
  return total;
}

}  // namespace

HttpResponse http_get_stream(const std::string& url, const std::function<bool(const char*, std::size_t)>& on_data,
                             const StreamOptions& opts) {
  HttpResponse resp;
  // Connection set-up is bounded; the transfer as a whole deliberately is
  // not: only a wait for data is (below).
  curl_detail::Request req(url, HttpOptions{opts.connect_timeout, 0});
  CURL* c = req.handle();
  if (!c) {
    resp.error = "cannot create an HTTP handle";
    return resp;
  }
  StreamState st;
  st.handle = c;
  st.on_data = &on_data;

  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  st.stall_timeout = opts.stall_timeout;
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, stream_prereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &st);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, stream_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stream_xferinfo);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, stream_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);

  const CURLcode code = curl_easy_perform(c);
  if (st.thrown) std::rethrow_exception(st.thrown);
  req.finish(code, resp);
  if (!st.refusal.empty()) {
    resp.error = st.refusal;
  } else if (resp.error.empty() && !success_status(resp.status)) {
    resp.error = "HTTP status " + std::to_string(resp.status);
  }
  return resp;
}

}  // namespace tamberlow::base
