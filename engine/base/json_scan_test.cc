/*
 * Holds json_root to the same verdicts as parse_json over a list of texts and at the nesting
 * limit, then walks one nested text with the span functions to check order, kinds, decoding and
 * the choice among duplicate keys.
 */
#include "engine/base/json_scan.h"

#include "engine/base/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlow::base {
namespace {

// json_root must accept exactly what parse_json accepts.
TEST(JsonScan, AgreesWithParseJson) {
  // The last group also holds 1e-400, which the scanner takes because it underflows and does not
  // overflow.
  const std::vector<std::string> texts = {
      "{}", "[]", " {\"a\": [1, -2.5e+3, 0, true, false, null, \"x\"]} ", "\"s\"", "0", "-0.0", "1E5",
      "{\"k\":{\"n\":[{}]}}", "\"\\u00e9\\n\\t\\\\\\/\\\"\"", "\"\\ud83d\\ude00\"", "\"caf\xc3\xa9 \xe2\x80\xa8\"",
      "\"\xf0\x9f\x98\x80\"", "\"\x7f\"", "[1,2]", "{\"a\":1,\"a\":2}",
      // refused
      "", " ", "{", "}", "[1,]", "{\"a\":1,}", "{a:1}", "01", "1.", ".5", "-", "1e", "+1", "NaN", "Infinity",
      "tru", "nul", "\"abc", "\"a\tb\"", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
      "\"\xff\"", "\"\xc3\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "{} {}", "[1] x",
      "{\"a\" 1}", "[\"a\":1]", "1e400", "-2.5E+999", "1e-400", std::string(400, '9'), "\"abcdefghijklmnop\x01qrstuvwxyz\"",
  };
  // Only the two verdicts are compared, so a text can be added without stating which one is
  // expected.
  for (const std::string& t : texts) {
    EXPECT_EQ(json_root(t).has_value(), parse_json(t).has_value()) << t;
  }
  // 1000 levels is the deepest nesting accepted; one more must fail in both readers.
  const std::string deep_ok = std::string(1000, '[') + std::string(1000, ']');
  const std::string too_deep = std::string(1001, '[') + std::string(1001, ']');
  EXPECT_TRUE(json_root(deep_ok).has_value());
  EXPECT_FALSE(json_root(too_deep).has_value());
  EXPECT_FALSE(parse_json(too_deep).has_value());
}

TEST(JsonScan, MembersElementsAndValues) {
  // The first string holds an escaped quote and closing brackets, which would end the object early
  // if strings were not skipped whole. The later key spells type with an escaped y, so it counts
  // as a duplicate only once decoded.
  const std::string text =
      R"( {"type": "user", "message": {"content": [ {"x": "a\"]}"}, 5 , "s", [1, {"y": null}] ]},)"
      R"( "t\u0079pe": "assistant", "n": -1.5e2} )";
  const std::optional<JsonSpan> root = json_root(text);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->kind, JsonKind::kObject);

  std::vector<std::string> keys;
  json_members(*root, [&](std::string_view k, const JsonSpan&) { keys.emplace_back(k); });
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "message", "type", "n"}));

  const std::optional<JsonSpan> type = json_member(*root, "type");  // the last one
  ASSERT_TRUE(type.has_value());
  EXPECT_EQ(json_string(*type), "assistant");
  // -1.5e2 is -150, read from its span alone.
  EXPECT_EQ(json_value(*json_member(*root, "n")), Json(-150.0));

  const std::optional<JsonSpan> content = json_member(*json_member(*root, "message"), "content");
  ASSERT_TRUE(content.has_value());
  std::vector<std::string> elements;
  std::vector<JsonKind> kinds;
  json_elements(*content, [&](const JsonSpan& v) {
    elements.emplace_back(v.text);
    kinds.push_back(v.kind);
  });
  EXPECT_EQ(elements, (std::vector<std::string>{R"({"x": "a\"]}"})", "5", R"("s")", R"([1, {"y": null}])"}));
  EXPECT_EQ(kinds, (std::vector<JsonKind>{JsonKind::kObject, JsonKind::kNumber, JsonKind::kString, JsonKind::kArray}));
  // A span made by hand: two backslashes before the closing quote decode to one and do not escape
  // the quote.
  EXPECT_EQ(json_string({R"("a\\")", JsonKind::kString}), "a\\");
  EXPECT_FALSE(json_member(*root, "missing").has_value());
}

}  // namespace
}  // namespace tamberlow::base
