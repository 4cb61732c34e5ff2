/*
 * Checks the conversions between absolute and stored paths against tables of input and expected
 * text, along with the needle lists they work from. Most tests build the roots for /home/user/proj
 * and send each case through one function; results such as "~/other/x" rest on the home being
 * /home/user. The last three tests change the home first and call norm_roots afterwards, because a
 * list keeps the needles it was built with.
 */
#include "engine/hooks/_event_journal/paths.h"

#include "engine/hooks/_event_journal/journal_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tamberlow::event_journal {
namespace {

using Case = std::pair<std::string, std::string>;

using PathsTest = HomeFixture;

TEST_F(PathsTest, RootForMemDir) {
  EXPECT_EQ(root_for_mem_dir("/home/user/proj/.tamberlow/x/y"), "/home/user/proj");
  EXPECT_EQ(root_for_mem_dir("/a/.tamberlow/b/.tamberlow/c"), "/a");
  // The marker includes its closing "/", so a path that ends at the folder name does not hold it.
  EXPECT_EQ(root_for_mem_dir("/home/user/proj/.tamberlow"), std::nullopt);
  // An empty root is a found root, distinct from nullopt; norm_roots then adds home needles only.
  EXPECT_EQ(root_for_mem_dir("/.tamberlow/x"), "");
  EXPECT_EQ(root_for_mem_dir(""), std::nullopt);
}

TEST_F(PathsTest, NormRootsOrderLongestFirst) {
  const NormRoots roots = norm_roots("/home/user/proj");
  // Lengths are 15, 10 and 10. The two home forms tie and keep the order they were added in; the
  // root gets no dashed form.
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0].needle, "/home/user/proj");
  EXPECT_EQ(roots[0].replacement, ".");
  EXPECT_EQ(roots[1].needle, "/home/user");
  EXPECT_EQ(roots[1].replacement, "~");
  EXPECT_EQ(roots[2].needle, "-home-user");
  EXPECT_EQ(roots[2].replacement, "~");

  EXPECT_EQ(norm_roots("").size(), 2u);  // only the home pairs
}

