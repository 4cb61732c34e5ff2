/*
 * Gives the host-wiring tests a fresh world per test and small file helpers. The data root is
 * fixed during static initialisation, then SetUp empties it, makes the home and project folders
 * and points the environment at them. InDir changes the working directory of the whole process, so
 * its scope must cover the calls that depend on it.
 */
#include "engine/hooks/_host_wiring/test_support.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"

#include <dirent.h>
#include <unistd.h>

namespace tamberlow::host_wiring::test {

namespace {

// Before any test runs, so the first look at the data root sees it.
[[maybe_unused]] const bool kRootSet = (tamberlow::testing::process_data_root(), true);

}  // namespace

const std::string& WiringTest::data_root() { return tamberlow::testing::process_data_root(); }

void WiringTest::SetUp() {
  tamberlow::testing::reset_process_data_root();
  home_ = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(home_));
  project_ = tmp.file("project");
  ASSERT_TRUE(base::make_dirs(project_));
  sock_ = tmp.file("memory.sock");
  env.set("HOME", home_);
  env.set("TAMBERLOW_MEMORY_SOCK", sock_);
}

std::string line(const Json& record) { return base::dump_compact(record) + "\n"; }

std::optional<std::string> slurp(const std::string& path) { return base::read_file(path); }

int tmp_files_in(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      // The length test leaves out a file named just ".tmp", which has no stem.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) ++n;
    }
    ::closedir(d);
  }
  return n;
}

InDir::InDir(const std::string& dir) {
  char buf[4096];
  // If the old directory cannot be read, the destructor goes to "/" instead.
  old_ = ::getcwd(buf, sizeof buf) != nullptr ? buf : "/";
  if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir;
}

InDir::~InDir() { (void)::chdir(old_.c_str()); }

}  // namespace tamberlow::host_wiring::test
