#include "engine/base/open_beneath.h"

#include "engine/base/fd_read.h"
#include "engine/base/own_file.h"
#include "engine/base/path_norm.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tamberlow::base {
namespace {

using Is = BeneathFile::Is;
using tamberlow::testing::TempDir;

const char* named(Is is) {
  switch (is) {
    case Is::kFile: return "file";
    case Is::kMissing: return "missing";
    case Is::kFolder: return "folder";
    case Is::kSpecial: return "special";
    case Is::kOutside: return "outside";
  }
  return "?";
}

// Every kind of entry a path in a project can meet, and where its links
// lead: the walk opens only the regular files of the folder, never waits,
// and follows no link out of it, whatever spelling leads there; a spelling
// that leads back into it (through a linked parent folder, up and in by
// its name) names its files.
TEST(OpenBeneath, OpensOnlyTheRegularFilesOfTheFolder) {
  TempDir tmp;
  const std::string proj = tmp.file("proj");
  tmp.write("proj/src/a.py", "inside\n");
  tmp.write("other/secret.py", "outside\n");
  ASSERT_EQ(::mkfifo((proj + "/src/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("a.py", (proj + "/src/rel").c_str()), 0);
  ASSERT_EQ(::symlink("../src/a.py", (proj + "/src/up_and_in").c_str()), 0);
  ASSERT_EQ(::symlink((proj + "/src/a.py").c_str(), (proj + "/abs_in").c_str()), 0);
  ASSERT_EQ(::symlink((proj + "/src").c_str(), (proj + "/src_dir").c_str()), 0);
  ASSERT_EQ(::symlink("pipe", (proj + "/src/to_pipe").c_str()), 0);
  ASSERT_EQ(::symlink("../../other/secret.py", (proj + "/src/rel_out").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.file("other/secret.py").c_str(), (proj + "/abs_out").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.file("other").c_str(), (proj + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (proj + "/null").c_str()), 0);
  ASSERT_EQ(::symlink("loop_b", (proj + "/loop_a").c_str()), 0);
  ASSERT_EQ(::symlink("loop_a", (proj + "/loop_b").c_str()), 0);
  // The project is held as it is reached through a link of its own, and
  // by its real path: both spell it.
  ASSERT_EQ(::symlink(proj.c_str(), tmp.file("via").c_str()), 0);
  // Other spellings the kernel resolves into it: through a link to the
  // folder above it, and up out of it and back in by its name.
  const std::string alias = tmp.file("alias");
  ASSERT_EQ(::symlink(tmp.path().c_str(), alias.c_str()), 0);
  ASSERT_EQ(::symlink((alias + "/proj/src/a.py").c_str(), (proj + "/abs_alias").c_str()), 0);
  ASSERT_EQ(::symlink((alias + "/proj/src").c_str(), (proj + "/alias_dir").c_str()), 0);
  ASSERT_EQ(::symlink("../proj/src/a.py", (proj + "/out_and_in").c_str()), 0);
  ASSERT_EQ(::symlink("../../via/src/a.py", (proj + "/src/out_and_in_via").c_str()), 0);
  ASSERT_EQ(::symlink((alias + "/proj/src/pipe").c_str(), (proj + "/alias_pipe").c_str()), 0);
  ASSERT_EQ(::symlink((alias + "/other/secret.py").c_str(), (proj + "/alias_out").c_str()), 0);
  ASSERT_EQ(::symlink("../other", (proj + "/up_out").c_str()), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = proj + "/src/sock";
  if (sock_path.size() < sizeof addr.sun_path) {
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }

  const std::string via = tmp.file("via");
  const UniqueFd held(::open(via.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(held.get(), 0);
  const std::vector<std::string> spellings = {via, proj};
  struct Case {
    std::string path;
    Is is;
  } cases[] = {
      {"src/a.py", Is::kFile},
      {"./src//a.py", Is::kFile},
      {"src/rel", Is::kFile},
      {"src/up_and_in", Is::kFile},
      {"abs_in", Is::kFile},
      {"src_dir/a.py", Is::kFile},
      {via + "/src/a.py", Is::kFile},
      {proj + "/src/a.py", Is::kFile},
      {"../via/src/a.py", Is::kFile},   // back in by the name it is reached by
      {"../proj/src/a.py", Is::kFile},  // and by its real path
      {"src/../src/a.py", Is::kFile},
      {alias + "/proj/src/a.py", Is::kFile},  // an absolute path through a linked parent folder
      {"abs_alias", Is::kFile},
      {"alias_dir/a.py", Is::kFile},
      {"out_and_in", Is::kFile},
      {"src/out_and_in_via", Is::kFile},
      {"src", Is::kFolder},
      {"src_dir", Is::kFolder},
      {"", Is::kFolder},
      {"src/none.py", Is::kMissing},
      {"src/a.py/x", Is::kMissing},
      {"loop_a", Is::kMissing},
      {"src/pipe", Is::kSpecial},
      {"src/to_pipe", Is::kSpecial},
      {"alias_pipe", Is::kSpecial},
      {alias + "/proj/src", Is::kFolder},
      {"src/rel_out", Is::kOutside},
      {"abs_out", Is::kOutside},
      {"linked/secret.py", Is::kOutside},
      {"null", Is::kOutside},
      {"../other/secret.py", Is::kOutside},
      {tmp.file("other/secret.py"), Is::kOutside},
      {"/etc/passwd", Is::kOutside},
      {"alias_out", Is::kOutside},
      {alias + "/other/secret.py", Is::kOutside},
      {alias + "/other", Is::kOutside},
      {"up_out/secret.py", Is::kOutside},
      {"up_out", Is::kOutside},
      {"up_out/none.py", Is::kOutside},
  };
  for (const Case& c : cases) {
    const BeneathFile f = open_beneath(held.get(), c.path, spellings);
    EXPECT_STREQ(named(f.is), named(c.is)) << c.path;
    EXPECT_EQ(f.fd.get() >= 0, c.is == Is::kFile) << c.path;
    if (f.is == Is::kFile) {
      EXPECT_EQ(read_all(f.fd.get()), "inside\n") << c.path;
    }
  }
  EXPECT_STREQ(entry_kind(open_beneath(held.get(), "src/pipe", spellings).mode), "a named pipe");
  if (sock_path.size() < sizeof addr.sun_path) {
    EXPECT_STREQ(entry_kind(open_beneath(held.get(), "src/sock", spellings).mode), "a socket");
  }
  ::close(sock);
}

// The folder held is the one read, whatever its path names later: a
// project moved away and another put at its path.
TEST(OpenBeneath, ReadsTheFolderHeldNotTheOneAtItsPathNow) {
  TempDir tmp;
  tmp.write("proj/a.txt", "first\n");
  tmp.write("next/a.txt", "second\n");
  const std::string proj = tmp.file("proj");
  const UniqueFd held(::open(proj.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(held.get(), 0);
  ASSERT_EQ(::rename(proj.c_str(), tmp.file("aside").c_str()), 0);
  ASSERT_EQ(::rename(tmp.file("next").c_str(), proj.c_str()), 0);
  for (const std::string& path : {std::string("a.txt"), proj + "/a.txt"}) {
    const BeneathFile f = open_beneath(held.get(), path, {proj});
    ASSERT_EQ(f.is, Is::kFile) << path;
    EXPECT_EQ(read_all(f.fd.get()), "first\n") << path;
  }
}

}  // namespace
}  // namespace tamberlow::base
