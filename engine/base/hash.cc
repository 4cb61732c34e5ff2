/*
 * Turns bytes into lowercase hex SHA-256 digests through OpenSSL, and into FNV-1a values computed
 * here. sha256_hex feeds a whole text to one Sha256, while both FNV widths share a template and
 * differ only in type and constants. A digest that cannot be set up or finished surfaces as
 * std::bad_alloc.
 */
#include "engine/base/hash.h"

#include <openssl/evp.h>

#include <new>

namespace tamberlow::base {
namespace {

std::string to_hex(const unsigned char* bytes, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    // High nibble first: byte 0x0A gives "0a", two characters for every byte.
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

template <typename T>
T fnv1a(std::string_view data, T offset_basis, T prime) {
  T h = offset_basis;
  // Read as unsigned: a negative char would sign-extend and flip high bits of h as well.
  for (unsigned char c : data) {
    h ^= c;
    h *= prime;
  }
  return h;
}

EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here;
    // freeing null does nothing.
    EVP_MD_CTX_free(ctx_of(ctx_));
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_of(ctx_)); }

void Sha256::update(const void* data, std::size_t n) {
  if (n > 0) EVP_DigestUpdate(ctx_of(ctx_), data, n);
}

// Finishes a copy of the running state, so the digest can be read more than
// once and hashing can go on afterwards.
std::string Sha256::hex_digest() {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr) throw std::bad_alloc();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  const bool ok = EVP_MD_CTX_copy_ex(copy, ctx_of(ctx_)) == 1 && EVP_DigestFinal_ex(copy, md, &len) == 1;
  EVP_MD_CTX_free(copy);
  if (!ok) throw std::bad_alloc();
  return to_hex(md, len);
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.hex_digest();
}

std::uint64_t fnv1a64(std::string_view data) {
  return fnv1a<std::uint64_t>(data, 14695981039346656037ULL, 1099511628211ULL);
}

std::uint32_t fnv1a32(std::string_view data) { return fnv1a<std::uint32_t>(data, 2166136261U, 16777619U); }

}  // namespace tamberlow::base
