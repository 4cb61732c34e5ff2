#include "engine/base/slot_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tamberlow::base {
namespace {

TEST(SlotCache, ReplacesSlotsWhole) {
  SlotCache<std::string> cache;
  EXPECT_EQ(cache.get("a"), nullptr);
  cache.put("a", std::make_shared<const std::string>("one"));
  SlotCache<std::string>::Ptr held = cache.get("a");
  cache.put("a", std::make_shared<const std::string>("two"));
  EXPECT_EQ(*held, "one");  // a reader keeps what it got
  EXPECT_EQ(*cache.get("a"), "two");
  cache.erase("a");
  EXPECT_EQ(cache.size(), 0u);
}

TEST(SlotCache, PastItsCapDropsTheSlotUsedLeastRecently) {
  SlotCache<std::string> cache(3);
  for (const char* key : {"a", "b", "c"}) cache.put(key, std::make_shared<const std::string>(key));
  SlotCache<std::string>::Ptr b = cache.get("b");
  cache.get("a");  // a lookup is a use: "c" is now the one used least recently
  cache.put("d", std::make_shared<const std::string>("d"));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.get("c"), nullptr);
  cache.put("b", std::make_shared<const std::string>("b2"));  // a store is a use too
  cache.put("e", std::make_shared<const std::string>("e"));
  EXPECT_EQ(cache.get("a"), nullptr);
  EXPECT_EQ(*cache.get("b"), "b2");
  EXPECT_NE(cache.get("d"), nullptr);
  EXPECT_NE(cache.get("e"), nullptr);
  EXPECT_EQ(*b, "b");  // a dropped slot lives on for whoever holds it

  // Filled far past its cap, it still holds only the latest few.
  for (int i = 0; i < 1000; ++i) cache.put(fmt::format("k{}", i), std::make_shared<const std::string>("v"));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_NE(cache.get("k999"), nullptr);
}

}  // namespace
}  // namespace tamberlow::base
