/*
 * Pins the value rules down with tables of input and wanted result, each table run by one loop
 * that prints the input when a case fails. The text parsers are tested on bare strings first, then
 * the conversions built for record values, so a failure in both points at the parsing. The last
 * test sends its reads to one constant record and compares the record's printed form from before
 * and after them.
 */
#include "engine/base/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tamberlow::base {
namespace {

// Numbers are judged against zero and texts and containers by being empty. So -0.0 is false, while
// a NaN, which equals nothing, is true, and a single blank counts as content.
TEST(Value, Truthy) {
  struct Case { Json v; bool want; };
  // Json(0u) reaches the unsigned number kind, which the library keeps apart from signed integers
  // and floats.
  const Case cases[] = {
      {nullptr, false},        {false, false},          {true, true},
      {0, false},              {0.0, false},            {-0.0, false},
      {Json(0u), false},       {7, true},               {-1, true},
      {0.5, true},             {std::nan(""), true},    {"", false},
      {"0", true},             {"false", true},         {" ", true},
      {Json::array(), false},  {Json::object(), false}, {Json::array({0}), true},
      {Json{{"a", nullptr}}, true},
  };
  // The library dumps a NaN as null, so a failure of the NaN case shows null in its message.
  for (const auto& c : cases) EXPECT_EQ(truthy(c.v), c.want) << c.v.dump();
}

// 18446744073709551615 is 2^64 - 1 and must be printed as unsigned: read as a signed 64-bit number
// it would come out as -1. Texts get quotes only inside a list or object, so the same text prints
// differently at the top level.
TEST(Value, ValueText) {
  struct Case { Json v; std::string want; };
  const Case cases[] = {
      {nullptr, "None"},
      {true, "True"},
      {false, "False"},
      {42, "42"},
      {-7, "-7"},
      {Json(18446744073709551615u), "18446744073709551615"},
      {1.0, "1.0"},
      {1e16, "1e+16"},
      {1e-05, "1e-05"},
      {0.1, "0.1"},
      {"plain 'text' as is", "plain 'text' as is"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json::array({"a", 1, nullptr}), "['a', 1, None]"},
      {Json{{"k", "v"}, {"n", 1.5}, {"b", false}}, "{'k': 'v', 'n': 1.5, 'b': False}"},
      // Quote choice and escapes of the original's repr.
      {Json::array({"it's", "say \"hi\"", "both ' \"", "back\\slash"}),
       R"(["it's", 'say "hi"', 'both \' "', 'back\\slash'])"},
      {Json::array({"\n\t\r\x01\x7f"}), R"(['\n\t\r\x01\x7f'])"},
      // Non-printable non-ASCII is escaped, printable is kept.
      {Json::array({"\n\u00a0\u00e9\u0085\u200b\U0001F600\U000E0001"}),
       "['\\n\\xa0\u00e9\\x85\\u200b\U0001F600\\U000e0001']"},
      {Json::array({Json::array({1, 2}), Json{{"x", Json::array()}}}), "[[1, 2], {'x': []}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_text(c.v), c.want) << c.v.dump();
}

TEST(Value, ReprQuotesATextAsTheListsDo) {
  EXPECT_EQ(repr("Stra\u00dfe"), "'Stra\u00dfe'");
  EXPECT_EQ(repr("it's"), "\"it's\"");
  EXPECT_EQ(repr("a\u00a0b\t"), "'a\\xa0b\\t'");
  EXPECT_EQ(repr(5), "5");
  EXPECT_EQ(repr(Json::array({"x"})), "['x']");
}

// An underscore is accepted only between two digits, and a leading zero does not mean octal. The
// lowest value has a magnitude one above the highest, so parsing the digits as a positive long
// long and negating afterwards would lose it. The last case gives its length as 2 so that the NUL
// byte stays in the string.
TEST(Value, ParseInt) {
  struct Case { std::string text; std::optional<long long> want; };
  const Case cases[] = {
      {"42", 42},
      {" +3 ", 3},
      {"-0", 0},
      {"010", 10},
      {"1_000", 1000},
      {"\t\n 7 \x0b\x0c\r", 7},
      {"\u00a012\u2003", 12},            // the original's whitespace set
      {"\uff11\uff12", 12},              // any Unicode decimal digit
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"9223372036854775808", std::nullopt},  // does not fit
      {"3.5", std::nullopt},
      {"1e3", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"- 1", std::nullopt},
      {"1 2", std::nullopt},
      {"\u00e9", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
  };
  // The brackets make leading and trailing blanks visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.text), c.want) << "[" << c.text << "]";
}

// The results are compared exactly, so a parsed 0.1 must be the same double as the literal. A long
// run of zeros in an exponent is not an overflow: 1e0000000000001 is 10, whereas a 1 followed by
// 400 zeros overflows without any exponent.
TEST(Value, ParseReal) {
  struct Case { std::string text; std::optional<double> want; };
  const Case cases[] = {
      {"1e3", 1000.0},
      {" 2.5 ", 2.5},
      {"-.5", -0.5},
      {"5.", 5.0},
      {"+.5e-1", 0.05},
      {"1.5E+2", 150.0},
      {"1_0.5", 10.5},
      {"42", 42.0},
      {"1e0000000000001", 10.0},
      {"0.1", 0.1},
      {"1e-400", 0.0},       // underflow is zero, as in the original
      {"5e-324", 5e-324},
      {"1e400", std::nullopt},  // overflow is infinite: a failure here
      {"1" + std::string(400, '0'), std::nullopt},
      {"nan", std::nullopt},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"-Infinity", std::nullopt},
      {".", std::nullopt},
      {"e3", std::nullopt},
      {"1e", std::nullopt},
      {"1_e3", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_real(c.text), c.want) << "[" << c.text << "]";
  // -0.0 compares equal to 0.0, so the table could not tell a lost sign; signbit can.
  const auto neg_zero = parse_real("-1e-400");
  ASSERT_TRUE(neg_zero.has_value());
  EXPECT_TRUE(*neg_zero == 0.0 && std::signbit(*neg_zero));
}

// The two columns part where a value is a number but no long long: 1e19 lies past the limit of
// about 9.22e18, so only the real conversion succeeds. Truncation is for floats alone: 3.9 gives
// 3, but the text "2.5" gives no integer.
TEST(Value, ToIntAndToReal) {
  struct Case { Json v; std::optional<long long> as_int; std::optional<double> as_real; };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {7, 7, 7.0},
      {-3.9, -3, -3.9},
      {3.9, 3, 3.9},
      {true, 1, 1.0},
      {false, 0, 0.0},
      {" 12 ", 12, 12.0},
      {"2.5", std::nullopt, 2.5},
      {"nan", std::nullopt, std::nullopt},
      {std::nan(""), std::nullopt, std::nullopt},
      {inf, std::nullopt, std::nullopt},
      {1e19, std::nullopt, 1e19},
      {Json(18446744073709551615u), std::nullopt, 18446744073709551615.0},
      {nullptr, std::nullopt, std::nullopt},
      {Json::array({1}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_int(c.v), c.as_int) << c.v.dump();
    EXPECT_EQ(to_real(c.v), c.as_real) << c.v.dump();
  }
}

TEST(Value, SafeReadsNeverInsert) {
  const Json obj = {{"s", "text"}, {"i", 3},        {"f", 0.25},       {"b", true},
                    {"z", 0},      {"n", nullptr},  {"e", ""},         {"num_text", "5"},
                    {"nan", std::nan("")}};
  // The text is compared rather than the value because the record holds a NaN, which would make it
  // unequal even to itself. The text also shows a change in key order.
  const std::string before = obj.dump();

  // Comparing addresses proves that find points into the record and does not hand out a copy.
  // Indexing a constant record is allowed here only because the key exists.
  EXPECT_EQ(find(obj, "s"), &obj["s"]);
  EXPECT_EQ(find(obj, "missing"), nullptr);
  EXPECT_EQ(find(Json::array({1}), "s"), nullptr);

  EXPECT_EQ(get_str(obj, "s"), "text");
  EXPECT_EQ(get_str(obj, "i", "d"), "d");
  EXPECT_EQ(get_str(obj, "n", "d"), "d");
  EXPECT_EQ(get_str(obj, "missing"), "");

  EXPECT_EQ(get_real(obj, "f", -1), 0.25);
  EXPECT_EQ(get_real(obj, "i", -1), 3.0);
  EXPECT_EQ(get_real(obj, "b", -1), 1.0);
  // A numeric text is not converted by this read, although to_real would accept "5".
  EXPECT_EQ(get_real(obj, "num_text", -1), -1);
  EXPECT_EQ(get_real(obj, "n", -1), -1);
  EXPECT_EQ(get_real(obj, "nan", -1), -1);
  EXPECT_EQ(get_real(Json(), "f", -1), -1);

  EXPECT_EQ(get_int(obj, "i", -1), 3);
  // 0.25 is truncated to 0, which is a result and not the default of -1.
  EXPECT_EQ(get_int(obj, "f", -1), 0);
  EXPECT_EQ(get_int(obj, "b", -1), 1);
  EXPECT_EQ(get_int(obj, "s", -1), -1);
  EXPECT_EQ(get_int(obj, "missing", -1), -1);

  EXPECT_TRUE(get_bool(obj, "b", false));
  // A present 0 decides the answer here, while get_or below passes over the same 0 and takes its
  // default.
  EXPECT_FALSE(get_bool(obj, "z", true));
  EXPECT_TRUE(get_bool(obj, "s", false));
  EXPECT_TRUE(get_bool(obj, "n", true));  // present null takes the default
  EXPECT_FALSE(get_bool(obj, "missing", false));

  EXPECT_EQ(get_or(obj, "s", "d"), "text");
  EXPECT_EQ(get_or(obj, "z", "d"), "d");
  EXPECT_EQ(get_or(obj, "e", "d"), "d");
  EXPECT_EQ(get_or(obj, "n", 5), 5);
  EXPECT_EQ(get_or(obj, "missing", Json::array()), Json::array());

  EXPECT_EQ(obj.dump(), before);
}

}  // namespace
}  // namespace tamberlow::base
