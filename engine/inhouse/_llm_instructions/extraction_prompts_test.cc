/*
 * Parses the sample answer that closes each extraction prompt and expects every text in it to be
 * recognised as an echo, which ties the prompts to the example list.
 */
#include "engine/inhouse/_llm_instructions/extraction_prompts.h"

#include "engine/base/value.h"

#include <gtest/gtest.h>

#include <string>

namespace tamberlow::llm_instructions {
namespace {

using base::Json;

TEST(ExtractionPrompt, ExamplesAreWellFormedJsonAndEchoesAreCaught) {
  for (std::string_view prompt : {EXTRACTION_PROMPT, EXTRACTION_PROMPT_CONVERSATIONAL}) {
    std::string s(prompt);
    // The last "\n[{" starts the sample; + 1 skips the newline.
    Json arr = Json::parse(s.substr(s.rfind("\n[{") + 1), nullptr, false);
    ASSERT_TRUE(arr.is_array()) << s;
    for (const auto& c : arr) EXPECT_TRUE(_example_like(c["text"].get<std::string>()));
  }
  EXPECT_TRUE(_example_like("the project builds with cmake --build build -j3; plain make is not used"));
  EXPECT_FALSE(_example_like("The project builds with bazel."));
  EXPECT_FALSE(_example_like(""));
}

}  // namespace
}  // namespace tamberlow::llm_instructions
