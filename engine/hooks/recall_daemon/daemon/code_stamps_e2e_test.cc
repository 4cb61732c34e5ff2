// The code state a memory gets through a real daemon: the files it names
// are read beneath its project, never waited on, and the commit it carries
// is the project folder's HEAD at that moment.
#include "engine/base/files.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

using tamberlow::testing::count_of;
using tamberlow::testing::GitRepo;
using tamberlow::testing::TempDir;
using tamberlow::testing::wait_until;

Json stamps_req(const std::string& root, Json req) {
  req["ws"] = "";
  req["root"] = root;
  return req;
}

// A memory remembered in `root`; its id ("" when none came back).
std::string remember(const DaemonChild& d, const std::string& root, const std::string& text) {
  const Json reply = d.call(stamps_req(root, {{"op", "remember"}, {"text", text}}));
  EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
  return reply.value("id", "");
}

Json entry_of(const DaemonChild& d, const std::string& root, const std::string& id) {
  return d.call(stamps_req(root, {{"op", "get"}, {"id", id}})).value("entry", Json::object());
}

bool code_changed(const DaemonChild& d, const std::string& root, const std::string& id) {
  return entry_of(d, root, id).value("code_changed", Json(false)) == true;
}

// A fact no other of the test reads as the same one, naming `file`.
std::string fact_naming(unsigned seed, const std::string& file) {
  std::string text = random_fact(seed);
  text.pop_back();  // its full stop
  return text + " in " + file;
}

void replace_with_pipe(const std::string& path) {
  ASSERT_TRUE(base::remove_file(path));
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}

