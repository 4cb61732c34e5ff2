#include "engine/inhouse/_entry_vault/entry_vault.h"

#include "engine/base/text.h"
#include "engine/inhouse/_entry_vault/shown_text.h"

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

// A text longer than a reader is shown is cut at a code point, closed by a
// marker naming its length and id; a listed copy says its length and keeps
// every other key in place; the record itself is never changed.
// A text over lines is shown on its entry's one line, the id closing it;
// a listing keeps the text as stored.
TEST(ShownText, LineBreaksStayOnTheEntrysLine) {
  const Json e = {{"id", "e1"}, {"text", " first\nsecond\r\nthird \n"}};
  EXPECT_EQ(shown_text(e), "first\u23CEsecond\u23CEthird");
  EXPECT_EQ(_fmt_entry(e), "- first\u23CEsecond\u23CEthird [m:e1]");
  EXPECT_FALSE(cut_entry(e).has_value());
}

TEST(ShownText, ALongTextIsCutWithItsLengthAndId) {
  const std::string limit(SHOWN_TEXT_CHARS, 'x');
  std::string long_accents;  // 1,001 code points, 2,002 bytes
  for (std::size_t i = 0; i <= SHOWN_TEXT_CHARS; ++i) long_accents += "\u00e9";
  const std::string marker_tail = " characters; get e1 for the whole text]";
  struct Case {
    Json entry;
    std::string shown;
    bool cut;
  };
  const Case cases[] = {
      {Json{{"id", "e1"}, {"text", "  " + limit + "\n"}}, limit, false},
      {Json{{"id", "e1"}, {"text", limit + "y"}}, limit + " \u2026 [cut: 1000 of 1001" + marker_tail, true},
      {Json{{"id", "e1"}, {"text", long_accents}},
       long_accents.substr(0, 2 * SHOWN_TEXT_CHARS) + " \u2026 [cut: 1000 of 1001" + marker_tail, true},
      // The head loses its trailing blanks; without an id, no get.
      {Json{{"text", std::string(999, 'x') + "  " + limit}},
       std::string(999, 'x') + " \u2026 [cut: 1000 of 2001 characters]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.dump().substr(0, 60));
    EXPECT_EQ(shown_text(c.entry), c.shown);
    EXPECT_EQ(_fmt_entry(c.entry), "- " + c.shown + (c.entry.contains("id") ? " [m:e1]" : ""));
    const std::optional<Json> listed = cut_entry(c.entry);
    ASSERT_EQ(listed.has_value(), c.cut);
    if (!c.cut) continue;
    EXPECT_EQ((*listed)["text"], c.shown);
    EXPECT_EQ((*listed)["text_chars"], base::cp_len(base::strip(c.entry["text"].get<std::string>())));
    Json back = *listed;
    back.erase("text_chars");
    back["text"] = c.entry["text"];
    EXPECT_EQ(back, c.entry);
  }
  Json list = Json::array({cases[0].entry, cases[1].entry, 5});
  cut_entries(list);
  EXPECT_EQ(list[0], cases[0].entry);
  EXPECT_EQ(list[1], *cut_entry(cases[1].entry));
  EXPECT_EQ(list[2], 5);
}

}  // namespace
}  // namespace tamberlow::entry_vault
