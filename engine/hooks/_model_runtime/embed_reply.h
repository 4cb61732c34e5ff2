// Reading an embeddings reply without building a JSON tree: a reply holds
// thousands of numbers, and a general JSON parser spends most of the call's
// time converting them. This reader converts each number once, straight into
// its vector, and still rejects anything that is not well-formed JSON. What
// each element holds is told element by element, so that one broken vector
// is that text's fault alone.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tamberlow::model_runtime {

// One element of the "data" list of an embeddings reply.
struct EmbedItem {
  // Its "index": whose vector it is. nullopt when it has none; -1 when it
  // has one that is not a whole number of zero or more.
  std::optional<long long> index;
  // Its "embedding" when that is a list of finite numbers; nullopt for
  // anything else: no list, or one holding a null (how servers write a
  // NaN), a number too large for a double, or anything but a number.
  std::optional<std::vector<double>> vector;

  bool operator==(const EmbedItem&) const = default;
};

// The elements of the top-level "data" list, in reply order. nullopt when
// the text is not valid UTF-8 JSON, is not an object, or lacks a "data"
// list. An element that is not an object is an item with neither index nor
// vector. A repeated key counts by its last value.
std::optional<std::vector<EmbedItem>> parse_embedding_reply(std::string_view text);

}  // namespace tamberlow::model_runtime
