#include "engine/base/md5.h"

#include <gtest/gtest.h>

namespace tamberlow::base {
namespace {

TEST(Md5, KnownDigests) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  // UTF-8 bytes are hashed as they are.
  EXPECT_EQ(md5_hex("\xc3\xa9"), "66ddcd97cfdeabb2f6fb8a999b4bc76f");
}

}  // namespace
}  // namespace tamberlow::base
