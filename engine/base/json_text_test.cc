/*
 * Pins the exact text the JSON writers produce and which input the parser takes. Most tests walk a
 * table of cases, so a new rule usually needs only a new row. Number formatting is checked alone
 * first, then inside whole values, and the size count is held against the real writer instead of
 * fixed figures. The last test joins both directions by parsing a text and writing it back byte
 * for byte.
 */
#include "engine/base/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tamberlow::base {
namespace {

// Positional form ends between 1e15 and 1e16 at the large end and between 0.0001 and 1e-05 at the
// small end. A whole number in that range keeps ".0", so it still reads as a float.
TEST(JsonText, FloatRepr) {
  struct Case { double d; std::string want; };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1.5e20, "1.5e+20"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {2.5e-07, "2.5e-07"},
      {-1234.5678, "-1234.5678"},
      {0.30000000000000004, "0.30000000000000004"},
      {0.7359999999999999, "0.7359999999999999"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::nan(""), "nan"},
  };
  // Comparing text, not doubles, tells -0.0 from 0.0, which are equal as numbers, and lets NaN be
  // checked, which equals nothing.
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.d), c.want);
}

TEST(JsonText, DumpSpaced) {
  // The two texts differ only where a value holds DEL, non-ASCII or invalid bytes. Non-finite
  // numbers are spelled NaN and Infinity here, unlike float_repr's nan and inf, and parse_json
  // refuses those spellings.
  struct Case { Json v; std::string escaped; std::string kept; };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {Json::object(), "{}", "{}"},
      {Json::array(), "[]", "[]"},
      {Json{{"b", 1}, {"a", Json::array({1, 2.0, nullptr, true})}, {"c", Json::object()}},
       R"({"b": 1, "a": [1, 2.0, null, true], "c": {}})", R"({"b": 1, "a": [1, 2.0, null, true], "c": {}})"},
      {Json::array({1e16, 1e15, 0.5, -3}), "[1e+16, 1000000000000000.0, 0.5, -3]",
       "[1e+16, 1000000000000000.0, 0.5, -3]"},
      {Json::array({std::nan(""), inf, -inf}), "[NaN, Infinity, -Infinity]", "[NaN, Infinity, -Infinity]"},
      {"q\"b\\s/\n\r\t\b\f\x01\x1f", R"("q\"b\\s/\n\r\t\b\f\u0001\u001f")",
       R"("q\"b\\s/\n\r\t\b\f\u0001\u001f")"},
      // DEL and all non-ASCII are escaped (lower-case hex, surrogate pairs) or kept.
      {"\x7f\u00e9\u20ac\U0001F600", R"("\u007f\u00e9\u20ac\ud83d\ude00")", "\"\x7f\u00e9\u20ac\U0001F600\""},
      {Json{{"\u00e9", "k"}}, R"({"\u00e9": "k"})", "{\"\u00e9\": \"k\"}"},
      // Invalid UTF-8 becomes U+FFFD instead of failing the whole text.
      {std::string("a\xff" "b\xe0\x80"), R"("a\ufffdb\ufffd\ufffd")", "\"a\uFFFDb\uFFFD\uFFFD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_spaced(c.v), c.escaped);
    EXPECT_EQ(dump_spaced(c.v, NonAscii::kKeep), c.kept);
  }
}

// What a text costs a reply line is what the writer writes for it:
// escapes, kept non-ASCII and DEL, and invalid bytes as U+FFFD.
TEST(JsonText, KeptStringSizeIsWhatTheWriterWrites) {
  // The explicit length 4 keeps the leading NUL, at which a plain literal would end. The 5000
  // quotes double when escaped, giving 10002 bytes with the enclosing pair.
  const std::string cases[] = {"",
                               "plain",
                               "say \"hi\" \\ there",
                               "a\nb\r\tc\b\f",
                               "\x01\x1f\x7f",
                               std::string("\0nul", 4),
                               "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80",
                               "bad \xff\xC3 end",
                               std::string(5000, '"')};
  for (const std::string& s : cases) {
    EXPECT_EQ(kept_string_size(s), dump_spaced(Json(s), NonAscii::kKeep).size()) << dump_compact(Json(s));
  }
}

TEST(JsonText, DumpCompactNeverThrows) {
  EXPECT_EQ(dump_compact(Json{{"a", 1}, {"b", Json::array({1.0, "x"})}}), R"({"a":1,"b":[1.0,"x"]})");
  EXPECT_EQ(dump_compact(Json(std::string("x\xff"))), "\"x\uFFFD\"");
}

// Invalid UTF-8 is refused here, though the writers replace it. Nesting 500 deep must pass and
// 1001 must fail.
TEST(JsonText, ParseJson) {
  struct Case { std::string text; bool ok; };
  const Case cases[] = {
      {R"({"b": 1, "a": [1.5, null, "\u00e9"]})", true},
      {"  [1, 2]  ", true},
      {"42", true},
      {"", false},
      {"{", false},
      {"{'a': 1}", false},
      {"[1, 2,]", false},
      {"NaN", false},
      {"[Infinity]", false},
      {"{\"a\": 1} trailing", false},
      {"\"\xff\"", false},
      {std::string(1001, '[') + std::string(1001, ']'), false},  // too deep
      {std::string(500, '[') + std::string(500, ']'), true},
      {"[\"[[[[\", \"\\\"[[\"]", true},  // brackets inside strings do not count
  };
  // The cut to 40 bytes keeps a failure on the deeply nested rows readable.
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text).has_value(), c.ok) << c.text.substr(0, 40);
}

TEST(JsonText, RoundTripKeepsOrderAndNumbers) {
  // Already spaced and escaped as dump_spaced writes by default, or the comparison would fail.
  // 18446744073709551615 is the largest unsigned 64-bit value, which a signed integer or a double
  // could not hold exactly.
  const std::string text = R"({"z": 1, "a": 2.0, "m": [1e+16, 0.1, -0.0, 18446744073709551615], "s": "\u00e9\ud83d\ude00"})";
  const auto v = parse_json(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(dump_spaced(*v), text);
  EXPECT_TRUE((*v)["a"].is_number_float());
  EXPECT_TRUE((*v)["z"].is_number_integer());
}

}  // namespace
}  // namespace tamberlow::base
