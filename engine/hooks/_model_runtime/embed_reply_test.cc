/*
 * Checks parse_embedding_reply from three sides. A table of small replies fixes what is accepted,
 * what is only one element's fault and what rejects the whole text. A round trip through the JSON
 * writer then shows that large float vectors survive exactly, and a list of number spellings
 * compares the conversion with strtod. Comparisons of numbers are exact, with no tolerance,
 * because the reader's short conversion and its general one must agree to the last bit.
 */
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
using Items = std::vector<EmbedItem>;

// The vectors of the items, in reply order; {} for one without.
Vectors vectors_of(const Items& items) {
  // An item without a vector and one whose "embedding" is an empty list both come out as {}, so
  // tests that must tell them apart compare whole items instead.
  Vectors out;
  for (const EmbedItem& item : items) out.push_back(item.vector.value_or(std::vector<double>{}));
  return out;
}

// Three outcomes are kept distinct: no reply at all, an item without a vector, and an item with an
// empty vector. The deep case works on the reader's depth count: the value of "x" starts at depth
// 1, so the 257th of its 300 brackets is past kMaxDepth and fails the parse, although the brackets
// balance.
TEST(EmbeddingReply, Table) {
  // Not the same as Items{}, which is what a well-formed reply with an empty "data" list gives.
  const std::optional<Items> bad;
  const std::optional<std::vector<double>> none;
  struct Case {
    std::string text;
    std::optional<Items> want;
  } cases[] = {
      {R"({"object": "list", "data": [{"index": 0, "embedding": [0.5, -1, 2e-3, -0.0, 1E+2]}], "usage": {}})",
       Items{{0, std::vector<double>{0.5, -1.0, 0.002, -0.0, 100.0}}}},
      {" \r\n\t{\"data\":[{\"embedding\":[]},{\"embedding\":[3]}]} \n",
       Items{{std::nullopt, std::vector<double>{}}, {std::nullopt, std::vector<double>{3.0}}}},
      {R"({"data": []})", Items{}},
      // Keys count by their last value, and only the names matter.
      {R"({"data": 1, "data": [{"embedding": "x", "embedding": [1]}]})",
       Items{{std::nullopt, std::vector<double>{1.0}}}},
      {R"({"data": [{"embedding": [1]}], "data": {}})", bad},
      {R"({"d\u0061ta": [{"embedding": [7]}], "note": "caf\u00e9 \ud83d\ude00 \ud800 \"q\" \\ \/ \b\f\n\r\t é"})",
       Items{{std::nullopt, std::vector<double>{7.0}}}},
      // An element that holds no vector is that element's fault alone.
      {R"({"data": [{"embedding": [1, true]}, {"index": 1, "embedding": [2]}]})",
       Items{{std::nullopt, none}, {1, std::vector<double>{2.0}}}},
      {R"({"data": [{"embedding": [1, [2]]}]})", Items{{std::nullopt, none}}},
      {R"({"data": [{"embedding": null}]})", Items{{std::nullopt, none}}},
      {R"({"data": [{"vector": [1]}]})", Items{{std::nullopt, none}}},
      {R"({"data": [[1]]})", Items{{std::nullopt, none}}},
      // A NaN as servers write it, and numbers beyond a double.
      {R"({"data": [{"index": 0, "embedding": [0.5, null, 0.25]}, {"index": 1, "embedding": [0.5, 0.5, 0.25]}]})",
       Items{{0, none}, {1, std::vector<double>{0.5, 0.5, 0.25}}}},
      {R"({"data": [{"embedding": [1e999]}, {"embedding": [-1e999]}, {"embedding": [1e-999]}]})",
       Items{{std::nullopt, none}, {std::nullopt, none}, {std::nullopt, std::vector<double>{0.0}}}},
      // Whose vector each is: a whole "index" of zero or more, else -1.
      {R"({"data": [{"index": 1, "embedding": [1]}, {"embedding": [2], "index": 0}]})",
       Items{{1, std::vector<double>{1.0}}, {0, std::vector<double>{2.0}}}},
      {R"({"data": [{"index": "0", "embedding": [1]}, {"index": -1}, {"index": 1.5}, {"index": 2.0},
                    {"index": null}]})",
       Items{{-1, std::vector<double>{1.0}}, {-1, none}, {-1, none}, {2, none}, {-1, none}}},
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
      {R"({"data": [{"index": 01, "embedding": [1]}]})", bad},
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
  // Zeros compare equal whatever their sign, so the -0.0 row does not prove that the sign is kept;
  // NumbersMatchStrtod checks that.
  for (const Case& c : cases) EXPECT_EQ(parse_embedding_reply(c.text), c.want) << c.text;
}

