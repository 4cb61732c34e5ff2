// What an embed server's answers have shown of the texts it was asked, and
// of itself, beyond their sizes (server_sizes.h). A text the server
// answered without a usable vector (refused alone for another cause than
// its size, answered with a body that is no embeddings reply, or with a
// vector that is broken) is known bad there: it goes alone in a later
// call, so that its answer costs no other text its vector, until it gets
// one. A server that gave no usable vector for the last texts it was asked
// that were not known bad gives none at all: it is unusable until it gives
// one again.
//
// Kept per base URL for the life of the process; shared by every thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tamberlow::model_runtime {

// Texts in a row without a usable vector that make a server unusable.
inline constexpr std::size_t kUnusableAfterTexts = 2;

// A text (by its hash) the server answered without a usable vector, and
// what it answered, in words for a user ("a vector of null").
struct TextFault {
  std::size_t hash = 0;
  std::string what;
};

// Whether the text of hash `hash` got no usable vector at `url` the last
// time it was asked.
bool known_bad_text(const std::string& url, std::size_t hash);

// The outcome of one embedding request at `url`: the texts that got a
// vector (by hash), and the faults of those it answered without one (texts
// it did not reach are in neither). Returns how many of the faults are
// news: texts that were not known bad.
std::size_t note_embed_outcome(const std::string& url, const std::vector<std::size_t>& served,
                               const std::vector<TextFault>& faults);

// While the server at `url` is unusable: how many texts in a row it gave
// no usable vector, and what it answered for the last of them.
struct UnusableEmbedder {
  std::size_t texts = 0;
  std::string what;
};
std::optional<UnusableEmbedder> unusable_embedder(const std::string& url);

// Tests: forgets everything.
void forget_embed_faults_for_test();

}  // namespace tamberlow::model_runtime
