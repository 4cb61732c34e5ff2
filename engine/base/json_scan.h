// Reading parts of large JSON texts without building them. A transcript line
// can carry megabytes of tool output that nobody needs; building it as a
// value costs far more than checking it. json_root checks a whole text by the
// same rules as parse_json (strict grammar, valid UTF-8 in strings, no raw
// control characters, paired surrogate escapes, nesting up to 1000 levels)
// and hands back spans; only the small parts a caller wants are then parsed.
#pragma once

#include "engine/base/value.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::base {

enum class JsonKind { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

// The exact text of one value inside a checked JSON text.
struct JsonSpan {
  std::string_view text;
  JsonKind kind = JsonKind::kNull;
};

// The single value of `text` (JSON whitespace around it allowed), or nullopt
// when parse_json would refuse the text.
std::optional<JsonSpan> json_root(std::string_view text);

// Members of an object span, in order; keys decoded. Duplicate keys are all
// visited (the last one is the one parse_json keeps). Only for spans that
// came from json_root.
void json_members(const JsonSpan& obj, const std::function<void(std::string_view key, const JsonSpan& value)>& fn);

// Elements of an array span, in order. Only for spans that came from json_root.
void json_elements(const JsonSpan& arr, const std::function<void(const JsonSpan& value)>& fn);

// The value of the last member named `key`, or nullopt.
std::optional<JsonSpan> json_member(const JsonSpan& obj, std::string_view key);

// The decoded text of a string span.
std::string json_string(const JsonSpan& str);

// A span as a value (parses just that span).
Json json_value(const JsonSpan& span);

// The code unit of a "\uXXXX" escape: the value of the four hexadecimal
// digits `s` starts with (either case), or nullopt when it holds fewer than
// four or one of them is no hexadecimal digit. Shared by every hand-written
// JSON reader of the project.
std::optional<unsigned> hex4_value(std::string_view s);

}  // namespace tamberlow::base