// Dense vectors as a server writes them come back bit for bit.
TEST(EmbeddingReply, DenseVectorsExact) {
  // A fixed seed gives the same numbers on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::normal_distribution<double> nd(0.0, 0.05);
  Vectors want(16, std::vector<double>(384));
  base::Json data = base::Json::array();
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Rounded to float and widened again, as values computed in single precision would be; written
    // as doubles they tend to need many digits, which leads to the general conversion.
    for (double& x : want[i]) x = static_cast<float>(nd(rng));
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", want[i]}});
  }
  const base::Json reply{{"data", data}};
  // Both spacings of the same reply must read alike, since whitespace may stand between tokens.
  for (const std::string& text : {base::dump_compact(reply), base::dump_spaced(reply)}) {
    const std::optional<Items> got = parse_embedding_reply(text);
    ASSERT_TRUE(got);
    EXPECT_EQ(vectors_of(*got), want);
    for (std::size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i].index, static_cast<long long>(i));
  }
}

// Numbers convert exactly as the C library does, on the short exact road
// and on the general one alike.
TEST(EmbeddingReply, NumbersMatchStrtod) {
  // Many of these sit at the edges of the short conversion. 1e22 is the last power in its table
  // and 1e23 is past it; 9007199254740992 is 2^53, the largest mantissa it takes, and the next
  // integer is refused. 4.35e-8 becomes 435 with exponent -2 - 8 = -10, so 435 / 1e10. The
  // 20-digit integers and the long run of zeros overflow the gathered mantissa and go the general
  // way.
  std::vector<std::string> words = {"0",        "-0",          "0.0",      "1e22",      "1e23",      "-1E-22",
                                    "1e-23",    "9007199254740992", "9007199254740993", "4.35e-8", "123456789012345e-22",
                                    "0.1",      "0.30000000000000004", "2.2250738585072014e-308", "4.9e-324",
                                    "18446744073709551615", "18446744073709551616", "1.7976931348623157e308",
                                    "0.000000000000000000000000001", "100000000000000000000000000000e-10"};
  std::mt19937 rng(11);
  std::normal_distribution<float> nd(0.0f, 0.05f);
  // Nine significant digits identify a float. A word such as 0.0123456789 gathers the mantissa
  // 123456789 with exponent -10, well inside the short conversion.
  for (int i = 0; i < 2000; ++i) words.push_back(fmt::format("{:.9g}", nd(rng)));  // as servers print floats
  std::string text = "{\"data\": [{\"embedding\": [";
  std::vector<double> want;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The comma goes before each word but the first, because a trailing one would make the whole
    // reply invalid.
    text += (i ? ", " : "") + words[i];
    want.push_back(std::strtod(words[i].c_str(), nullptr));
  }
  text += "]}]}";
  auto items = parse_embedding_reply(text);
  ASSERT_TRUE(items);
  const Vectors got = vectors_of(*items);
  ASSERT_EQ(got.size(), 1u);
  // Checked before the loop, which indexes both lists by the position of the word.
  ASSERT_EQ(got[0].size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // 0.0 == -0.0 holds, so the sign needs its own check for words such as "-0".
    EXPECT_EQ(std::signbit(got[0][i]), std::signbit(want[i])) << words[i];
    EXPECT_EQ(got[0][i], want[i]) << words[i];
  }
}

}  // namespace
}  // namespace tamberlow::model_runtime
