/*
 * Exercises the flag files and the JSON rewrite on real files under the fixture's folders. Reading
 * is mostly tested on bytes placed directly, and writing by looking at the raw file, so a fault on
 * one side cannot hide behind the other. The wired test goes through both, set_flag and then the
 * flag lookup.
 */
#include "engine/base/files.h"
#include "engine/hooks/_host_wiring/host_wiring.h"
#include "engine/hooks/_host_wiring/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tamberlow::host_wiring::test {
namespace {

class FlagsTest : public WiringTest {
 protected:
  std::string in_root(const std::string& name) { return data_root() + "/" + name; }
};

TEST_F(FlagsTest, FileNames) {
  struct Row {
    const char* agent;
    const char* key;
    const char* file;
  };
  // The match on the agent is case-sensitive: "Claude" gets the general pattern, where "claude"
  // with the same key gets the older switch file.
  for (const Row& r : {Row{"claude", "capture", "memory-extraction-mode"}, Row{"claude", "inject", "memory-inject"},
                       Row{"claude", "context", "memory-context-size"}, Row{"claude", "wired", "memory-claude-wired"},
                       Row{"codex", "capture", "memory-codex-capture"}, Row{"codex", "wired", "memory-codex-wired"},
                       Row{"Claude", "capture", "memory-Claude-capture"}}) {
    EXPECT_EQ(_flag_name(r.agent, r.key), r.file) << r.agent << " " << r.key;
  }
  EXPECT_EQ(_root_dir(), data_root());
}

TEST_F(FlagsTest, ReadingTrimsLowerCasesAndFallsBack) {
  struct Row {
    std::optional<std::string> content;  // nullopt: no file
    const char* want;
  };
  // White space alone trims to nothing and so counts as unset, like an empty file. The last row
  // needs lower-casing that reaches beyond ASCII.
  for (const Row& r : {Row{std::nullopt, "dflt"}, Row{"  OFF \n", "off"}, Row{" \n\t", "dflt"}, Row{"", "dflt"},
                       Row{"\u00c4gent", "\u00e4gent"}}) {
    // Each row starts without the file, so none can read what an earlier one left.
    base::remove_file(in_root("memory-codex-inject"));
    if (r.content) {
      ASSERT_TRUE(base::atomic_write(in_root("memory-codex-inject"), *r.content));
    }
    EXPECT_EQ(flag("codex", "inject", "dflt"), r.want) << r.content.value_or("<none>");
  }
  // A folder in the file's place reads as unset; bytes that are not UTF-8 fail.
  ASSERT_TRUE(base::make_dirs(in_root("memory-codex-capture")));
  // The capital in "Local" shows that the default is returned untouched, while text from a file is
  // lower-cased.
  EXPECT_EQ(flag("codex", "capture", "Local"), "Local");
  ASSERT_TRUE(base::atomic_write(in_root("memory-codex-wired"), "\xff"));
  EXPECT_THROW(flag("codex", "wired", ""), HostFileError);
}

TEST_F(FlagsTest, NoDataRootReadsDefaultsAndTheFirstSetMakesIt) {
  std::filesystem::remove_all(data_root());
  EXPECT_EQ(flag("codex", "capture", "local"), "local");
  EXPECT_FALSE(wired("codex"));
  // Must come before set_flag, which makes the root; the two reads above must not have created it.
  EXPECT_FALSE(base::file_exists(data_root()));
  set_flag("claude", "capture", "Agent ");
  EXPECT_EQ(*slurp(in_root("memory-extraction-mode")), "Agent ");
  // Shorter than the value before it: without truncation the file would hold "offnt ".
  set_flag("claude", "capture", "off");
  EXPECT_EQ(*slurp(in_root("memory-extraction-mode")), "off");
}

TEST_F(FlagsTest, WiredOnlyForOne) {
  for (const auto& [value, want] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {" 1\n", true}, {"0", false}, {"yes", false}, {"11", false}, {"", false}}) {
    // The value is stored untrimmed, so " 1\n" counts as wired only because flag strips it before
    // the comparison.
    set_flag("codex", "wired", value);
    EXPECT_EQ(wired("codex"), want) << "[" << value << "]";
  }
}

TEST_F(FlagsTest, EditJsonWritesIndentedEscapedOrderedJson) {
  const std::string path = tmp.file("new/folder/settings.json");
  _edit_json(path, [](Json& v) {
    v["z"] = 1;
    v["b"] = Json::array();
    v["c"] = Json::object();
    // The object sits at depth 2, so its member is indented by (2 + 1) * 2 = 6 spaces. U+1F600
    // lies above U+FFFF and is escaped as the surrogate pair d83d, de00.
    v["d"] = Json::array({1, {{"e", "\u00e9\U0001F600"}}});
    v["f"] = 1.0;
    v["g"] = nullptr;
  });
  EXPECT_EQ(*slurp(path),
            "{\n  \"z\": 1,\n  \"b\": [],\n  \"c\": {},\n  \"d\": [\n    1,\n    {\n      \"e\": \"\\u00e9\\ud83d\\ude00\"\n"
            "    }\n  ],\n  \"f\": 1.0,\n  \"g\": null\n}\n");

  // Members keep the file's order, new ones follow; any JSON type reaches mutate.
  const std::string kept = tmp.write("kept.json", "{\"z\": 1, \"a\": {\"y\": 2, \"b\": 3}}");
  _edit_json(kept, [](Json& v) { v["m"] = true; });
  EXPECT_EQ(*slurp(kept), "{\n  \"z\": 1,\n  \"a\": {\n    \"y\": 2,\n    \"b\": 3\n  },\n  \"m\": true\n}\n");
  const std::string list = tmp.write("list.json", "[1]");
  _edit_json(list, [](Json& v) { v.push_back("x"); });
  EXPECT_EQ(*slurp(list), "[\n  1,\n  \"x\"\n]\n");

  // A failing mutate writes nothing.
  EXPECT_THROW(_edit_json(kept, [](Json&) { throw std::runtime_error("no"); }), std::runtime_error);
  // The nine characters are the start of the earlier successful edit's output.
  EXPECT_EQ(slurp(kept)->substr(0, 9), "{\n  \"z\": ");
  // mutate runs before the temporary file is created, so its exception has none to leave; the
  // earlier edits renamed theirs over the targets.
  EXPECT_EQ(tmp_files_in(tmp.path()), 0);
}

}  // namespace
}  // namespace tamberlow::host_wiring::test
