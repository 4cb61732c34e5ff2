// Hashes: SHA-256 (OpenSSL) and FNV-1a for stable, platform-independent buckets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tamberlow::base {

std::string sha256_hex(std::string_view data);
// Incremental SHA-256 for streamed data.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t n);
  std::string hex_digest();
 private:
  void* ctx_;
};

std::uint64_t fnv1a64(std::string_view data);
std::uint32_t fnv1a32(std::string_view data);

// Hash of texts for unordered sets and maps of std::string or string_view
// keys (with std::equal_to<> a std::string key is found by a view). Also a
// set of a few texts hashes: with std::hash the library searches a table
// of up to 20 texts by comparing the key with each of them, which costs
// more than the hash when one set is asked thousands of times.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace tamberlow::base
