// Text features of the stand-in: words, and embeddings built from hashed
// word and character-trigram features. Everything is a pure function of
// the text, so every run and every machine gives the same vectors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::standin {

// Dimension used when the model file does not name one.
inline constexpr int kDefaultDim = 384;
inline constexpr int kMaxDim = 65536;

// Lower-cased words: runs of ASCII letters, digits, "_" and any non-ASCII
// byte (so UTF-8 words stay whole); everything else separates.
std::vector<std::string> words(std::string_view text);

// L2-normalised vector of `dim` numbers. Texts that share words share
// features and so have a higher cosine similarity. Another `seed` hashes
// the features otherwise: another model, whose vectors have nothing to do
// with those of the first, though they are as wide.
std::vector<double> embed_text(std::string_view text, int dim, std::uint64_t seed = 0);

// Reads the vector dimension from the model file: a first line "dim=N"
// names it, anything else means kDefaultDim. Returns false (with `error`)
// when the file cannot be read or names an unusable dimension.
bool model_dimension(const std::string& path, int* dim, std::string* error);

// The seed a later line "seed=N" of the model file names (0 for none, or
// for a file that cannot be read).
std::uint64_t model_seed(const std::string& path);

}  // namespace tamberlow::standin
