// Hashes: SHA-256 (OpenSSL) and FNV-1a for stable, platform-independent buckets.
#pragma once

#include <cstdint>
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

}  // namespace tamberlow::base
