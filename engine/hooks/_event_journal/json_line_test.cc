#include "engine/hooks/_event_journal/json_line.h"

#include "engine/base/json_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tamberlow::event_journal {
namespace {

// The value's shape with number kinds, so 1 (unsigned), -1 (signed) and 1.0
// are told apart.
std::string shape(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::object: {
      std::string s = "{";
      for (auto it = v.begin(); it != v.end(); ++it) s += it.key() + ":" + shape(it.value()) + ",";
      return s + "}";
    }
    case base::Json::value_t::array: {
      std::string s = "[";
      for (const auto& e : v) s += shape(e) + ",";
      return s + "]";
    }
    case base::Json::value_t::number_unsigned: return fmt::format("u{}", v.dump());
    case base::Json::value_t::number_integer: return fmt::format("i{}", v.dump());
    case base::Json::value_t::number_float: return fmt::format("f{}", v.dump());
    default: return v.dump();
  }
}

// Both parsers accept the same texts and build the same values.
void expect_same_as_general(const std::string& text) {
  const std::optional<base::Json> general = base::parse_json(text);
  const std::optional<base::Json> fast = parse_json_line(text);
  ASSERT_EQ(fast.has_value(), general.has_value()) << text;
  if (fast) {
    EXPECT_EQ(shape(*fast), shape(*general)) << text;
  }
}

TEST(JsonLine, AgreesWithTheGeneralParser) {
  const std::vector<std::string> cases = {
      R"({"ev": "file_edit", "at": "2025-06-01T10:20:30", "tool": "Edit", "ok": null, "tid": "t1", "step": 7})",
      R"( {"a": [true, false, null, [], {}], "b": {"c": -2.5e3, "d": 0.1, "e": 1E+2}} )",
      R"({"s": "\u00e9\ud83d\ude00\n\t\"\\\/\b\f\r \u0000"})",
      "{\"raw\": \"\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80\"}",
      R"({"a": 1, "b": 2, "a": 3})",
      R"([18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809])",
      R"([0, -0, 1e-400, 123456789012345678901234567890])",
      R"("text")", "42", "null", " true ",
      // Refused by both.
      "", " ", R"({"a": 1,})", R"({"a": 1} x)", R"({"a": 01})", "[1,]", R"("\ud800")", R"("\udc00 ")",
      R"("\ud800\u0041")", "\"a\tb\"", R"({"a": 1e400})", "1.", "-", ".5", "tru", "nul", "NaN", "Infinity",
      R"({"a" 1})", R"({a: 1})", "{\"a\": \"\xff\"}", "{\"a\": \"\xed\xa0\x80\"}", R"("\x41")", R"("\u12")",
      R"({"a": 1)", R"(["a")", "[1 2]", "{\"k\": \"v\"}\n",
  };
  for (const std::string& text : cases) expect_same_as_general(text);
}

TEST(JsonLine, NestingLimitMatchesTheGeneralParser) {
  for (int depth : {999, 1000, 1001}) {
    expect_same_as_general(std::string(depth, '[') + std::string(depth, ']'));
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"a\":";
    objects.append("1").append(depth, '}');
    expect_same_as_general(objects);
  }
}

// Damaged copies of a real ledger line (bytes dropped, changed or cut) are
// refused or read exactly as the general parser does.
TEST(JsonLine, DamagedLinesAgreeWithTheGeneralParser) {
  const std::string line =
      "{\"ev\": \"file_edit\", \"at\": \"2025-06-01T10:20:30\", \"tool\": \"Edit\", \"ok\": true, \"tid\": "
      "\"toolu_01\", \"path\": \"./src/\xc3\xa9t\xc3\xa9.py\", \"old\": \"x = 1\\n\", \"new\": \"x = [2, 3.5e-1]\", "
      "\"step\": 12}";
  std::mt19937 rng(7);
  const std::string alphabet = "{}[]\":,.-+eE0123456789 \\u\xc3\xa9tfn";
  for (int i = 0; i < 3000; ++i) {
    std::string s = line;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits && !s.empty(); ++k) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s.erase(at, 1); break;
        case 1: s[at] = alphabet[rng() % alphabet.size()]; break;
        default: s.resize(at); break;
      }
    }
    expect_same_as_general(s);
  }
}

// A record's member list holds room for its members and, when it has no
// "step", for the one the reader adds, and no more: a memo holds many
// thousands of records. Adding "step" then moves nothing. A refused line
// leaves the next one unharmed.
TEST(JsonLine, RecordsHoldRoomForTheirMembersAndAStepOnly) {
  const auto capacity = [](const base::Json& rec) { return rec.get_ref<const base::Json::object_t&>().capacity(); };
  const std::optional<base::Json> numbered = parse_json_line(R"({"ev": "bash", "tid": "t", "step": 3, "ev": "x"})");
  ASSERT_TRUE(numbered);
  EXPECT_EQ(capacity(*numbered), 3u);
  EXPECT_EQ(numbered->dump(), R"({"ev":"x","tid":"t","step":3})");

  EXPECT_FALSE(parse_json_line(R"({"ev": "bash", "tid": {"a": [1, 2]}, "cmd": )"));
  std::optional<base::Json> fresh = parse_json_line(R"({"ev": "bash", "tid": "t", "cmd": {"k": 1, "k": 2}})");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(capacity(*fresh), 4u);
  const base::Json* first = &fresh->at("ev");
  (*fresh)["step"] = 1;
  EXPECT_EQ(first, &fresh->at("ev")) << "adding the step moved the members";
  EXPECT_EQ(fresh->dump(), R"({"ev":"bash","tid":"t","cmd":{"k":2},"step":1})");
}

}  // namespace
}  // namespace tamberlow::event_journal
