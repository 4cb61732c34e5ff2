/*
 * Holds file reference extraction to two kinds of check. Chosen texts and caps fix what
 * extract_file_refs returns once it has trimmed, filtered and de-duplicated its matches. The
 * scanner beneath it is compared on raw byte ranges, with file_ref_matches and regex_matches run
 * over the same text, so a change to kFileRefRe needs the same change in the scanner.
 */
#include <gtest/gtest.h>

#include <random>

#include "engine/hooks/_scoring/file_ref_scan.h"
#include "engine/hooks/_scoring/scoring.h"

namespace tamberlow::scoring {
namespace {

using Refs = std::vector<std::string>;

TEST(ExtractFileRefs, Cases) {
  struct Case {
    std::string text;
    Refs want;
  };
  // a.c is dropped because it has 3 characters where 4 are needed, and a.b.c.d.e.f/g.h because it
  // has 6 dots where 4 are allowed. c.ts-x yields c.ts since the word run after the dot ends at
  // the dash; in b.ts_x the underscore belongs to that run, and ts_x is no code extension.
  const Case cases[] = {
      {"see src/foo/bar.py:12 and ./lib/x.ts, also README.md", {"src/foo/bar.py", "lib/x.ts", "README.md"}},
      {"~/proj/a.go", {"proj/a.go"}},
      {".github/workflows/ci.yml", {"github/workflows/ci.yml"}},
      {"Main.PY", {}},
      {"docs/Main.PY", {"docs/Main.PY"}},
      {"a.c and a.b.c.d.e.f/g.h but a.py", {"a.py"}},
      {"version 2.5 of notes.docx, see docs/notes.docx", {"docs/notes.docx"}},
      {"in a running text src/app/main.ts and config.yaml", {"src/app/main.ts", "config.yaml"}},
      {"(\"`pkg/util.rs`\")", {"pkg/util.rs"}},
      {"écrit/fichier.py and été.py", {"écrit/fichier.py", "été.py"}},
      {"a.tsx b.ts_x c.ts-x", {"a.tsx", "c.ts"}},
      {"x.py x.py ./x.py", {"x.py"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_file_refs(c.text), c.want) << c.text;
}

TEST(ExtractFileRefs, Cap) {
  const std::string eight = "a1.py a2.py a3.py a4.py a5.py a6.py a7.py a8.py";
  EXPECT_EQ(extract_file_refs(eight), (Refs{"a1.py", "a2.py", "a3.py", "a4.py", "a5.py", "a6.py"}));
  EXPECT_EQ(extract_file_refs(eight, 2), (Refs{"a1.py", "a2.py"}));
  // The cap is tested after a reference is added, so 0 still lets one through; a.c is too short
  // and is skipped before that test.
  EXPECT_EQ(extract_file_refs("a.c " + eight, 0), (Refs{"a1.py"}));
  EXPECT_EQ(extract_file_refs("x.py x.py y.py z.py", 2), (Refs{"x.py", "y.py"}));
}

// The hand scanner must give exactly the compiled pattern's matches.
std::vector<std::pair<std::size_t, std::size_t>> regex_matches(const std::string& text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& m : kFileRefRe.find_all(text)) out.emplace_back(m.start(), m.end());
  return out;
}

TEST(FileRefScanner, AgreesWithThePatternOnChosenTexts) {
  // In the first text the last segment "a." lacks an extension, so the match backs off one folder
  // and ends at byte 9, after a/a.a/a.a.
  const std::string texts[] = {
      "a/a.a/a.a/a.",
      "a/b/c",
      "a//b.c",
      "x~y/z.q",
      "x/y~z.q",
      "a/b.c@d.e",
      "-a.py",
      "a-.py",
      "a_b/.c",
      "a/.c.d",
      "x/y.abcdefghijklmnop",
      "p/q.a-b-c",
      "@a/b.c",
      "1/2.3",
      "α/β.γ",
      "..a/b..c",
      "a/b/c.d/e",
      "a.b/c",
      "src/x.py:3:4",
      "a.c/",
      "~/.x/y.z",
      "foo.py.bak",
      "v1.2.3/x.tar.gz",
      "a/b\xff.c",
  };
  for (const auto& t : texts) EXPECT_EQ(detail::file_ref_matches(t), regex_matches(t)) << t;
}

TEST(FileRefScanner, AgreesWithThePatternOnRandomTexts) {
  // A broad alphabet, and one dense in path characters so that chains of
  // folders whose deeper tails fail come up often.
  const std::vector<std::vector<std::string>> alphabets = {
      {"a",      "b",      "Z",  "9",  "_",   ".", "/",    "@", "~", "-",  " ",      ":",
       "\u00e9", "\u00df", "py", "ts", "tsx", "c", "json", "(", "'", "\n", "\u00a0", "\xff"},
      {"a", ".", "/", "~", "-", "@", "py", " "},
  };
  // The fixed seed and plain remainders draw the same texts on each run, so a failure can be
  // repeated.
  std::mt19937 rng(12345);
  for (const auto& atoms : alphabets) {
    for (int round = 0; round < 4000; ++round) {
      std::string t;
      const int len = static_cast<int>(rng() % 24);
      for (int i = 0; i < len; ++i) t += atoms[rng() % atoms.size()];
      ASSERT_EQ(detail::file_ref_matches(t), regex_matches(t)) << t;
    }
  }
}

}  // namespace
}  // namespace tamberlow::scoring
