#include "engine/base/http_stream.h"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

namespace tamberlow::base {

namespace {

using Clock = std::chrono::steady_clock;

// TODO(shared curl set-up): these three mirror the private helpers of
// http.cc; fold them into one once the HTTP files share their set-up.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long curl_ms(double seconds) {
  if (!(seconds > 0)) return 0;
  double ms = std::ceil(seconds * 1000.0);
  return ms > 2147483647.0 ? 2147483647L : static_cast<long>(ms);
}

// A proxy from the environment must never be asked to reach this machine.
std::string curl_no_proxy_list() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = "localhost,127.0.0.1,::1";
  if (env && *env) list = std::string(env) + "," + list;
  return list;
}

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
  curl_init_once();
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) {
    resp.error = "cannot create an HTTP handle";
    return resp;
  }
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  const std::string no_proxy = curl_no_proxy_list();
  StreamState st;
  st.handle = h.get();
  st.on_data = &on_data;

  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (long ms = curl_ms(opts.connect_timeout)) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
  // There is deliberately no limit on the transfer as a whole: only a wait
  // for data is bounded.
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
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  h.reset();
  if (st.thrown) std::rethrow_exception(st.thrown);

  if (!st.refusal.empty()) {
    resp.error = st.refusal;
  } else if (code != CURLE_OK) {
    resp.error = errbuf[0] ? errbuf : curl_easy_strerror(code);
  } else if (!success_status(status)) {
    resp.error = "HTTP status " + std::to_string(status);
  }
  return resp;
}

}  // namespace tamberlow::base
