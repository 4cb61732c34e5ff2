/*
 * Compares one-shot SHA-256, streamed SHA-256 and both FNV-1a widths with fixed values, so a
 * change that alters their output fails here.
 */
#include "engine/base/hash.h"

#include <gtest/gtest.h>

namespace tamberlow::base {
namespace {

TEST(Hash, Sha256KnownVectors) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"hello world", "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Names a failing case by its length, as one input is a million characters long.
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.in), c.want) << c.in.size();
}

TEST(Hash, Sha256Incremental) {
  Sha256 h;
  const std::string part(1000, 'a');
  // Adds up to the million-character case above; 1000 is 15 * 64 + 40, so parts end inside a
  // 64-byte SHA-256 block.
  for (int i = 0; i < 1000; ++i) h.update(part.data(), part.size());
  // An empty update, even with a null pointer, must leave the state unchanged.
  h.update(nullptr, 0);
  EXPECT_EQ(h.hex_digest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Reading the digest does not end the hash.
  EXPECT_EQ(h.hex_digest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  Sha256 g;
  g.update("ab", 2);
  EXPECT_EQ(g.hex_digest(), sha256_hex("ab"));
  g.update("c", 1);
  EXPECT_EQ(g.hex_digest(), sha256_hex("abc"));
}

TEST(Hash, Fnv1a) {
  struct Case { std::string in; std::uint64_t h64; std::uint32_t h32; };
  // Empty input skips the loop, so its hash is the offset basis itself.
  const Case cases[] = {
      {"", 0xcbf29ce484222325ULL, 0x811c9dc5U},
      {"a", 0xaf63dc4c8601ec8cULL, 0xe40c292cU},
      {"foobar", 0x85944171f73967e8ULL, 0xbf9cf968U},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fnv1a64(c.in), c.h64) << c.in;
    EXPECT_EQ(fnv1a32(c.in), c.h32) << c.in;
  }
}

}  // namespace
}  // namespace tamberlow::base
