// Endpoint URLs on a model server's base URL.
#pragma once

#include <string>
#include <string_view>

namespace tamberlow::model_runtime {

// `base` without its trailing "/" characters and a last "/v1" (the base URL
// clients of the OpenAI-style API are given names the server's root),
// then `path` ("/health").
inline std::string endpoint(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.ends_with("/v1")) {
    std::string_view root = base.substr(0, base.size() - 3);
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    // "http://v1" names a host, not a path.
    const std::size_t scheme = root.find("://");
    if (scheme != std::string_view::npos && scheme + 3 < root.size()) base = root;
  }
  std::string url(base);
  url += path;
  return url;
}

}  // namespace tamberlow::model_runtime
