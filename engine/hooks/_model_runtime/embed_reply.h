// Reading an embeddings reply without building a JSON tree: a reply holds
// thousands of numbers, and a general JSON parser spends most of the call's
// time converting them. This reader converts each number once, straight into
// its vector, and still rejects anything that is not well-formed JSON.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tamberlow::model_runtime {

// The "embedding" list of every element of the top-level "data" list, in
// reply order. nullopt when the text is not valid UTF-8 JSON, is not an
// object, lacks "data" (or it is not a list), or an element lacks an
// "embedding" list of numbers. A repeated key counts by its last value.
std::optional<std::vector<std::vector<double>>> parse_embedding_reply(std::string_view text);

}  // namespace tamberlow::model_runtime
