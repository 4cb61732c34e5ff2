// The array finder behind every parser of this module.
#pragma once

#include "engine/base/value.h"

#include <optional>
#include <string_view>

namespace tamberlow::llm_instructions::internal {

using base::Json;

// The first JSON array in a model's answer (see json_array.cc), or nullopt.
// May throw on allocation failure only; the public parsers catch everything.
std::optional<Json> find_json_array(std::string_view text);

}  // namespace tamberlow::llm_instructions::internal