TEST_F(PathsTest, NormPath) {
  const NormRoots roots = norm_roots("/home/user/proj");
  // In "/home/user/project/x" the root needle is followed by "e" instead of "/", so the home
  // needle matches. The ".." case is normalised before it is compared, which moves it out of the
  // project.
  const Case cases[] = {
      {"/home/user/proj/src/a.py", "./src/a.py"},
      {"/home/user/proj", "."},
      {"/home/user/proj/", "."},
      {"/home/user/project/x", "~/project/x"},
      {"/home/user/proj/../other/x", "~/other/x"},
      {"/opt//data/./x", "/opt//data/./x"},  // no root: back exactly as given
      {"src/a.py", "src/a.py"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(norm_path(in, roots), want) << in;
}

TEST_F(PathsTest, NormText) {
  const NormRoots roots = norm_roots("/home/user/proj");
  // A "." after the needle does not continue a name here, hence "..bak/x", while "-" does for
  // needles with a "/". The dashed home has no "/", so "-home-user-proj" becomes "~-proj".
  const Case cases[] = {
      {"edited /home/user/proj/src/a.py and /home/user/proj-old/b", "edited ./src/a.py and ~/proj-old/b"},
      {"/home/user/projects", "~/projects"},
      {"cd /home/user/proj && make", "cd . && make"},
      {"/home/user/proj.bak/x", "..bak/x"},
      {"/home/user/.claude/projects/-home-user-proj/s.jsonl", "~/.claude/projects/~-proj/s.jsonl"},
      {"-home-username", "-home-username"},
      // A Unicode letter or digit after the needle continues the name.
      {"/home/user/projé /home/user/proj٣ /home/user/proj", "~/projé ~/proj٣ ."},
      {"/home/user/proj_x", "~/proj_x"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(norm_text(in, roots), want) << in;
}

TEST_F(PathsTest, NormTextCaseInsensitive) {
  const NormRoots roots = norm_roots("/home/user/proj");
  // The boundary is a fixed set of characters without "." and "-". That is why "proj.bak" falls to
  // the home needle and the dashed name stays whole, unlike in norm_text.
  const Case cases[] = {
      {"/HOME/USER/PROJ/src/a.py", "./src/a.py"},
      {"/home/user/proj.bak", "~/proj.bak"},
      {"see /home/user/proj: done", "see .: done"},
      {"-home-user-proj", "-home-user-proj"},
      {"(/Home/User/Proj)", "(.)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(_norm_text_ci(in, roots), want) << in;
}

TEST_F(PathsTest, NormRef) {
  const NormRoots roots = norm_roots("/home/user/proj");
  // A relative reference is compared with each needle stripped of its leading "/", so
  // "home/user/proj/src/a.py" is recognised as a project path that lost its first character.
  const Case cases[] = {
      {"/home/user/proj/src/a.py", "./src/a.py"},
      {"home/user/proj/src/a.py", "./src/a.py"},
      {"home/user/proj", "."},
      {"src/a.py", "src/a.py"},
      {"/opt/x", "/opt/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(norm_ref(in, roots), want) << in;
}

TEST_F(PathsTest, ResolveNorm) {
  // "../x" is joined to the root without being collapsed.
  const Case cases[] = {
      {"./src/a.py", "/home/user/proj/src/a.py"},
      {"src/a.py", "/home/user/proj/src/a.py"},
      {".", "/home/user/proj"},
      {"~", "/home/user"},
      {"~/notes/x.md", "/home/user/notes/x.md"},
      {"/etc/hosts", "/etc/hosts"},
      {"../x", "/home/user/proj/../x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(resolve_norm("/home/user/proj", in), want) << in;
  // Without a root there is nothing to join: "." stays, and "./" is still cut off.
  EXPECT_EQ(resolve_norm("", "."), ".");
  EXPECT_EQ(resolve_norm("", "src/a.py"), "src/a.py");
  EXPECT_EQ(resolve_norm("", "./src/a.py"), "src/a.py");
}

TEST_F(PathsTest, LinkedRootAndHomeGiveBothForms) {
  const std::string base = tmp_;
  dir_.write("real/proj/a.py", "x");
  ASSERT_EQ(::symlink((base + "/real/proj").c_str(), (base + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((base + "/real").c_str(), (base + "/home").c_str()), 0);
  // Set after the links exist, because the home's real path is worked out on first use and then
  // kept.
  use_home(base + "/home");

  const NormRoots roots = norm_roots(base + "/link");
  EXPECT_EQ(norm_path(base + "/link/a.py", roots), "./a.py");
  // This path lies under the real home as well; the longer root needle decides.
  EXPECT_EQ(norm_path(base + "/real/proj/a.py", roots), "./a.py");
  EXPECT_EQ(norm_path(base + "/home/notes", roots), "~/notes");
  EXPECT_EQ(norm_path(base + "/real/notes", roots), "~/notes");  // kHomeReal
  EXPECT_EQ(norm_text("in " + base + "/real/x", roots), "in ~/x");
  // Two root forms, plus two home forms that each bring a dashed one: 2 + 4.
  ASSERT_EQ(roots.size(), 6u);

  // A relative root keeps its lexical form as a needle besides its real path.
  const NormRoots rel = norm_roots("some/../rel");
  ASSERT_FALSE(rel.empty());
  bool has_lexical = false;
  for (const NormPair& p : rel) has_lexical |= p.needle == "rel";
  EXPECT_TRUE(has_lexical);
}

TEST_F(PathsTest, FileSystemRootIsNeverANeedle) {
  // As needles, "/" would eat separators and its dashed form "-" would turn "--all" into "~-all",
  // so both must be left out.
  use_home("/");
  const NormRoots roots = norm_roots("/");
  EXPECT_TRUE(roots.empty());
  EXPECT_EQ(norm_text("ls --all /usr/bin", roots), "ls --all /usr/bin");
  EXPECT_EQ(norm_path("/usr/bin", roots), "/usr/bin");
  EXPECT_EQ(resolve_norm("/", "./x"), "/x");
}

TEST_F(PathsTest, NeedlesAreLiteral) {
  use_home("/home/a+b");
  // Unescaped, "a+b" would match "aab" and "(1)" would be a group matching "1". The "/home/aab/x"
  // case catches the first, "P(1)" the second.
  const NormRoots roots = norm_roots("/home/a+b/p(1)");
  EXPECT_EQ(norm_text("/home/a+b/p(1)/x /home/aab/x /home/a+b/q", roots), "./x /home/aab/x ~/q");
  EXPECT_EQ(_norm_text_ci("/HOME/A+B/P(1)/x /home/aab/x", roots), "./x /home/aab/x");

  // A home that is not valid UTF-8 still works as a plain needle.
  use_home("/home/\xff");
  // Plain search compares bytes and finds this needle. It cannot be compiled as a pattern, so the
  // case-insensitive variant skips it instead of throwing.
  const NormRoots odd = norm_roots("");
  EXPECT_EQ(norm_text("/home/\xff/x", odd), "~/x");
  EXPECT_EQ(_norm_text_ci("/home/user/x", odd), "/home/user/x");
}

}  // namespace
}  // namespace tamberlow::event_journal
