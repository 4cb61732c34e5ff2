// One operation, one folder: two state folders of the user's exchanged
// between two walks of one operation, as a co-user of a shared checkout
// can exchange them, never make it read one folder and write the other.
#include "engine/base/folder_pin.h"

#include "engine/base/files.h"
#include "engine/base/line_rewrite.h"
#include "engine/base/open_file.h"
#include "engine/base/path_identity.h"
#include "engine/base/path_locks.h"
#include "engine/base/threads.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tamberlow::base {
namespace {

// A project with two state folders of the user's, `.tamberlow` and
// `.tm-A`, each with a memory folder of its own lines.
struct TwoStateFolders {
  testing::TempDir tmp;
  std::string project = tmp.file("proj");
  std::string state = project + "/.tamberlow";
  std::string other = project + "/.tm-A";
  std::string mem = state + "/memory";

  TwoStateFolders() {
    EXPECT_TRUE(make_dirs(project));
    EXPECT_TRUE(make_dirs(mem));
    EXPECT_TRUE(append_locked(mem + "/memory.jsonl", "{\"x\": 1}\n{\"x\": \"drop\"}\n"));
    EXPECT_TRUE(atomic_write(mem + "/core.md", "core x\n"));
    EXPECT_TRUE(make_dirs(other + "/memory"));
    EXPECT_TRUE(append_locked(other + "/memory/memory.jsonl", "{\"y\": 1}\n{\"y\": \"drop\"}\n"));
    EXPECT_TRUE(atomic_write(other + "/memory/core.md", "core y\n"));
  }