// A named pipe put in the place of a file memories name (as a co-user who
// may write the checkout can), or exchanged with it again and again, is
// never opened: remembers naming it, ones naming no file, consolidations of
// the project and the background pass, which then goes on to the next
// project, are all answered or done, and the log says once what the file
// is.
TEST(CodeStamps, APipeInTheFilesPlaceHoldsNoRequestAndNoPass) {
  TempDir tmp;
  // The background pass takes the projects in this order.
  const std::string a = tmp.file("a-project"), b = tmp.file("b-project");
  tmp.write("a-project/src/app.py", "token = load()\n");
  tmp.write("a-project/src/retry.py", "RETRIES = 3\n");
  tmp.write("a-project/src/later.py", "LATER = 1\n");
  tmp.write("b-project/src/lib.py", "def helper(): pass\n");
  DaemonChild d(quick_daemon());  // a pass every 0.3 s
  ASSERT_TRUE(d.wait_listening()) << d.err();

  const std::string a1 = remember(d, a, fact_naming(10, "src/app.py"));
  ASSERT_TRUE(entry_of(d, a, a1)["file_state"].contains("src/app.py")) << entry_of(d, a, a1).dump();
  const std::string b1 = remember(d, b, fact_naming(11, "src/lib.py"));

  replace_with_pipe(a + "/src/app.py");
  const std::string a2 = remember(d, a, fact_naming(12, "src/app.py"));
  const Json anchored = entry_of(d, a, a2);
  EXPECT_EQ(anchored["files"], Json::array({"src/app.py"})) << anchored.dump();
  EXPECT_FALSE(anchored.contains("file_state")) << anchored.dump();
  EXPECT_NE(remember(d, a, random_fact(13)), "");
  const Json consolidated = d.call(stamps_req(a, {{"op", "consolidate"}}));
  EXPECT_EQ(consolidated.value("ok", false), true) << consolidated.dump();
  EXPECT_TRUE(wait_until([&] { return code_changed(d, a, a1); }, 120.0)) << d.err();

  // A file and a pipe exchanged without pause while its memories are
  // written and consolidated: whichever a look finds, no open waits.
  ASSERT_EQ(::mkfifo((a + "/src/retry.pipe").c_str(), 0600), 0);
  {
    Exchanger exchanges(a + "/src/retry.py", a + "/src/retry.pipe");
    for (unsigned n = 0; n < 12; ++n) {
      EXPECT_NE(remember(d, a, fact_naming(100 + n, "src/retry.py")), "");
      if (n % 4 == 3) {
        EXPECT_EQ(d.call(stamps_req(a, {{"op", "consolidate"}})).value("ok", false), true);
      }
    }
    exchanges.stop();
  }

  // Only the background pass can flag this one: no request consolidates
  // from here on.
  const std::string a3 = remember(d, a, fact_naming(14, "src/later.py"));
  replace_with_pipe(a + "/src/later.py");
  EXPECT_NE(remember(d, a, random_fact(15)), "");
  EXPECT_TRUE(wait_until([&] { return code_changed(d, a, a3); }, 120.0)) << d.err();
  // The pass that met the pipe goes on: B's file changes after it, and
  // B's memory is flagged by a later pass.
  ASSERT_TRUE(base::atomic_write(b + "/src/lib.py", "def helper(): return 1\n"));
  EXPECT_NE(remember(d, b, random_fact(16)), "");
  EXPECT_TRUE(wait_until([&] { return code_changed(d, b, b1); }, 120.0)) << d.err();

  const std::string log = d.err();
  for (const std::string& file : {a + "/src/app.py", a + "/src/later.py"}) {
    EXPECT_EQ(count_of(log, file + ", a file a memory names, is a named pipe, not a regular file"), 1u) << log;
  }
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

// The commit a memory gets is the HEAD of its project folder when it is
// remembered, whatever moved HEAD since the last one (a commit, a checkout,
// another repository in the project's place), and file_at by the memory's
// id answers the file as that commit holds it.
TEST(CodeStamps, AMemorysCommitIsItsProjectsHeadWhenRemembered) {
  TempDir tmp;
  GitRepo repo, other;
  const std::string root = repo.root();
  repo.write("src/app.py", "RETRIES = 3\n");
  const std::string first = repo.commit("three retries");
  other.write("src/app.py", "RETRIES = 9\n");
  const std::string others = other.commit("nine retries");
  DaemonChild d;
  ASSERT_TRUE(d.wait_listening()) << d.err();

  struct Step {
    std::string what;
    std::function<void()> change;
    std::string commit;  // the full id HEAD names after the change
    std::string file;    // src/app.py at that commit
  };
  std::string second;
  const std::vector<Step> steps = {
      {"the first memory", [] {}, first, "RETRIES = 3\n"},
      {"a commit since the last memory",
       [&] {
         repo.write("src/app.py", "RETRIES = 5\n");
         second = repo.commit("five retries");
       },
       "", "RETRIES = 5\n"},
      {"an earlier commit checked out", [&] { repo.git({"checkout", "-q", "--detach", first}); }, first,
       "RETRIES = 3\n"},
      {"another repository moved to the project's path",
       [&] {
         ASSERT_EQ(std::rename(root.c_str(), tmp.file("aside").c_str()), 0);
         ASSERT_EQ(std::rename(other.root().c_str(), root.c_str()), 0);
       },
       others, "RETRIES = 9\n"},
  };
  std::vector<std::pair<std::string, std::string>> remembered;  // id, file
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.what);
    step.change();
    const std::string want = step.commit.empty() ? second : step.commit;
    const std::string id = remember(d, root, fact_naming(static_cast<unsigned>(20 + i), "src/app.py"));
    ASSERT_NE(id, "");
    const Json prov = entry_of(d, root, id).value("provenance", Json::object());
    const Json given = prov.is_object() ? prov.value("commit", Json()) : Json();
    const std::string commit = given.is_string() ? given.get<std::string>() : "";
    EXPECT_GE(commit.size(), 7u);
    EXPECT_TRUE(want.starts_with(commit)) << commit << " is not " << want;
    const Json at = d.call(stamps_req(root, {{"op", "file_at"}, {"id", id}}));
    EXPECT_EQ(at.value("found", false), true) << at.dump();
    EXPECT_EQ(at.value("content", Json()), step.file) << at.dump();
    remembered.emplace_back(id, step.file);
  }
  // The checkout put back in its place: each memory of its own still reads
  // its own commit's file.
  ASSERT_EQ(std::rename(root.c_str(), other.root().c_str()), 0);
  ASSERT_EQ(std::rename(tmp.file("aside").c_str(), root.c_str()), 0);
  for (std::size_t i = 0; i + 1 < remembered.size(); ++i) {
    const Json at = d.call(stamps_req(root, {{"op", "file_at"}, {"id", remembered[i].first}}));
    EXPECT_EQ(at.value("content", Json()), remembered[i].second) << steps[i].what << ": " << at.dump();
  }
  EXPECT_EQ(d.err().find("Sanitizer"), std::string::npos) << d.err();
}

