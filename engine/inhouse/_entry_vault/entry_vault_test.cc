#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <gtest/gtest.h>

namespace tamberlow::entry_vault {
namespace {

using base::Json;

TEST(FmtEntry, LineCarriesTrimmedTextAndIdTag) {
  struct Case {
    Json entry;
    std::string want;
  };
  const Case cases[] = {
      {Json{{"id", "e1"}, {"text", "  Use pnpm \n"}}, "- Use pnpm [m:e1]"},
      {Json{{"text", "no id"}}, "- no id"},
      {Json{{"id", ""}, {"text", "empty id"}}, "- empty id"},
      {Json{{"id", 7}, {"text", "numeric id"}}, "- numeric id [m:7]"},
      {Json::object(), "- "},
  };
  for (const auto& c : cases) EXPECT_EQ(_fmt_entry(c.entry), c.want) << c.entry.dump();
}

TEST(FmtEntry, RejectsNonMap) { EXPECT_THROW(_fmt_entry(Json::array()), std::invalid_argument); }

}  // namespace
}  // namespace tamberlow::entry_vault
