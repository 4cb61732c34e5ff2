#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/_host_wiring/host_wiring.h"
#include "engine/hooks/_host_wiring/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <future>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tamberlow::host_wiring::test {
namespace {

using Str = std::string;

Str md(const Str& inner) { return B + "\n" + inner + "\n" + E; }
Str tb(const Str& inner) { return TB + "\n" + inner + "\n" + TE; }

enum class Op { kWriteMd, kRemoveMd, kWriteToml, kPrependToml, kRemoveToml };
struct Step {
  Op op;
  Str content;
};
struct Row {
  const char* name;
  std::optional<Str> before;  // nullopt: no file
  std::vector<Step> steps;
  Str after;
};

void run(const Str& path, const Step& s) {
  switch (s.op) {
    case Op::kWriteMd: write_md_block(path, s.content); break;
    case Op::kRemoveMd: remove_md_block(path); break;
    case Op::kWriteToml: write_toml_block(path, s.content); break;
    case Op::kPrependToml: write_toml_block(path, s.content, true); break;
    case Op::kRemoveToml: remove_toml_block(path); break;
  }
}

class BlocksTest : public WiringTest {};

TEST_F(BlocksTest, EveryOperationGivesTheExactText) {
  const Step rm{Op::kRemoveMd, ""};
  const Str inert_end = "<!-- tamberlow memory:end -->";
  const Str inert_begin = "<!-- tamberlow memory:begin (managed \u2014 do not edit inside) -->";
  const std::vector<Row> rows = {
      {"new file", std::nullopt, {{Op::kWriteMd, "hello"}}, md("hello") + "\n"},
      {"one blank line before an appended block", "text\n\n\n\n", {{Op::kWriteMd, "x"}}, "text\n\n" + md("x") + "\n"},
      {"replace in place, same line, no final line feed", "pre " + md("old") + "post", {{Op::kWriteMd, "new"}},
       "pre " + md("new") + "post"},
      {"content: trailing blanks go, leading ones stay", "", {{Op::kWriteMd, "\n\n  x  \n\n"}}, md("\n\n  x") + "\n"},
      {"empty content", std::nullopt, {{Op::kWriteMd, " \n "}}, B + "\n\n" + E + "\n"},
      {"two blocks: the first is replaced", md("a") + "\nmid\n" + md("b") + "\n", {{Op::kWriteMd, "c"}},
       md("c") + "\nmid\n" + md("b") + "\n"},
      {"two blocks: the first is removed", md("a") + "\nmid\n" + md("b") + "\n", {rm}, "mid\n" + md("b") + "\n"},
      {"only a block: removal leaves an empty file", md("a") + "\n", {rm}, ""},
      {"removal joins around the block", "  top\n\n" + md("a") + "\n\n\n  tail\n\n", {rm}, "top\n  tail\n"},
      {"CR and CRLF read as line feeds", "a\r\nb\rc\n", {{Op::kWriteMd, "x"}}, "a\nb\nc\n\n" + md("x") + "\n"},
      {"CR file, removal", "a\r\n" + md("x") + "\r\nb\r\n", {rm}, "a\nb\n"},
      // A begin marker whose end was deleted by hand: it and what follows
      // stay the user's; blocks come and go after it.
      {"lone begin: appended, then replaced, then removed, then the marker goes", "top\n" + B + "\nold\nmine\n",
       {{Op::kWriteMd, "x"}, {Op::kWriteMd, "y"}},
       "top\n" + B + "\nold\nmine\n\n" + md("y") + "\n"},
      {"lone begin: removals take the block, then only the marker", "top\n" + B + "\nold\nmine\n",
       {{Op::kWriteMd, "x"}, rm, rm}, "top\nold\nmine\n"},
      {"lone begin after a block stays", md("a") + "\n" + B + "\nmine\n", {{Op::kWriteMd, "b"}},
       md("b") + "\n" + B + "\nmine\n"},
      {"an end marker before any begin is user text", E + "\nuser\n" + md("a") + "\n", {{Op::kWriteMd, "b"}, rm},
       E + "\nuser\n"},
      {"markers inside content are made inert", "", {{Op::kWriteMd, "a " + E + " b " + B}},
       md("a " + inert_end + " b " + inert_begin) + "\n"},
      {"a briefing holding the end marker, refreshed twice, then removed", "user\n",
       {{Op::kWriteMd, "one\n" + E + "\ntwo"}, {Op::kWriteMd, "one\n" + E + "\ntwo"}, rm}, "user\n"},
      {"TOML: old block in the middle, prepend", "a = 1\n" + tb("old = 1") + "\n\nb = 2\n\n",
       {{Op::kPrependToml, "k = 1"}}, tb("k = 1") + "\n\na = 1\nb = 2\n"},
      {"TOML: append to a missing file", std::nullopt, {{Op::kWriteToml, "k = 1"}}, tb("k = 1") + "\n"},
      {"TOML: append after the rest", "# mine\n", {{Op::kWriteToml, "k = 1"}}, "# mine\n\n" + tb("k = 1") + "\n"},
      {"TOML: removal keeps leading white space", "\n\n  a = 1\n" + tb("x = 1") + "\n\n\nb = 2\n\n",
       {{Op::kRemoveToml, ""}}, "\n\n  a = 1\nb = 2\n"},
      {"TOML: only a block leaves one line feed", tb("x = 1") + "\n", {{Op::kRemoveToml, ""}}, "\n"},
      {"TOML: lone begin keeps the user's settings", "a = 1\n" + TB + "\nb = 2\n", {{Op::kPrependToml, "k = 1"}},
       tb("k = 1") + "\n\na = 1\nb = 2\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Str path = tmp.file("AGENTS.md");
    base::remove_file(path);
    if (row.before) tmp.write("AGENTS.md", *row.before);
    for (const Step& s : row.steps) run(path, s);
    EXPECT_EQ(slurp(path).value_or("<missing>"), row.after);
  }
}

TEST_F(BlocksTest, StripTomlBlock) {
  EXPECT_EQ(strip_toml_block("\n  a = 1\n\n"), "a = 1");
  EXPECT_EQ(strip_toml_block("a = 1\n" + tb("x = 1") + "\nb = 2\n"), "a = 1\nb = 2");
  EXPECT_EQ(strip_toml_block("a = 1\n" + TB + "\nb = 2\n"), "a = 1\nb = 2");
  EXPECT_EQ(strip_toml_block(tb("x = 1")), "");
}

TEST_F(BlocksTest, RemovalsLeaveFilesWithoutABlockAlone) {
  const Str path = tmp.write("AGENTS.md", "no block\r\n");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  remove_md_block(path);
  remove_toml_block(path);
  remove_md_block(tmp.file("missing.md"));
  remove_toml_block(tmp.file("missing.toml"));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(*slurp(path), "no block\r\n");
  EXPECT_FALSE(base::file_exists(tmp.file("missing.md")));
}

TEST_F(BlocksTest, FailuresWriteNothing) {
  // A folder where the file should be.
  const Str folder = tmp.file("dir.md");
  ASSERT_TRUE(base::make_dirs(folder));
  EXPECT_THROW(write_md_block(folder, "x"), HostFileError);
  EXPECT_THROW(write_toml_block(folder, "x = 1"), HostFileError);
  EXPECT_THROW(_edit_json(folder, [](Json&) {}), HostFileError);
  remove_md_block(folder);
  EXPECT_TRUE(base::is_dir(folder));

  // Bytes that are not UTF-8, JSON that does not parse.
  const Str bad = "user \xff\xfe text\n" + md("a") + "\n";
  const Str path = tmp.write("bad.md", bad);
  EXPECT_THROW(write_md_block(path, "x"), HostFileError);
  EXPECT_THROW(remove_md_block(path), HostFileError);
  EXPECT_THROW(remove_toml_block(path), HostFileError);
  EXPECT_EQ(*slurp(path), bad);
  const Str json = tmp.write("settings.json", "{\"a\": 1,\n");
  EXPECT_THROW(_edit_json(json, [](Json& v) { v["b"] = 2; }), HostFileError);
  EXPECT_EQ(*slurp(json), "{\"a\": 1,\n");

  // The Markdown writer makes no folder.
  EXPECT_THROW(write_md_block(tmp.file("none/AGENTS.md"), "x"), HostFileError);
  EXPECT_FALSE(base::file_exists(tmp.file("none")));
  EXPECT_EQ(tmp_files_in(tmp.path()), 0);
}

// A temporary file no writer holds is removed by the next write, whether
// the process id in its name is gone or in use again; one a live writer
// holds, and the user's own "<file>.tmp", are left alone.
TEST_F(BlocksTest, AWriteRemovesTheTemporaryFilesOfWritersThatAreGone) {
  const Str path = tmp.write("AGENTS.md", "mine\n");
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const Str dead = tmp.write("AGENTS.md." + std::to_string(gone) + ".0.tmp", "half a fil");
  const Str reused = tmp.write("AGENTS.md." + std::to_string(::getppid()) + ".3.tmp", "half a file too");
  Str live;
  const int writing = base::create_unique_tmp(path, live);
  ASSERT_GE(writing, 0);
  ASSERT_EQ(::write(writing, "being written", 13), 13);
  const Str users = tmp.write("AGENTS.md.tmp", "the user's own");
  write_md_block(path, "x");
  EXPECT_EQ(*slurp(path), "mine\n\n" + md("x") + "\n");
  EXPECT_FALSE(base::file_exists(dead));
  EXPECT_FALSE(base::file_exists(reused));
  EXPECT_TRUE(base::file_exists(live));
  EXPECT_TRUE(base::file_exists(users));
  EXPECT_EQ(tmp_files_in(tmp.path()), 2);
  ::close(writing);
}

// Another program appends to AGENTS.md, a line at a time, while its block
// is rewritten again and again: every line it wrote to the file before a
// rename replaced it is there once, after the last block written. A line
// the program wrote to a file already replaced (opened before a rename,
// written after it) is kept when the rewrite still caught it up, and
// never twice; a starved machine can hold the program between its open
// and its write past any catch-up, so such a line may only be missing.
TEST_F(BlocksTest, LinesAnotherProgramAppendsDuringRewritesAreKept) {
  const Str path = tmp.write("AGENTS.md", "# Notes\n");
  constexpr int kLines = 2000;
  std::atomic<bool> done{false};
  // Whether the file each line went to was still linked after the write:
  // then the write came before the rename that replaced it.
  std::vector<char> before_rename(kLines, 0);
  std::thread appender([&] {
    for (int i = 0; i < kLines; ++i) {
      const Str l = "appended line " + std::to_string(i) + "\n";
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      EXPECT_EQ(::write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
      struct stat st {};
      before_rename[i] = ::fstat(fd, &st) == 0 && st.st_nlink > 0;
      ::close(fd);
      // An agent writes a line now and then, not in a tight loop.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done = true;
  });
  int written = 0;
  Str last;
  for (int n = 0; !done; ++n) {
    try {
      write_md_block(path, "briefing " + std::to_string(n));
      last = "briefing " + std::to_string(n);
      ++written;
    } catch (const HostFileError& e) {
      EXPECT_NE(Str(e.what()).find("kept changing while it was rewritten"), Str::npos) << e.what();
    }
  }
  appender.join();
  const Str text = *slurp(path);
  int lost = 0, doubled = 0;
  for (int i = 0; i < kLines; ++i) {
    const Str l = "appended line " + std::to_string(i) + "\n";
    const std::size_t at = text.find(l);
    lost += at == Str::npos && before_rename[i];
    doubled += at != Str::npos && text.find(l, at + 1) != Str::npos;
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_GT(written, 0);
  EXPECT_EQ(text.find(md(last)), text.find(B));
  EXPECT_EQ(tmp_files_in(tmp.path()), 0);
}

// A FIFO where AGENTS.md or a configuration file belongs: a write refuses it
// at once instead of waiting for a writer that never comes, and a removal
// leaves it alone, as it does a file it cannot read.
TEST_F(BlocksTest, AFileThatIsNotRegularIsRefused) {
  struct Case {
    Str name;
    std::function<void(const Str&)> write;
    bool refused;
  };
  const std::vector<Case> writes = {
      {"AGENTS.md", [](const Str& p) { write_md_block(p, "x"); }, true},
      {"AGENTS.md", [](const Str& p) { remove_md_block(p); }, false},
      {"config.toml", [](const Str& p) { write_toml_block(p, "k = 1", true); }, true},
      {"config.toml", [](const Str& p) { remove_toml_block(p); }, false},
      {"settings.json", [](const Str& p) { _edit_json(p, [](Json& v) { v["k"] = 1; }); }, true},
  };
  for (const auto& [name, write, refused] : writes) {
    const Str path = tmp.file(name);
    ::unlink(path.c_str());
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    std::promise<Str> said;
    std::future<Str> answer = said.get_future();
    std::thread t([&, path, write] {
      try {
        write(path);
        said.set_value("written");
      } catch (const HostFileError& e) {
        said.set_value(e.what());
      }
    });
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << name << ": the write waits on the FIFO";
      ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));  // lets it go
    }
    t.join();
    const Str what = answer.get();
    if (refused) {
      EXPECT_NE(what.find(path), Str::npos) << what;
      EXPECT_NE(what.find("not a regular file"), Str::npos) << what;
    } else {
      EXPECT_EQ(what, "written") << name;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name;
  }
}

TEST_F(BlocksTest, TomlThatWouldNotParseIsRefused) {
  const std::vector<Str> conflicts = {
      "[mcp_servers]\ntamberlow-memory = { command = \"x\" }\n",
      "[mcp_servers.tamberlow-memory]\ncommand = \"x\"\n",
      "model = \"m\"\n" + TB + "\nmcp_servers.tamberlow-memory.command = \"old\"\n",
  };
  for (const Str& text : conflicts) {
    SCOPED_TRACE(text);
    const Str path = tmp.write(".codex/config.toml", text);
    try {
      write_toml_block(path, "mcp_servers.tamberlow-memory.command = \"new\"", true);
      ADD_FAILURE() << "written: " << *slurp(path);
    } catch (const HostFileError& e) {
      EXPECT_NE(Str(e.what()).find(path), Str::npos) << e.what();
    }
    EXPECT_EQ(*slurp(path), text);
    EXPECT_EQ(tmp_files_in(tmp.file(".codex")), 0);
  }
  // A file that did not parse before is no reason to refuse.
  const Str broken = tmp.write("broken.toml", "a = \n");
  write_toml_block(broken, "k = 1", true);
  EXPECT_EQ(*slurp(broken), tb("k = 1") + "\n\na =\n");
}

TEST_F(BlocksTest, LinksAndPermissionsSurviveARewrite) {
  const Str target = tmp.write("dotfiles/config.toml", "a = 1\n");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(base::make_dirs(tmp.file("home/.codex")));
  const Str link = tmp.file("home/.codex/config.toml");
  ASSERT_EQ(::symlink("../../dotfiles/config.toml", link.c_str()), 0);

  write_toml_block(link, "k = 1", true);
  remove_toml_block(link);
  write_md_block(link, "x");
  remove_md_block(link);
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*slurp(target), "a = 1\n");
  EXPECT_EQ(tmp_files_in(tmp.file("dotfiles")), 0);
}

TEST_F(BlocksTest, TwoProcessesRefreshingOneFileNeverShowATornOne) {
  const Str path = tmp.write("AGENTS.md", "user\n");
  const Str a(3000, 'a'), b(5000, 'b');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int rc = 0;
    try {
      for (int i = 0; i < 150; ++i) write_md_block(path, i % 2 ? a : b);
    } catch (...) {
      rc = 1;
    }
    ::_exit(rc);
  }
  const std::vector<Str> whole = {"user\n\n" + md(a) + "\n", "user\n\n" + md(b) + "\n", "user\n\n" + md("c") + "\n"};
  int torn = 0;
  for (int i = 0; i < 150; ++i) {
    write_md_block(path, "c");
    const Str now = slurp(path).value_or("");
    if (std::find(whole.begin(), whole.end(), now) == whole.end()) ++torn;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(tmp_files_in(tmp.path()), 0);
}

// User text of any kind (no CR, no marker) around blocks written, replaced
// and removed comes back exactly, up to the white space where the block was.
TEST_F(BlocksTest, RandomUserTextSurvivesWriteReplaceRemove) {
  const std::vector<Str> alphabet = {"a", "Z", "9", " ", "  ", "\n", "\n\n", "\t", "\u00e9", "\U0001F600",
                                     "\u2028", "\u00a0", "<!--", "-->", "#", ">>>", "tamberlow", "end"};
  const std::vector<Str> content_extra = {B, E, TB, TE, "<!-- tamberlow-memory:"};
  std::mt19937 rng(40);
  auto text = [&](int max_pieces, bool with_markers) {
    Str s;
    const int n = static_cast<int>(rng() % (max_pieces + 1));
    for (int i = 0; i < n; ++i) {
      if (with_markers && rng() % 5 == 0) {
        s += content_extra[rng() % content_extra.size()];
      } else {
        s += alphabet[rng() % alphabet.size()];
      }
    }
    return s;
  };
  auto lstrip_lf = [](const Str& s) { return s.substr(std::min(s.size(), s.find_first_not_of('\n'))); };
  const Str path = tmp.file("AGENTS.md");
  for (int round = 0; round < 100; ++round) {
    Str pre = text(12, false), post = text(12, false);
    if (rng() % 2) post += "\n";
    SCOPED_TRACE("prefix [" + pre + "] suffix [" + post + "]");
    tmp.write("AGENTS.md", pre);
    write_md_block(path, text(10, true));
    const Str head = base::strip(pre).empty() ? "" : base::rstrip(pre) + "\n\n";
    Str now = *slurp(path);
    ASSERT_EQ(now.substr(0, head.size() + B.size()), head + B);
    tmp.write("AGENTS.md", now + post);  // the user adds text after the block
    write_md_block(path, text(10, true));
    write_md_block(path, text(10, true));
    now = *slurp(path);
    ASSERT_EQ(now.substr(0, head.size() + B.size()), head + B);
    ASSERT_EQ(now.substr(now.size() - post.size() - E.size() - 1), E + "\n" + post);
    remove_md_block(path);
    const Str joined = base::strip(base::rstrip(pre) + "\n" + lstrip_lf("\n" + post));
    ASSERT_EQ(*slurp(path), joined.empty() ? "" : joined + "\n");
  }
}

}  // namespace
}  // namespace tamberlow::host_wiring::test
