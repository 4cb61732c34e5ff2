/*
 * Checks fingerprints from single files up to whole reference lists, using real files in temporary
 * folders. Expected values come partly from literal SHA-1 prefixes and partly from hashing a file
 * directly, so the list tests rely on the single-file test holding. HOME is replaced under a guard
 * before any "~" reference is resolved, which keeps the results independent of the user running
 * the tests.
 */
#include "engine/base/path_norm.h"
#include "engine/base/sha1.h"
#include "engine/hooks/_code_stamps/code_stamps.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::code_stamps {
namespace {

using testing::EnvGuard;
using testing::TempDir;

TEST(Fingerprints, HashFile) {
  TempDir dir;
  // Exactly as long as the read limit, so whatever is appended to it falls outside the hashed
  // part.
  const std::string mib(FINGERPRINT_READ_BYTES, 'a');
  const std::string empty = dir.write("empty", "");
  const std::string small = dir.write("small", "abc");
  const std::string tail_a = dir.write("tail_a", mib + "first tail");
  const std::string tail_b = dir.write("tail_b", mib + "other");
  const std::string exact = dir.write("exact", mib);
  // As long as tail_a but with its first byte changed, a difference within the limit that has to
  // show.
  const std::string inside = dir.write("inside", fmt::format("b{}first tail", mib.substr(1)));

  // An empty file still has a fingerprint, the digest of no bytes; an absent answer is left for
  // paths that cannot be read as files.
  EXPECT_EQ(hash_file(empty), "da39a3ee5e6b");
  // The buffer is sized at 3 + 1 = 4 bytes: one read can take all three, and the next returns 0
  // and ends the loop.
  EXPECT_EQ(hash_file(small), "a9993e364706");
  EXPECT_EQ(hash_file(tail_a), hash_file(tail_b));  // bytes past 1 MiB do not count
  EXPECT_EQ(hash_file(tail_a), base::sha1_hex(mib).substr(0, 12));
  EXPECT_EQ(hash_file(exact), hash_file(tail_a));
  EXPECT_NE(hash_file(inside), hash_file(tail_a));

  EXPECT_EQ(hash_file(dir.path()), std::nullopt);
  EXPECT_EQ(hash_file(dir.file("missing")), std::nullopt);
  if (::geteuid() != 0) {  // root reads any file
    const std::string locked = dir.write("locked", "secret");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(hash_file(locked), std::nullopt);
  }
}

TEST(Fingerprints, ResolveRefPath) {
  TempDir home, root, outside;
  EnvGuard env;
  env.set("HOME", home.path());
  home.write("notes.txt", "n");
  root.write("src/a.py", "a");
  root.write("~user/x.py", "tilde");
  outside.write("o.txt", "o");
  const std::string r = root.path();

  // An absent path means the reference must not resolve. The "../" case needs both temporary
  // folders to share a parent: with /t/r and /t/o it expects /t/r/../o/o.txt, the ".." kept as
  // written.
  struct Case {
    std::string ref;
    std::optional<std::string> path;
  } cases[] = {
      {"~", home.path()},
      {"~/notes.txt", home.path() + "/notes.txt"},
      {"~/missing.txt", std::nullopt},
      {"~user/x.py", r + "/~user/x.py"},  // not a home reference
      {"src/a.py", r + "/src/a.py"},
      {"./src/a.py", r + "/src/a.py"},
      {"././src/a.py", r + "/./src/a.py"},  // only one "./" dropped
      {"src", r + "/src"},                   // directories exist too
      {outside.file("o.txt"), outside.file("o.txt")},
      {"../" + outside.path().substr(outside.path().rfind('/') + 1) + "/o.txt",
       r + "/../" + outside.path().substr(outside.path().rfind('/') + 1) + "/o.txt"},
      {"src/none.py", std::nullopt},
      {"/definitely/not/here", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_ref_path(r, c.ref), c.path) << c.ref;
  EXPECT_EQ(resolve_ref_path(r + "/", "src/a.py"), r + "/src/a.py");  // no doubled separator
}

TEST(Fingerprints, FileStateFor) {
  TempDir home, root;
  EnvGuard env;
  env.set("HOME", home.path());
  root.write("src/a.py", "a");
  root.write("src/b.py", "b");
  // "src/b.py" is given twice but yields one entry, while the two folders and the missing file are
  // left out rather than stored as null. Keys keep the caller's spelling, "./" included.
  const Json state = file_state_for(root.path(), {"src/b.py", "~", "gone.py", "src", "./src/a.py", "src/b.py"});
  EXPECT_EQ(state.dump(), Json({{"src/b.py", *hash_file(root.file("src/b.py"))},
                                {"./src/a.py", *hash_file(root.file("src/a.py"))}})
                              .dump());
  EXPECT_EQ(file_state_for(root.path(), {}), Json::object());
}

// Only the project's own regular files get a fingerprint, each opened
// beneath the project folder: one reached through a link that stays in it
// does, by any spelling of the project; a named pipe in a file's place is
// never opened (so nothing waits for a writer), and neither is a file a
// link leads out to.
TEST(Fingerprints, FileStateForReadsOnlyTheProjectsRegularFiles) {
  TempDir tmp;
  const std::string root = tmp.file("proj");
  tmp.write("proj/src/a.py", "a");
  tmp.write("other/secret.py", "s");
  // No writer ever opens this pipe, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((root + "/src/pipe.py").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("a.py", (root + "/src/rel.py").c_str()), 0);
  // The target is spelled through the real path, so it names the project folder directly even if
  // the temporary folder is itself reached through a link.
  ASSERT_EQ(::symlink((base::realpath_lenient(root) + "/src/a.py").c_str(), (root + "/abs.py").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.file("other/secret.py").c_str(), (root + "/out.py").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.file("other").c_str(), (root + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink(root.c_str(), tmp.file("via").c_str()), 0);
  const std::string a = *hash_file(root + "/src/a.py");

  EXPECT_EQ(hash_file(root + "/src/pipe.py"), std::nullopt);
  for (const std::string& spelling : {root, tmp.file("via"), tmp.file("via/"), tmp.file("other/../proj")}) {
    const Json state = file_state_for(spelling, {"src/a.py", "src/pipe.py", "src/rel.py", "abs.py", "out.py",
                                                 "linked/secret.py", spelling + "/src/a.py",
                                                 tmp.file("other/secret.py"), "../other/secret.py"});
    // Of nine references four remain, all with the fingerprint of the one file they reach. The
    // absolute one is keyed by its exact text, so "via/" gives a key with a doubled slash.
    EXPECT_EQ(state.dump(), Json({{"src/a.py", a}, {"src/rel.py", a}, {"abs.py", a}, {spelling + "/src/a.py", a}})
                                .dump())
        << spelling;
  }
}

}  // namespace
}  // namespace tamberlow::code_stamps
