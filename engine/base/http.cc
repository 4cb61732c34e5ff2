/*
 * Performs blocking HTTP requests over libcurl. Each call builds a Request from the URL and
 * options, sets its own curl options on the handle and returns the outcome in an HttpResponse, or
 * a bool for the port check. GET and POST collect the body in memory, while a download writes it
 * to a file as it arrives. The download's callbacks and its transfer loop share one DownloadState,
 * which carries the cancel flag and any write error back to the final error text.
 */
#include "engine/base/http.h"
#include "engine/base/http_curl.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace tamberlow::base {

namespace curl_detail {

// The once_flag makes concurrent first callers wait for a single initialisation.
void ensure_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Rounds up so that a tiny positive limit does not become 0, which libcurl's timeout options do
// not read as "at once": 0.0004 s gives 1 ms. The negated test also sends NaN to 0, and the cap
// comes before the cast so that infinity or a huge value still fits a 32-bit long.
long seconds_to_ms(double seconds) {
  if (!(seconds > 0)) return 0;
  double ms = std::ceil(seconds * 1000.0);
  return ms > 2147483647.0 ? 2147483647L : static_cast<long>(ms);
}

// The model servers we talk to listen on loopback; a proxy taken from the
// environment must never be asked to reach them.
std::string no_proxy_list() {
  const char* env = std::getenv("no_proxy");
  // An empty no_proxy counts as unset, so NO_PROXY is tried next.
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = "localhost,127.0.0.1,::1";
  if (env && *env) list = std::string(env) + "," + list;
  return list;
}

size_t append_to_string(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace curl_detail

namespace {

using namespace curl_detail;

// Poll period of a download's transfer loop: cancel() is checked at least
// this often, well inside the 0.25 s the callers are promised.
constexpr long kCancelPollMs = 50;

// Lives on http_download's stack for one transfer. `hooks` must be set before any callback runs,
// since cancel_requested dereferences it unchecked.
struct DownloadState {
  int fd = -1;
  const DownloadHooks* hooks = nullptr;
  CURL* handle = nullptr;
  long long done = 0;
  std::string write_error;
  bool cancelled = false;
};

// The answer is latched: after the first true the hook is not asked again, and http_download can
// still read the flag once the transfer has ended.
bool cancel_requested(DownloadState& st) {
  if (!st.cancelled && st.hooks->cancel && st.hooks->cancel()) st.cancelled = true;
  return st.cancelled;
}

// Returning anything but the full size makes libcurl abort, so 0 stands for both cancel and write
// failure; the state tells them apart. One write may take only part of the chunk, hence the loop,
// and on_chunk runs only once the whole chunk is written.
size_t download_write(char* data, size_t size, size_t n, void* user) {
  auto& st = *static_cast<DownloadState*>(user);
  const size_t total = size * n;
  if (cancel_requested(st)) return 0;
  size_t off = 0;
  while (off < total) {
    ssize_t w = ::write(st.fd, data + off, total - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      st.write_error = std::string("write failed: ") + std::strerror(errno);
      return 0;
    }
    off += static_cast<size_t>(w);
  }
  if (st.hooks->on_chunk) st.hooks->on_chunk(data, total);
  st.done += static_cast<long long>(total);
  if (st.hooks->progress) {
    curl_off_t length = -1;
    curl_easy_getinfo(st.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // libcurl gives -1 for an unknown length, passed on as 0.
    st.hooks->progress(st.done, length > 0 ? static_cast<long long>(length) : 0);
  }
  return total;
}

int download_xferinfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return cancel_requested(*static_cast<DownloadState*>(user)) ? 1 : 0;
}

}  // namespace

HttpResponse http_get(const std::string& url, const HttpOptions& opts) {
  Request req(url, opts);
  if (req.handle()) curl_easy_setopt(req.handle(), CURLOPT_HTTPGET, 1L);
  return req.perform_to_string();
}

HttpResponse http_post(const std::string& url, const std::string& body, const std::string& content_type,
                       const HttpOptions& opts) {
  Request req(url, opts);
  if (req.handle()) {
    req.add_header("Content-Type: " + content_type);
    curl_easy_setopt(req.handle(), CURLOPT_POST, 1L);
    // The explicit size lets the body hold NUL bytes. libcurl does not copy POSTFIELDS, so `body`
    // must stay alive until the transfer is done.
    curl_easy_setopt(req.handle(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(req.handle(), CURLOPT_POSTFIELDS, body.data());
  }
  return req.perform_to_string();
}

HttpResponse http_post_json(const std::string& url, const Json& body, const HttpOptions& opts) {
  // Text from outside may carry invalid UTF-8; replace it rather than throw.
  const std::string text = body.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  return http_post(url, text, "application/json", opts);
}

bool port_accepts(const std::string& url, double timeout_sec) {
  HttpOptions opts;
  opts.connect_timeout = timeout_sec;
  opts.total_timeout = timeout_sec;
  Request req(url, opts);
  if (!req.handle()) return false;
  curl_easy_setopt(req.handle(), CURLOPT_CONNECT_ONLY, 1L);
  return curl_easy_perform(req.handle()) == CURLE_OK;
}

HttpResponse http_download(const std::string& url, const std::string& path, const DownloadHooks& hooks,
                           const HttpOptions& opts) {
  HttpResponse resp;
  Request req(url, opts);
  CURL* h = req.handle();
  if (!h) {
    resp.error = "cannot create an HTTP handle";
    return resp;
  }
  DownloadState st;
  st.hooks = &hooks;
  st.handle = h;
  // Truncates at once, so earlier contents are gone even if the transfer then fails.
  st.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (st.fd < 0) {
    resp.error = "cannot open " + path + ": " + std::strerror(errno);
    return resp;
  }

  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // An error status is a failed download, not a file holding an error page.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, download_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  // libcurl calls the progress callback only with NOPROGRESS off.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, download_xferinfo);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);

  // A multi handle lets us wake every kCancelPollMs even while the peer
  // sends nothing, so cancel() is honoured on a stalled transfer too.
  CURLcode code = CURLE_OK;
  CURLM* multi = curl_multi_init();
  if (!multi) {
    code = CURLE_OUT_OF_MEMORY;
  } else {
    curl_multi_add_handle(multi, h);
    int running = 1;
    while (running) {
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        resp.error = curl_multi_strerror(mc);
        break;
      }
      // Tested before cancel, so a transfer that has just finished is not cancelled here.
      if (!running) break;
      if (cancel_requested(st)) break;
      mc = curl_multi_poll(multi, nullptr, 0, kCancelPollMs, nullptr);
      if (mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        resp.error = curl_multi_strerror(mc);
        break;
      }
    }
    // The transfer's own result arrives as a message, which must be read before the handle is
    // removed because removal invalidates it.
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
    }
    curl_multi_remove_handle(multi, h);
    curl_multi_cleanup(multi);
  }

  const bool closed = ::close(st.fd) == 0;
  // Saved now because later calls may change errno.
  const int close_errno = errno;
  std::string keep_error = resp.error;
  req.finish(code, resp);
  if (!keep_error.empty()) resp.error = keep_error;
  // Cancel comes first, then the write error, since libcurl's own text would only report an
  // aborted callback. A close failure is reported only when nothing else went wrong.
  if (st.cancelled) {
    resp.error = "cancelled";
  } else if (!st.write_error.empty()) {
    resp.error = st.write_error;
  } else if (resp.error.empty() && !closed) {
    resp.error = std::string("write failed: ") + std::strerror(close_errno);
  }
  return resp;
}

}  // namespace tamberlow::base
