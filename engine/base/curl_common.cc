/*
 * Prepares libcurl for use and works out two settings for its requests: a time limit and a proxy
 * exclusion list.
 */
#include "engine/base/curl_common.h"

#include <cmath>
#include <cstdlib>
#include <curl/curl.h>
#include <mutex>

namespace tamberlow::base {

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long curl_ms(double seconds) {
  // Negated so that NaN, for which every comparison is false, also gives 0 and never reaches the
  // cast.
  if (!(seconds > 0)) return 0;
  double ms = std::ceil(seconds * 1000.0);
  return ms > 2147483647.0 ? 2147483647L : static_cast<long>(ms);
}

std::string curl_no_proxy_list() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = "localhost,127.0.0.1,::1";
  if (env && *env) list = std::string(env) + "," + list;
  return list;
}

}  // namespace tamberlow::base
