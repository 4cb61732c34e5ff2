#include "engine/hooks/_model_runtime/embed_reply.h"

#include "engine/base/json_text.h"

#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <random>

namespace tamberlow::model_runtime {
namespace {

using Vectors = std::vector<std::vector<double>>;

TEST(EmbeddingReply, Table) {
  const std::optional<Vectors> bad;
  struct Case {
    std::string text;
    std::optional<Vectors> want;
  } cases[] = {
      {R"({"object": "list", "data": [{"index": 0, "embedding": [0.5, -1, 2e-3, -0.0, 1E+2]}], "usage": {}})",
       Vectors{{0.5, -1.0, 0.002, -0.0, 100.0}}},
      {" \r\n\t{\"data\":[{\"embedding\":[]},{\"embedding\":[3]}]} \n", Vectors{{}, {3.0}}},
      {R"({"data": []})", Vectors{}},
      // Keys count by their last value, and only the names matter.
      {R"({"data": 1, "data": [{"embedding": "x", "embedding": [1]}]})", Vectors{{1.0}}},
      {R"({"data": [{"embedding": [1]}], "data": {}})", bad},
      {R"({"d\u0061ta": [{"embedding": [7]}], "note": "caf\u00e9 \ud83d\ude00 \ud800 \"q\" \\ \/ \b\f\n\r\t é"})",
       Vectors{{7.0}}},
      {R"({"data": [{"embedding": [1, true]}]})", bad},
      {R"({"data": [{"embedding": [1, [2]]}]})", bad},
      {R"({"data": [{"embedding": null}]})", bad},
      {R"({"data": [{"vector": [1]}]})", bad},
      {R"({"data": [[1]]})", bad},
      {R"({"data": {"embedding": [1]}})", bad},
      {R"({"vectors": []})", bad},
      {R"([{"data": []}])", bad},
      // Not JSON at all.
      {"", bad},
      {R"({"data": []} x)", bad},
      {R"({"data": [],})", bad},
      {R"({"data": [{"embedding": [1,]}]})", bad},
      {R"({"data": [{"embedding": [01]}]})", bad},
      {R"({"data": [{"embedding": [1.]}]})", bad},
      {R"({"data": [{"embedding": [.5]}]})", bad},
      {R"({"data": [{"embedding": [+1]}]})", bad},
      {R"({"data": [{"embedding": [-]}]})", bad},
      {R"({"data": [{"embedding": [NaN]}]})", bad},
      {R"({"data": [{"embedding": [1e999]}]})", bad},
      {R"({"data": [], "x": tru})", bad},
      {R"({"data": [], "x": "\x"})", bad},
      {R"({"data": [], "x": "\u12g4"})", bad},
      {"{\"data\": [], \"x\": \"a\tb\"}", bad},          // raw control character
      {"{\"data\": [], \"x\": \"\xff\"}", bad},          // not UTF-8
      {"{\"data\": [], \"x\": \"\xc0\xaf\"}", bad},      // overlong
      {"{\"data\": [], \"x\": \"\xed\xa0\x80\"}", bad},  // an encoded surrogate
      {"{\"data\": [], \"x\": \"\xe2\x82\"}", bad},      // cut short
      {R"({"data": [], "x": "open)", bad},
      {R"({"data": [{"embedding": [1]})", bad},
      {"{\"x\": " + std::string(300, '[') + std::string(300, ']') + ", \"data\": []}", bad},  // too deep
  };
  for (const Case& c : cases) EXPECT_EQ(parse_embedding_reply(c.text), c.want) << c.text;
}

// Dense vectors as a server writes them come back bit for bit.
TEST(EmbeddingReply, DenseVectorsExact) {
  std::mt19937 rng(7);
  std::normal_distribution<double> nd(0.0, 0.05);
  Vectors want(16, std::vector<double>(384));
  base::Json data = base::Json::array();
  for (std::size_t i = 0; i < want.size(); ++i) {
    for (double& x : want[i]) x = static_cast<float>(nd(rng));
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", want[i]}});
  }
  EXPECT_EQ(parse_embedding_reply(base::dump_compact(base::Json{{"data", data}})), want);
  EXPECT_EQ(parse_embedding_reply(base::dump_spaced(base::Json{{"data", data}})), want);
}

// Numbers convert exactly as the C library does, on the short exact road
// and on the general one alike.
TEST(EmbeddingReply, NumbersMatchStrtod) {
  std::vector<std::string> words = {"0",        "-0",          "0.0",      "1e22",      "1e23",      "-1E-22",
                                    "1e-23",    "9007199254740992", "9007199254740993", "4.35e-8", "123456789012345e-22",
                                    "0.1",      "0.30000000000000004", "2.2250738585072014e-308", "4.9e-324",
                                    "18446744073709551615", "18446744073709551616", "1.7976931348623157e308",
                                    "0.000000000000000000000000001", "100000000000000000000000000000e-10"};
  std::mt19937 rng(11);
  std::normal_distribution<float> nd(0.0f, 0.05f);
  for (int i = 0; i < 2000; ++i) words.push_back(fmt::format("{:.9g}", nd(rng)));  // as servers print floats
  std::string text = "{\"data\": [{\"embedding\": [";
  std::vector<double> want;
  for (std::size_t i = 0; i < words.size(); ++i) {
    text += (i ? ", " : "") + words[i];
    want.push_back(std::strtod(words[i].c_str(), nullptr));
  }
  text += "]}]}";
  auto got = parse_embedding_reply(text);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  ASSERT_EQ((*got)[0].size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(std::signbit((*got)[0][i]), std::signbit(want[i])) << words[i];
    EXPECT_EQ((*got)[0][i], want[i]) << words[i];
  }
}

}  // namespace
}  // namespace tamberlow::model_runtime
