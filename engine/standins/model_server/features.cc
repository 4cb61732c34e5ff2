/*
 * Turns text into vectors by feature hashing, and reads the dimension and seed that a model file
 * may hold. embed_text splits the text with words, adds each word and its trigrams to hashed slots
 * through add_feature, then scales the sum to length 1. It takes dimension and seed as plain
 * arguments and never opens the model file itself.
 */
#include "engine/standins/model_server/features.h"

#include "engine/base/hash.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sys/stat.h>

namespace tamberlow::standin {
namespace {

constexpr double kWordWeight = 1.0;
constexpr double kTrigramWeight = 0.5;

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}

// Adds one hashed feature; the sign bit spreads collisions so unrelated
// texts stay near orthogonal instead of drifting together.
void add_feature(std::vector<double>& v, std::string_view feature, double weight) {
  const std::uint64_t h = base::fnv1a64(feature);
  // v must not be empty, or the remainder divides by zero; model_dimension accepts nothing below
  // 1.
  const std::size_t slot = static_cast<std::size_t>(h % v.size());
  const double sign = ((h >> 63) & 1u) ? -1.0 : 1.0;
  v[slot] += sign * weight;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (unsigned char c : text) {
    if (is_word_byte(c)) {
      // Only ASCII letters are lowered, so "É" and "é" stay different words.
      cur.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::vector<double> embed_text(std::string_view text, int dim, std::uint64_t seed) {
  std::vector<double> v(static_cast<std::size_t>(dim), 0.0);
  const std::vector<std::string> ws = words(text);
  // Seed 7 turns the feature "w:cat" into "7:w:cat", which hashes otherwise; seed 0 adds no
  // prefix.
  const std::string salt = seed == 0 ? std::string() : std::to_string(seed) + ":";
  for (const std::string& w : ws) {
    add_feature(v, salt + "w:" + w, kWordWeight);
    const std::string padded = "^" + w + "$";
    // "cat" becomes "^cat$" and gives ^ca, cat and at$; the marks let even a one-letter word give
    // one trigram. The cuts count bytes, not characters.
    for (std::size_t i = 0; i + 3 <= padded.size(); ++i) {
      add_feature(v, salt + "t:" + padded.substr(i, 3), kTrigramWeight);
    }
  }
  // A text without words still gets a unit vector, so callers never divide
  // by a zero norm.
  if (ws.empty()) add_feature(v, "<empty>", 1.0);
  double norm2 = 0.0;
  for (double x : v) norm2 += x * x;
  if (norm2 == 0.0) {  // every feature cancelled out
    v[0] = 1.0;
    return v;
  }
  const double norm = std::sqrt(norm2);
  for (double& x : v) x /= norm;
  return v;
}

bool model_dimension(const std::string& path, int* dim, std::string* error) {
  struct stat st {};
  std::ifstream in;
  // Opening a directory can succeed on Linux, so the file type is checked first.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) in.open(path, std::ios::binary);
  if (!in.is_open()) {
    *error = "cannot open model file: " + path;
    return false;
  }
  std::string line;
  std::getline(in, line);
  line = trim(line);
  *dim = kDefaultDim;
  const std::string key = "dim=";
  if (line.compare(0, key.size(), key) != 0) return true;
  const std::string num = trim(line.substr(key.size()));
  int v = 0;
  const char* end = num.data() + num.size();
  auto [p, ec] = std::from_chars(num.data(), end, v);
  // The whole rest of the line must be the number: "dim=64x" and a bare "dim=" are refused, not
  // defaulted.
  if (ec != std::errc() || p != end || v < 1 || v > kMaxDim) {
    *error = "model file " + path + " names an unusable dimension: " + num;
    return false;
  }
  *dim = v;
  return true;
}

std::uint64_t model_seed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  const std::string key = "seed=";
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.compare(0, key.size(), key) != 0) continue;
    std::uint64_t v = 0;
    const char* end = line.data() + line.size();
    auto [p, ec] = std::from_chars(line.data() + key.size(), end, v);
    // The first seed line decides: if its number is malformed the result is 0, and later lines are
    // not tried.
    return ec == std::errc() && p == end ? v : 0;
  }
  return 0;
}

}  // namespace tamberlow::standin
