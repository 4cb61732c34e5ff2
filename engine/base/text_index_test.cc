#include "engine/base/text_index.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <unordered_map>

namespace tamberlow::base {
namespace {

// Against a hash map that keeps the first position of each text: texts of
// every length (empty ones, long ones, many sharing a prefix), repeated
// texts, look-ups of absent ones, and growth from empty through many
// doublings, checked after every insertion batch.
TEST(TextIndex, AgreesWithHashMapKeepingFirstPosition) {
  for (unsigned seed : {1U, 2U, 3U}) {
    std::mt19937 rng(seed);
    std::deque<std::string> texts;  // by position; a deque keeps views valid
    auto text_at = [&](std::uint32_t k) { return std::string_view(texts[k]); };
    auto random_text = [&] {
      const std::size_t len = rng() % 5 == 0 ? rng() % 3 : 1 + rng() % 40;
      std::string t(rng() % 2 ? "entry-" : "");
      for (std::size_t i = 0; i < len; ++i) t += static_cast<char>('a' + rng() % 4);
      return t;
    };
    TextIndex index;
    EXPECT_EQ(index.find("", text_at), std::nullopt);
    std::unordered_map<std::string, std::uint32_t> want;
    for (int batch = 0; batch < 12; ++batch) {
      for (int i = 0; i < 500; ++i) {
        // A text seen before about a third of the time.
        std::string t = !texts.empty() && rng() % 3 == 0 ? texts[rng() % texts.size()] : random_text();
        const auto pos = static_cast<std::uint32_t>(texts.size());
        texts.push_back(t);
        const std::uint32_t held = index.insert(t, pos, text_at);
        const std::uint32_t first = want.try_emplace(t, pos).first->second;
        ASSERT_EQ(held, first) << t;
      }
      ASSERT_EQ(index.size(), want.size());
      for (const auto& [t, pos] : want) ASSERT_EQ(index.find(t, text_at), std::optional<std::uint32_t>(pos)) << t;
      for (int i = 0; i < 200; ++i) {
        const std::string t = random_text() + "#";
        EXPECT_EQ(index.find(t, text_at), std::nullopt) << t;
      }
    }
  }
}

}  // namespace
}  // namespace tamberlow::base
