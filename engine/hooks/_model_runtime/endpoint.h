// Endpoint URLs on a model server's base URL.
#pragma once

#include <string>
#include <string_view>

namespace tamberlow::model_runtime {

// `base` without its trailing "/" characters, then `path` ("/health").
inline std::string endpoint(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

}  // namespace tamberlow::model_runtime
