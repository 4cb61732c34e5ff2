/*
 * Builds each payload as well-formed JSON first and damages the text only afterwards, drawing each
 * choice in order from one generator.
 */
#include "engine/testing/hostile_payloads.h"

#include "engine/base/json_text.h"

#include <random>

namespace tamberlow::testing {

std::vector<std::string> hostile_payloads(std::uint32_t seed, int count, const std::vector<std::string>& keys,
                                          const std::vector<base::Json>& odd, const std::vector<base::Json>& paths) {
  std::mt19937 rng(seed);
  // Gives 0 to n - 1, so n must be at least 1: neither `odd` nor `paths` may be empty when it is
  // drawn from.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<int>(0, static_cast<int>(n) - 1)(rng); };
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    base::Json payload = base::Json::object();
    for (const std::string& key : keys) {
      if (pick(3) > 0) {
        payload[key] = pick(2) == 0 ? odd[static_cast<std::size_t>(pick(odd.size()))]
                                    : paths[static_cast<std::size_t>(pick(paths.size()))];
      }
    }
    std::string bytes = base::dump_spaced(payload);
    // The + 1 lets the cut keep the whole text too: 10 bytes give a length from 0 to 10.
    if (pick(4) == 0) bytes = bytes.substr(0, static_cast<std::size_t>(pick(bytes.size() + 1)));
    if (pick(6) == 0) {
      bytes.assign(static_cast<std::size_t>(pick(3000)), '\0');
      for (char& c : bytes) c = static_cast<char>(pick(256));
    }
    out.push_back(std::move(bytes));
  }
  return out;
}

}  // namespace tamberlow::testing
