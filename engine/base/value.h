// Value rules of plain JSON-shaped records: truthiness, text form, numeric
// conversion, and reads that never insert keys.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

// The record type's reader, writer and own members are compiled once, in
// json_instances.cc: instantiated anew in every file that parses or prints a
// record, they took most of a small file's compile time.
namespace nlohmann::detail {
extern template class lexer<ordered_json, iterator_input_adapter<const char*>>;
extern template class parser<ordered_json, iterator_input_adapter<const char*>>;
extern template class lexer<ordered_json, iterator_input_adapter<std::string::const_iterator>>;
extern template class parser<ordered_json, iterator_input_adapter<std::string::const_iterator>>;
extern template class serializer<ordered_json>;
}  // namespace nlohmann::detail
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace tamberlow::base {

// The record type everywhere: key order shows in files and replies.
using Json = nlohmann::ordered_json;

// null, false, 0, 0.0, "", [] and {} are false; everything else is true
// ("0", "false" and [0] included).
bool truthy(const Json& v);

// Text form of a value as the original printed it: null "None", true "True",
// 1.0 "1.0", 1e16 "1e+16", 42 "42", strings as they are, lists and objects
// in their repr-like form (['a', 1], {'k': 'v'}).
std::string value_text(const Json& v);

// A value read as a text where a false value means none: "" for a false
// value (null, false, 0, "", [] or {}), a text as it is, anything else in
// its printed form (value_text).
std::string text_or_empty(const Json& v);
// text_or_empty of a member; "" when `obj` lacks it or is not a map.
std::string field_text(const Json& obj, std::string_view key);

// The original's repr() of a value: a text between quotes (single, or
// double when it holds a single quote and no double one), the quote and the
// backslash escaped, tab, line feed and carriage return as \t \n \r, other
// characters that are not printable as \xNN, \uNNNN or \UNNNNNNNN (U+00A0
// as \xa0); any other value as value_text writes it.
std::string repr(const Json& v);

// Whole number from a value: ints as they are, floats truncated toward zero,
// booleans 0/1, strings by strict parse of an integer literal with optional
// surrounding whitespace and sign ("3.5" fails). Non-finite fails.
std::optional<long long> to_int(const Json& v);
std::optional<long long> parse_int(std::string_view text);

// Real number from a value: numbers, booleans, and strings by strict parse of
// a decimal/exponent literal with surrounding whitespace allowed. "nan",
// "inf" and any non-finite result fail.
std::optional<double> to_real(const Json& v);
std::optional<double> parse_real(std::string_view text);

// A yes-or-no value: true and false, the numbers 1 and 0, and the texts
// "true" and "false" (any case, blanks around); nullopt for anything else.
// Unlike truthy, it never reads "no", "false", "0" or "off" as yes.
std::optional<bool> to_flag(const Json& v);

// Reads that never insert: nullptr / the default when the key is absent,
// the container is not an object, or the value has another kind.
const Json* find(const Json& obj, std::string_view key);
std::string get_str(const Json& obj, std::string_view key, std::string_view dflt = "");
double get_real(const Json& obj, std::string_view key, double dflt);
long long get_int(const Json& obj, std::string_view key, long long dflt);
bool get_bool(const Json& obj, std::string_view key, bool dflt);  // by truthiness when present and not null
// `obj.get(key) or dflt`: the value when present and truthy, else dflt.
Json get_or(const Json& obj, std::string_view key, const Json& dflt);

}  // namespace tamberlow::base
