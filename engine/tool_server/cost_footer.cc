#include "engine/tool_server/cost_footer.h"

#include "engine/base/text.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace tamberlow::tool_server {
namespace {

// Where a reply keeps its records, in the order they are looked for.
constexpr std::string_view kListKeys[] = {"entries", "events", "results", "items", "timeline", "history"};

// The reply's own count, not the number of lines shown: a capped list still
// reports all its records.
std::optional<long long> result_count(const Json& resp) {
  if (auto n = resp.find("n"); n != resp.end() && n->is_number_integer()) return n->get<long long>();
  for (auto key : kListKeys) {
    auto it = resp.find(key);
    if (it != resp.end() && it->is_array()) return static_cast<long long>(it->size());
  }
  return std::nullopt;
}

}  // namespace

std::string _cost_footer(const Json& resp, std::string_view body, long long ms) {
  std::optional<long long> count;
  long long hops = 1;
  if (resp.is_object()) {
    count = result_count(resp);
    if (auto f = resp.find("followups"); f != resp.end() && f->is_array() && !f->empty())
      hops = static_cast<long long>(f->size()) + 1;
  }

  std::vector<std::string> parts;
  if (count) parts.push_back(std::to_string(*count) + " result" + (*count == 1 ? "" : "s"));
  const long long tokens = std::max<long long>(1, static_cast<long long>(base::cp_len(body) / 4));
  parts.push_back("~" + std::to_string(tokens) + " tok");
  parts.push_back(std::to_string(ms) + "ms");
  if (hops > 1) parts.push_back(std::to_string(hops) + " hops");
  return "\n— " + base::join(parts, " · ");
}

}  // namespace tamberlow::tool_server
