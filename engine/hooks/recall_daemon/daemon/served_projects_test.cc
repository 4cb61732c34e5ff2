#include "engine/hooks/recall_daemon/daemon/served_projects.h"

#include "engine/base/files.h"
#include "engine/base/path_identity.h"
#include "engine/base/time.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tamberlow::recall_daemon {
namespace {

constexpr double kT0 = 1.8e9;  // a time in 2027

class ServedProjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(data.path().c_str(), 0700), 0);
    for (int i = 0; i < 10; ++i) {
      roots.push_back(base::canonical_dir(projects.file(fmt::format("p{}", i))));
      ASSERT_TRUE(base::make_dirs(roots.back()));
    }
  }
  std::string list_path() const { return data.file(std::string(SERVED_PROJECTS_FILE)); }
  static std::vector<std::string> roots_of(const std::vector<ServedProject>& list) {
    std::vector<std::string> out;
    for (const ServedProject& p : list) out.push_back(p.root);
    return out;
  }

  tamberlow::testing::TempDir data, projects;
  std::vector<std::string> roots;
};

// The projects served last, each once by its folder however its root is
// spelled, most recent first, as a daemon started again reads them; a
// prompt within the hour writes nothing, one after it the new time; none
// left after a month; a root now leading to another folder is not there.
TEST_F(ServedProjectsTest, KeepsTheProjectsServedLastByTheirFolders) {
  ServedProjects served(data.path());
  for (int i = 0; i < 10; ++i) served.note(roots[static_cast<std::size_t>(i)], kT0 + i);
  std::vector<std::string> want(roots.rbegin(), roots.rbegin() + SERVED_PROJECTS_MAX);
  EXPECT_EQ(roots_of(served.served(kT0 + 10)), want);

  // Through a link to it, and through a spelling with "..", p3 comes first, once.
  ASSERT_EQ(::symlink(roots[3].c_str(), projects.file("link").c_str()), 0);
  served.note(projects.file("link"), kT0 + 20);
  served.note(projects.file("p0/../p3"), kT0 + 21);
  std::vector<std::string> now = roots_of(served.served(kT0 + 22));
  ASSERT_EQ(now.size(), SERVED_PROJECTS_MAX);
  EXPECT_EQ(now.front(), roots[3]);
  EXPECT_EQ(std::count(now.begin(), now.end(), roots[3]), 1);
  EXPECT_EQ(roots_of(ServedProjects(data.path()).served(kT0 + 22)), now);

  const std::string written = base::read_file(list_path()).value_or("");
  struct stat before {};
  ASSERT_EQ(::stat(list_path().c_str(), &before), 0);
  // Noted at kT0 + 20 (the note a second later wrote nothing).
  served.note(roots[3], kT0 + 20 + SERVED_PROJECTS_RESTAMP_SEC - 1);
  struct stat same {};
  ASSERT_EQ(::stat(list_path().c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, before.st_ino);
  EXPECT_EQ(base::read_file(list_path()).value_or(""), written);
  served.note(roots[3], kT0 + 20 + SERVED_PROJECTS_RESTAMP_SEC + 1);
  EXPECT_NE(base::read_file(list_path()).value_or(""), written);

  const double month = SERVED_PROJECTS_DAYS * base::kSecondsPerDay;
  EXPECT_TRUE(ServedProjects(data.path()).served(kT0 + 22 + month + SERVED_PROJECTS_RESTAMP_SEC).empty());

  // Moved away, another folder at its path: not the project noted.
  const std::vector<ServedProject> list = ServedProjects(data.path()).served(kT0 + 30);
  ASSERT_FALSE(list.empty());
  EXPECT_TRUE(ServedProjects::still_there(list.front()));
  ASSERT_EQ(::rename(roots[3].c_str(), projects.file("moved").c_str()), 0);
  ASSERT_TRUE(base::make_dirs(roots[3]));
  EXPECT_FALSE(ServedProjects::still_there(list.front()));
}

// The list is read only as this user's regular file in a data root no
// other user may write, and written only by a rename over its name: a link
// there is neither read nor written through, a list too long is not read,
// and lines that are no project are passed over.
TEST_F(ServedProjectsTest, ReadsOnlyItsOwnListInItsOwnDataRoot) {
  const auto line = [](const std::string& root, const std::string& dev_ino) {
    return "{\"root\": \"" + root + "\", " + dev_ino + ", \"at\": " + std::to_string(kT0) + "}\n";
  };
  struct stat st {};
  ASSERT_EQ(::stat(roots[0].c_str(), &st), 0);
  const std::string good = line(roots[0], "\"dev\": " + std::to_string(st.st_dev) + ", \"ino\": " +
                                              std::to_string(st.st_ino));
  const std::string elsewhere = projects.write("elsewhere.jsonl", good);

  struct Case {
    const char* name;
    std::string list;  // the file's text; "" for a link to `elsewhere`
    mode_t data_mode;
    std::size_t read;
  } cases[] = {
      {"its own list", good, 0700, 1},
      {"lines that are no project around one", "not json\n{\"root\": 7}\n" + good +
                                                   line("relative/root", "\"dev\": 1, \"ino\": 2") +
                                                   line(roots[1], "\"dev\": \"1\", \"ino\": 2"),
       0700, 1},
      {"a link to a list", "", 0700, 0},
      {"a data root others may write", good, 0777, 0},
      {"a list longer than any", good + std::string(300 * 1024, ' ') + "\n", 0700, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::remove_file(list_path()) || !base::file_exists(list_path()));
    if (c.list.empty()) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), list_path().c_str()), 0);
    } else {
      ASSERT_TRUE(base::atomic_write(list_path(), c.list));
    }
    ASSERT_EQ(::chmod(data.path().c_str(), c.data_mode), 0);
    EXPECT_EQ(ServedProjects(data.path()).served(kT0 + 1).size(), c.read);

    ServedProjects served(data.path());
    served.note(roots[2], kT0 + 2);
    struct stat now {};
    ASSERT_EQ(::lstat(list_path().c_str(), &now), 0);
    if (c.data_mode != 0700) {
      EXPECT_EQ(base::read_file(list_path()).value_or(""), c.list) << "written in a data root others may write";
    } else {
      EXPECT_TRUE(S_ISREG(now.st_mode));
      EXPECT_NE(base::read_file(list_path()).value_or("").find(roots[2]), std::string::npos);
    }
    EXPECT_EQ(base::read_file(elsewhere).value_or(""), good) << "written through a link";
    ASSERT_EQ(::chmod(data.path().c_str(), 0700), 0);
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon
