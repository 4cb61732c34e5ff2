/*
 * Checks the text helpers against tables of inputs and expected results. Many inputs hold
 * ill-formed UTF-8, because the helpers treat broken bytes differently: decoding, code point cuts
 * and case mapping turn them into U+FFFD, while stripping and line splitting hand them back
 * untouched. The tests share no state, but some judge one helper by another, so a change to
 * decoding can fail several of them.
 */
#include "engine/base/text.h"

#include <gtest/gtest.h>

#include <climits>

namespace tamberlow::base {
namespace {

using Strings = std::vector<std::string>;

TEST(Text, Utf8DecodingReplacesMaximalSubparts) {
  struct Case { std::string in; bool valid; std::u32string decoded; };
  // In "\xe0\x80" the 80 cannot follow E0, so each byte is replaced on its own. F0 90 80 is a good
  // start of a four-byte sequence that C3 breaks off, so those three bytes give one U+FFFD and the
  // truncated C3 gives the second.
  const Case cases[] = {
      {"", true, U""},
      {"a\u00e9\u20ac\U0001F600", true, U"a\u00e9\u20ac\U0001F600"},
      {"\xff", false, U"\uFFFD"},
      {"\xc3", false, U"\uFFFD"},                         // truncated at the end
      {"\xe0\x80" "a", false, U"\uFFFD\uFFFDa"},          // overlong lead: each byte
      {"\xf0\x90\x80\xc3", false, U"\uFFFD\uFFFD"},        // one per broken sequence
      {"\xed\xa0\x80", false, U"\uFFFD\uFFFD\uFFFD"},      // surrogates are not UTF-8
      {"\xf4\x90\x80\x80", false, U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xc0\xaf", false, U"\uFFFD\uFFFD"},
      {"\xe2\x82" "x", false, U"\uFFFDx"},
      // Long ASCII runs around the others.
      {"0123456789abcdef\u00e9" "0123456789", true, U"0123456789abcdef\u00e9" "0123456789"},
      {"0123456789abcdef\xe2\x82" "0123456789", false, U"0123456789abcdef\uFFFD" "0123456789"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(to_u32(c.in), c.decoded) << c.in;
    EXPECT_EQ(sanitize_utf8(c.in), from_u32(c.decoded)) << c.in;
    // Each replacement counts as one code point, so "\xe2\x82x" has length 2, not 3.
    EXPECT_EQ(cp_len(c.in), c.decoded.size()) << c.in;
  }
  EXPECT_EQ(from_u32(U"\U0001F600"), "\U0001F600");
  // A surrogate and a value above U+10FFFF have no UTF-8 form, so each is written as U+FFFD.
  EXPECT_EQ(from_u32(std::u32string{0xD800, 0x110000}), "\uFFFD\uFFFD");
}

TEST(Text, PrintableLineEscapesWhatBreaksOrForgesALine) {
  struct Case { std::string in, out; };
  // The explicit length 15 keeps the bytes after the NUL, where a bare literal would end; it must
  // change along with that literal.
  const Case cases[] = {
      {"", ""},
      {"/home/a b/\\x.jsonl \u00e9\u2014\U0001F600\uFFFD", "/home/a b/\\x.jsonl \u00e9\u2014\U0001F600\uFFFD"},
      {"x\ntamberlow-memory: forged\n", "x\\ntamberlow-memory: forged\\n"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("nul\0esc\x1b[2J\x7f\v\f\x1c", 15), "nul\\x00esc\\x1B[2J\\x7F\\x0B\\x0C\\x1C"},
      {"c1 \u0085 \u009b ls \u2028 ps \u2029", "c1 \\u0085 \\u009B ls \\u2028 ps \\u2029"},
      {"bad \xff \xc3 \xed\xa0\x80 \xe2\x82x", "bad \\xFF \\xC3 \\xED\\xA0\\x80 \\xE2\\x82x"},
      {"cut at the end \xf0\x9f\x98", "cut at the end \\xF0\\x9F\\x98"},
  };
  for (const auto& c : cases) {
    const std::string got = printable_line(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(got));
    // split_lines knows more breaks than "\n", so a single piece shows that none of them survived
    // the escaping. Empty text gives no pieces at all.
    EXPECT_EQ(split_lines(got).size(), got.empty() ? 0u : 1u) << got;
  }
}

TEST(Text, CodePointSlices) {
  const std::string s = "h\u00e9llo\U0001F600";  // 6 code points
  struct Case { long long start, end; std::string want; };
  // With six code points, -3 and -1 become 3 and 5, which cuts out "lo". Bounds beyond either end
  // are clamped, and a start at or past the end gives an empty string.
  const Case cases[] = {
      {0, 6, s},
      {1, 2, "\u00e9"},
      {-1, LLONG_MAX, "\U0001F600"},
      {-3, -1, "lo"},
      {-100, 2, "h\u00e9"},
      {4, 100, "o\U0001F600"},
      {3, 3, ""},
      {5, 2, ""},
      {100, 200, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cp_slice(s, c.start, c.end), c.want) << c.start << ":" << c.end;
  EXPECT_EQ(cp_len(s), 6u);
  EXPECT_EQ(cp_head(s, 2), "h\u00e9");
  EXPECT_EQ(cp_head(s, 0), "");
  EXPECT_EQ(cp_head(s, 99), s);
  // The broken byte takes up one position and comes out as U+FFFD, so a cut is not always a
  // byte-for-byte piece of its input. The literal is split because "\xffb" would read as one hex
  // escape.
  EXPECT_EQ(cp_head("a\xff" "b", 2), "a\uFFFD");
  EXPECT_EQ(cp_slice("a\xff" "b", 1, 3), "\uFFFD" "b");
}

TEST(Text, WhitespaceSet) {
  for (char32_t c : std::u32string(U"\t\n\v\f\r\x1c\x1d\x1e\x1f \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000")) {
    EXPECT_TRUE(is_space(c)) << static_cast<unsigned>(c);
  }
  // Near misses: U+0008, U+001B and U+200B sit directly beside members of the set, and the rest
  // are invisible characters that still do not count as space.
  for (char32_t c : std::u32string(U"a\x08\x1b\u200b\u180e\ufeff\u2060")) {
    EXPECT_FALSE(is_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(Text, Strip) {
  struct Case { std::string in, both, left, right; };
  const Case cases[] = {
      {"", "", "", ""},
      {"  \t ", "", "", ""},
      {" a b ", "a b", "a b ", " a b"},
      {"\u3000\u00a0x\u2028\x1f", "x", "x\u2028\x1f", "\u3000\u00a0x"},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},  // zero width is not space
      {" \xff ", "\xff", "\xff ", " \xff"},
      // White space that is not ASCII before ASCII white space at the end; a
      // broken sequence at the end is no white space.
      {" x\u3000 \u2028 ", "x", "x\u3000 \u2028 ", " x"},
      {"x \xe2\x80", "x \xe2\x80", "x \xe2\x80", "x \xe2\x80"},
      {"\u2028 \t", "", "", ""},
      {"\u00e9 x \u00e9  ", "\u00e9 x \u00e9", "\u00e9 x \u00e9  ", "\u00e9 x \u00e9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.in), c.both) << c.in;
    EXPECT_EQ(lstrip(c.in), c.left) << c.in;
    EXPECT_EQ(rstrip(c.in), c.right) << c.in;
  }
  EXPECT_EQ(strip_chars("--a-b--", "-"), "a-b");
  // The second argument is a set, not an affix: the trailing "/." goes although it is in the
  // reverse order.
  EXPECT_EQ(strip_chars("./x/.", "./"), "x");
  EXPECT_EQ(strip_chars("---", "-"), "");
}

TEST(Text, Splits) {
  EXPECT_EQ(split_ws(" \t a b\u3000c\x1f "), (Strings{"a", "b", "c"}));
  EXPECT_EQ(split_ws(""), Strings{});
  EXPECT_EQ(split_ws("   "), Strings{});
  EXPECT_EQ(split_ws("\u00e9\u00a0\u00e8"), (Strings{"\u00e9", "\u00e8"}));

  EXPECT_EQ(split_on("a,,b,", ","), (Strings{"a", "", "b", ""}));
  EXPECT_EQ(split_on("", ","), Strings{""});
  EXPECT_EQ(split_on("a::b", "::"), (Strings{"a", "b"}));
  // An empty separator splits nothing and returns the whole text as one piece.
  EXPECT_EQ(split_on("abc", ""), Strings{"abc"});

  EXPECT_EQ(split_lf("a\nb\n"), (Strings{"a", "b", ""}));
  EXPECT_EQ(split_lf("a\r\nb"), (Strings{"a\r", "b"}));
  EXPECT_EQ(split_lf(""), Strings{""});

  struct Case { std::string in; Strings want; };
  // "\r\n" is one break but "\n\r" is two, which is where the empty piece between "c" and "d"
  // comes from. A final break adds no piece, unlike split_lf.
  const Case lines[] = {
      {"", {}},
      {"\n", {""}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\rc\n\rd", {"a", "b", "c", "", "d"}},
      {"a\vb\fc\x1c" "d\x1d" "e\x1e" "f\u0085g\u2028h\u2029i", {"a", "b", "c", "d", "e", "f", "g", "h", "i"}},
      {"a\x1f" "b\u00a0c", {"a\x1f" "b\u00a0c"}},  // whitespace but not a line break
      {"a\xff\xe2\x80\nb\xc2", {"a\xff\xe2\x80", "b\xc2"}},    // broken sequences are kept as they are
  };
  for (const auto& c : lines) EXPECT_EQ(split_lines(c.in), c.want) << c.in;
}

TEST(Text, CaseMappings) {
  struct Case { std::string in, low, up, fold; };
  // Lowercasing depends on position, folding does not: a sigma ending a word lowers to U+03C2 but
  // folds to U+03C3. Results can also grow, as when sharp s uppercases to "SS".
  const Case cases[] = {
      {"Hello World 42", "hello world 42", "HELLO WORLD 42", "hello world 42"},
      {"\u0391\u03a3", "\u03b1\u03c2", "\u0391\u03a3", "\u03b1\u03c3"},                 // final sigma
      {"\u0391\u03a3 \u0391\u03a3", "\u03b1\u03c2 \u03b1\u03c2", "\u0391\u03a3 \u0391\u03a3",
       "\u03b1\u03c3 \u03b1\u03c3"},
      {"Stra\u00dfe", "stra\u00dfe", "STRASSE", "strasse"},
      {"\u0130", "i\u0307", "\u0130", "i\u0307"},
      {"\ufb01", "\ufb01", "FI", "fi"},
      {"\u00c9t\u00e9", "\u00e9t\u00e9", "\u00c9T\u00c9", "\u00e9t\u00e9"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.in), c.low) << c.in;
    EXPECT_EQ(upper(c.in), c.up) << c.in;
    EXPECT_EQ(casefold(c.in), c.fold) << c.in;
  }
  EXPECT_EQ(lower("A\xff\u00c9"), "a\uFFFD\u00e9");
}

TEST(Text, JoinAffixesReplace) {
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"x"}, "-"), "x");
  EXPECT_TRUE(starts_with("prefix-rest", "prefix"));
  EXPECT_FALSE(starts_with("pre", "prefix"));
  EXPECT_TRUE(ends_with("name.jsonl", ".jsonl"));
  EXPECT_FALSE(ends_with("x", ".jsonl"));

  struct Case { std::string s, from, to, want; };
  const Case cases[] = {
      {"aaa", "a", "b", "bbb"},
      {"aaaa", "aa", "a", "aa"},
      {"abc", "x", "y", "abc"},
      {"a.b.c", ".", "", "abc"},
      {"", "a", "b", ""},
      {"a\u00e9", "", "-", "-a-\u00e9-"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(c.s, c.from, c.to), c.want) << c.s;
}

// Every kind of line break is one mark; nothing else changes.
TEST(Text, OneLine) {
  // "\r\n" must be taken as a pair to give one mark, while "\n\r" gives two.
  const std::pair<std::string, std::string> cases[] = {
      {"no break \u00e9", "no break \u00e9"},
      {"a\nb", "a\u23CEb"},
      {"a\r\nb\rc\n", "a\u23CEb\u23CEc\u23CE"},
      {"\n\n", "\u23CE\u23CE"},
      {"a\n\r", "a\u23CE\u23CE"},
      {"", ""},
      {"0123456789abcdef\u00e9 then\r\nmore", "0123456789abcdef\u00e9 then\u23CEmore"},
      {"0123456789abcdef\rx", "0123456789abcdef\u23CEx"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(one_line(in), want) << in;
}

}  // namespace
}  // namespace tamberlow::base