// A file of the project that a memory names through a link inside whose
// target leaves the project and comes back in (up and in by the project's
// name, or through a link to the folder above it) is stamped like one
// named by its own path, and its memory is flagged once it changes; one
// whose link leads out is not stamped. (The file references of a memory's
// text are relative paths: the staleness tests cover the absolute
// spellings an earlier build stamped.)
TEST(CodeStamps, AFileNamedByAnotherSpellingOfItsProjectIsStampedAndFlagged) {
  TempDir tmp;
  const std::string root = tmp.file("proj"), alias = tmp.file("alias");
  tmp.write("proj/src/app.py", "RETRIES = 3\n");
  tmp.write("other/app.py", "RETRIES = 7\n");
  ASSERT_EQ(::symlink(tmp.path().c_str(), alias.c_str()), 0);
  ASSERT_EQ(::symlink("../../proj/src/app.py", (root + "/src/up_and_in.py").c_str()), 0);
  ASSERT_EQ(::symlink((alias + "/proj/src").c_str(), (root + "/through_alias").c_str()), 0);
  ASSERT_EQ(::symlink("../../other/app.py", (root + "/src/up_and_out.py").c_str()), 0);
  DaemonChild d(quick_daemon());
  ASSERT_TRUE(d.wait_listening()) << d.err();
  struct Case {
    std::string ref;  // as the memory names the file
    bool inside;
  };
  const std::vector<Case> cases = {
      {"src/app.py", true},
      {"src/up_and_in.py", true},
      {"through_alias/app.py", true},
      {"src/up_and_out.py", false},
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.ref);
    const std::string id = remember(d, root, fact_naming(static_cast<unsigned>(40 + i), c.ref));
    ASSERT_NE(id, "");
    const Json entry = entry_of(d, root, id);
    ASSERT_EQ(entry.value("files", Json::array()).size(), 1u) << entry.dump();
    const std::string named = entry["files"][0];
    EXPECT_EQ(entry.value("file_state", Json::object()).contains(named), c.inside) << entry.dump();
    ids.push_back(id);
  }
  ASSERT_TRUE(base::atomic_write(root + "/src/app.py", "RETRIES = 4\n"));
  // A pass runs for new work: this one is asked for.
  EXPECT_EQ(d.call(stamps_req(root, {{"op", "consolidate"}})).value("ok", false), true);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].inside) continue;
    EXPECT_TRUE(wait_until([&] { return code_changed(d, root, ids[i]); }, 120.0)) << cases[i].ref << d.err();
  }
  ASSERT_TRUE(base::atomic_write(tmp.file("other/app.py"), "RETRIES = 8\n"));
  EXPECT_EQ(d.call(stamps_req(root, {{"op", "consolidate"}})).value("ok", false), true);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].inside) {
      EXPECT_FALSE(code_changed(d, root, ids[i])) << cases[i].ref;
    }
  }
}

// A project that is a bare repository (a mirror an agent works in) gives
// its memories the commit its HEAD names, and file_at by a memory's id
// reads the file as that commit holds it.
TEST(CodeStamps, ABareRepositorysMemoryCarriesItsHead) {
  TempDir tmp;
  GitRepo work;
  work.write("src/app.py", "RETRIES = 3\n");
  const std::string head = work.commit("three retries");
  const std::string bare = tmp.file("mirror.git");
  work.git({"clone", "-q", "--bare", work.root(), bare});
  DaemonChild d;
  ASSERT_TRUE(d.wait_listening()) << d.err();
  const std::string id = remember(d, bare, fact_naming(60, "src/app.py"));
  ASSERT_NE(id, "");
  const Json prov = entry_of(d, bare, id).value("provenance", Json::object());
  const std::string commit = prov.is_object() ? prov.value("commit", "") : "";
  EXPECT_GE(commit.size(), 7u) << prov.dump();
  EXPECT_TRUE(head.starts_with(commit)) << commit << " is not " << head;
  const Json at = d.call(stamps_req(bare, {{"op", "file_at"}, {"id", id}}));
  EXPECT_EQ(at.value("content", Json()), "RETRIES = 3\n") << at.dump();
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