  void exchange() const {
    ASSERT_EQ(::renameat2(AT_FDCWD, state.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
  }

  // The files of the memory folder first at `.tamberlow` ("x") or at
  // `.tm-A` ("y"), by name, wherever that folder is now.
  std::map<std::string, std::string> files_of(const std::string& marker) const {
    for (const std::string& folder : {state, other}) {
      const std::string core = read_file(folder + "/memory/core.md").value_or("");
      const std::string log = read_file(folder + "/memory/memory.jsonl").value_or("");
      if (core.find("core " + marker) == std::string::npos && log.find("\"" + marker + "\"") == std::string::npos) continue;
      std::map<std::string, std::string> out;
      for (const auto& [path, what] : testing::tree_of(folder + "/memory")) {
        const std::string name = path.substr(path.rfind('/') + 1);
        if (name != LOCK_FILE_NAME) out[name] = read_file(path).value_or("<unreadable>");
      }
      return out;
    }
    return {};
  }
};

// Exchanges the two state folders before every walk that leads into one.
const TwoStateFolders* g_folders = nullptr;
int g_exchanges = 0;

void exchange_at_every_walk(const std::string& dir) {
  if (g_folders == nullptr || !dir.starts_with(g_folders->state)) return;
  if (::renameat2(AT_FDCWD, g_folders->state.c_str(), AT_FDCWD, g_folders->other.c_str(), RENAME_EXCHANGE) == 0) {
    ++g_exchanges;
  }
}

struct WalkSeam {
  explicit WalkSeam(const TwoStateFolders& f) {
    g_folders = &f;
    g_exchanges = 0;
    set_walk_seam_for_testing(exchange_at_every_walk);
  }
  ~WalkSeam() {
    set_walk_seam_for_testing(nullptr);
    g_folders = nullptr;
  }
};

// Drops the lines holding "drop".
RewriteResult drop_lines(const std::string& path) {
  return rewrite_lines(path, [](std::string_view line) {
    return line.find("drop") != std::string_view::npos ? LineEdit::drop() : LineEdit::keep();
  });
}

struct FoldDropped : LineFold {
  void start() override { n = 0; }
  bool take(std::string_view line) override { return line.find("drop") != std::string_view::npos && ++n > 0; }
  std::string head() override { return "{\"folded\": " + std::to_string(n) + "}\n"; }
  int n = 0;
};

// Each operation names the memory folder by its path; every walk of it
// meets the other folder. The operation's folder holds what it did to its
// own files, and the other folder is as it was.
TEST(FolderPin, AnOperationWorksInOneFolderWhateverItsPathLeadsToMeanwhile) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    std::function<void(const std::string& mem)> op;
    // The file the op changes, and how.
    std::string file;
    std::function<std::string(const std::string& was)> after;
  };
  const auto first_line = [](const std::string& log) { return log.substr(0, log.find('\n') + 1); };
  const std::vector<Case> cases = {
      {"line rewrite", [](const std::string& mem) { EXPECT_EQ(drop_lines(mem + "/memory.jsonl"), RewriteResult::kRewritten); },
       "memory.jsonl", first_line},
      {"line fold",
       [](const std::string& mem) {
         FoldDropped fold;
         EXPECT_EQ(fold_lines(mem + "/memory.jsonl", fold), RewriteResult::kRewritten);
       },
       "memory.jsonl", [&](const std::string& was) { return "{\"folded\": 1}\n" + first_line(was); }},
      {"append under the file's lock",
       [](const std::string& mem) {
         const PathLock lock(mem + "/memory.jsonl");
         EXPECT_TRUE(append_locked(mem + "/memory.jsonl", "{\"new\": 1}\n"));
       },
       "memory.jsonl", [](const std::string& was) { return was + "{\"new\": 1}\n"; }},
      {"rewrite through a unique temporary",
       [](const std::string& mem) { EXPECT_TRUE(atomic_write(mem + "/core.md", "new core\n", TmpName::kUnique)); },
       "core.md", [](const std::string&) { return std::string("new core\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoStateFolders f;
    const Files x = f.files_of("x"), y = f.files_of("y");
    {
      const WalkSeam seam(f);
      c.op(f.mem);
      EXPECT_GT(g_exchanges, 1);
    }
    // Whichever folder the operation worked in, the other is untouched.
    const Files x_now = f.files_of("x"), y_now = f.files_of("y");
    const bool in_x = x_now != x;
    Files done = in_x ? x : y;
    done[c.file] = c.after(done[c.file]);
    EXPECT_EQ(in_x ? x_now : y_now, done);
    EXPECT_EQ(in_x ? y_now : x_now, in_x ? y : x);
  }
}

// A request pins its project root; a state folder below it that a walk
// of the request reached and that was then replaced fails every later
// walk, naming the folder, and nothing is written in either folder.
TEST(FolderPin, AFolderReplacedUnderARequestFailsItNamingTheFolder) {
  TwoStateFolders f;
  const std::map<std::string, std::string> x = f.files_of("x"), y = f.files_of("y");
  {
    const FolderPin root(f.project, {.by_real_path = true});
    ASSERT_TRUE(root.held());
    const int fd = open_file(f.mem + "/memory.jsonl", O_RDONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
    f.exchange();
    const std::string named = f.state + " was replaced by another folder while a request used it; the request "
                                       "stopped there rather than read one folder and write another: send it again";
    EXPECT_EQ(open_file(f.mem + "/memory.jsonl", O_RDONLY), -1);
    EXPECT_EQ(errno, ESTALE);
    ASSERT_TRUE(last_refusal().has_value());
    EXPECT_EQ(last_refusal()->what, named);
    EXPECT_THROW(drop_lines(f.mem + "/memory.jsonl"), std::system_error);
    EXPECT_FALSE(append_locked(f.mem + "/memory.jsonl", "{\"new\": 1}\n"));
    EXPECT_FALSE(atomic_write(f.mem + "/core.md", "new core\n", TmpName::kUnique));
  }
  EXPECT_EQ(f.files_of("x"), x);
  EXPECT_EQ(f.files_of("y"), y);
}

// A folder a pin holds, removed and made anew at its path: a lock in it
// is refused at once as a folder replaced, whether a request pinned it or
// a lock of it did, never after a thousand tries as a lock file replaced.
TEST(FolderPin, ALockInAPinnedFolderRemovedSinceSaysTheFolderWasReplaced) {
  struct Case {
    std::string name;
    std::string (*pinned)(const TwoStateFolders& f);
  };
  const std::vector<Case> cases = {
      {"the state folder a request pinned", [](const TwoStateFolders& f) { return f.state; }},
      {"the memory folder a lock pinned", [](const TwoStateFolders& f) { return f.mem; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoStateFolders f;
    const std::string dir = c.pinned(f);
    const FolderPin root(f.project, {.by_real_path = true});
    const FolderPin pin(dir);
    ASSERT_TRUE(pin.held());
    const std::string gone = f.project + "/gone";
    ASSERT_EQ(::rename(dir.c_str(), gone.c_str()), 0);
    std::filesystem::remove_all(gone);
    ASSERT_TRUE(make_dirs(dir));
    try {
      const PathLock lock(dir + "/memory.jsonl");
      ADD_FAILURE() << "a lock was taken in a folder gone";
    } catch (const std::system_error& e) {
      EXPECT_EQ(std::string(e.what()), replaced_folder_problem(dir).what);
      EXPECT_EQ(e.code().value(), ESTALE);
    }
  }
}

// A root pinned by its real path: every spelling the request derives from
// it (canonical_dir of a path in it included) names the folder pinned,
// on helper threads it lends its locks to as well, while a thread of its
// own reaches what the path leads to now.
TEST(FolderPin, EverySpellingOfAPinnedRootIsThePinnedFolder) {
  testing::TempDir tmp;
  const std::string first = tmp.file("first"), second = tmp.file("second"), link = tmp.file("link");
  for (const std::string& p : {first, second}) {
    ASSERT_TRUE(make_dirs(p));
    ASSERT_TRUE(atomic_write(p + "/.tamberlow/memory/core.md", p + "\n"));
  }
  ASSERT_EQ(::symlink(first.c_str(), link.c_str()), 0);
  const auto core_by = [](const std::string& root) { return read_file(root + "/.tamberlow/memory/core.md"); };
  {
    const FolderPin root(link, {.by_real_path = true});
    ASSERT_TRUE(root.held());
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::symlink(second.c_str(), link.c_str()), 0);
    EXPECT_EQ(canonical_dir(link + "/.tamberlow/memory"), first + "/.tamberlow/memory");
    EXPECT_EQ(canonical_dir(link), first);
    EXPECT_EQ(core_by(link), first + "\n");
    EXPECT_EQ(core_by(canonical_dir(link)), first + "\n");
    std::optional<std::string> on_helper, on_own;
    run_together({[&] { on_helper = core_by(link); }});
    std::thread([&] { on_own = core_by(link); }).join();
    EXPECT_EQ(on_helper, first + "\n");
    EXPECT_EQ(on_own, second + "\n");
    {
      // A pin of a folder a pin in force holds shares its descriptor; one
      // below it (a lock's) leaves the names to the root's.
      const FolderPin again(link + "/");
      EXPECT_EQ(again.folder().identity(), root.folder().identity());
      const PathLock lock(link + "/.tamberlow/memory/core.md");
      EXPECT_EQ(canonical_dir(link + "/.tamberlow/memory"), first + "/.tamberlow/memory");
      EXPECT_TRUE(lock_is_held(first + "/.tamberlow/memory", "core.md"));
    }
    EXPECT_EQ(core_by(link), first + "\n");
  }
  EXPECT_EQ(core_by(link), second + "\n");
  EXPECT_EQ(canonical_dir(link), second);
}

// Every spelling of a pinned folder by its names (a trailing or doubled
// "/", a "." step, a ".." after a name) is the folder pinned, at every
// lookup: its status, a walk to it and into its state folder, and
// canonical_dir. None is taken for an empty name in it, nor for another
// folder put at its path since.
TEST(FolderPin, EverySpellingOfAPinnedFolderByItsNamesIsTheFolder) {
  testing::TempDir tmp;
  const std::string proj = tmp.file("proj");
  ASSERT_TRUE(make_dirs(proj));
  ASSERT_TRUE(atomic_write(proj + "/.tamberlow/memory/core.md", "pinned\n"));
  const FolderPin root(proj, {.by_real_path = true, .own_links_only = true});
  ASSERT_TRUE(root.held());
  // Put there by plain calls: this thread's own would reach the pin.
  std::filesystem::rename(proj, tmp.file("moved"));
  std::filesystem::create_directories(proj + "/.tamberlow/memory");
  std::ofstream(proj + "/.tamberlow/memory/core.md") << "put there since\n";
  for (const std::string& spelled : {proj, proj + "/", proj + "//", proj + "/.", proj + "/./", proj + "/src/..",
                                     tmp.path() + "//proj", "/" + proj}) {
    SCOPED_TRACE(spelled);
    EXPECT_TRUE(is_dir(spelled));
    EXPECT_TRUE(file_exists(spelled));
    EXPECT_EQ(HeldFolder(spelled).identity(), root.folder().identity());
    EXPECT_EQ(HeldFolder::project_root(spelled).identity(), root.folder().identity());
    EXPECT_EQ(read_file(spelled + "/.tamberlow/memory/core.md"), "pinned\n");
    EXPECT_EQ(canonical_dir(spelled), proj);
  }
}

}  // namespace
}  // namespace tamberlow::base
