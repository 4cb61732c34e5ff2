#include "engine/base/merged_write.h"

#include "engine/base/fd_write.h"
#include "engine/base/files.h"
#include "engine/base/open_file.h"
#include "engine/base/text.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tamberlow::base {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Texts of one line per part, merged as a set of lines.
std::string with_lines(std::string text, std::string_view theirs) {
  std::set<std::string> lines;
  for (const std::string& l : split_lines(text)) lines.insert(l);
  for (const std::string& l : split_lines(std::string(theirs))) lines.insert(l);
  text.clear();
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

UniqueFd open_read(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// What was at the name before the write, and what is there after: a file
// the writer read is replaced, one put there since the read is merged, a
// link, a pipe or a file past the bound is replaced (nothing read through,
// nothing merged), a folder is put back and the write fails.
TEST(MergedWrite, WhatIsFoundInPlaceIsMergedReplacedOrPutBack) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& dir)> before;  // what is at `path`
    bool read_it;                     // the writer read what is there
    std::function<void(const std::string& path)> since = {};  // changed after the read
    bool ok = true;
    std::string after = "";           // the file's text after ("" : the writer's own)
  };
  const Case cases[] = {
      {"nothing", [](const std::string&, const std::string&) {}, false},
      {"the file read", [](const std::string& p, const std::string&) { ASSERT_TRUE(atomic_write(p, "a\n")); }, true},
      {"another writer's since the read",
       [](const std::string& p, const std::string&) { ASSERT_TRUE(atomic_write(p, "a\n")); }, true,
       [](const std::string& p) { ASSERT_TRUE(atomic_write(p, "a\nb\n", TmpName::kUnique)); }, true, "a\nb\nmine\n"},
      {"a file made since nothing was found", [](const std::string&, const std::string&) {}, false,
       [](const std::string& p) { ASSERT_TRUE(atomic_write(p, "b\n")); }, true, "b\nmine\n"},
      {"a file past the bound",
       [](const std::string& p, const std::string&) { ASSERT_TRUE(atomic_write(p, std::string(100, 'x'))); }, false},
      {"a link", [](const std::string& p, const std::string& d) {
         ASSERT_TRUE(atomic_write(d + "/victim", "victim\n"));
         ASSERT_EQ(::symlink((d + "/victim").c_str(), p.c_str()), 0);
       }, false},
      {"a named pipe", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"a folder", [](const std::string& p, const std::string&) {
         fs::create_directories(p);
         ASSERT_TRUE(atomic_write(p + "/keep", "k"));
       }, false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.file("cursors.json");
    c.before(path, dir.path());
    UniqueFd read = c.read_it ? open_read(path) : UniqueFd();
    const std::string mine = c.read_it ? with_lines("mine\n", *read_file(path)) : "mine\n";
    if (c.since) c.since(path);
    int merges = 0;
    errno = 0;
    const bool ok = merged_write(path, std::move(read), mine, 50, [&](std::string_view theirs) {
      ++merges;
      return with_lines(mine, theirs);
    });
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(errno, EISDIR);
      EXPECT_EQ(read_file(path + "/keep"), "k");
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cursors.json"});
      continue;
    }
    EXPECT_EQ(merges, c.after.empty() ? 0 : 1);
    EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
    EXPECT_EQ(read_file(path), c.after.empty() ? mine : c.after);
    std::vector<std::string> left = names_in(dir.path());
    std::erase(left, "victim");
    EXPECT_EQ(left, std::vector<std::string>{"cursors.json"});  // nothing left at a temporary name
    if (fs::exists(dir.file("victim"))) {
      EXPECT_EQ(read_file(dir.file("victim")), "victim\n");  // nothing written through the link
    }
  }
}

// Writers that all read the same file and put their texts in place at once
// (held at the rename until every one is there) keep every part: the ones
// that came later merge what the earlier ones put there.
std::mutex g_mu;
std::condition_variable g_cv;
int g_waiting = 0;
int g_writers = 0;

void all_at_once(const std::string&, bool renamed) {
  if (renamed) return;
  std::unique_lock<std::mutex> hold(g_mu);
  if (g_writers == 0) return;
  if (++g_waiting == g_writers) {
    g_writers = 0;
    g_cv.notify_all();
    return;
  }
  g_cv.wait_for(hold, std::chrono::seconds(60), [] { return g_writers == 0; });
}

TEST(MergedWrite, WritersAtOnceKeepEveryPart) {
  testing::TempDir dir;
  const std::string path = dir.file("cursors.json");
  ASSERT_TRUE(atomic_write(path, "seed\n"));
  constexpr int kWriters = 6;
  {
    const std::lock_guard<std::mutex> hold(g_mu);
    g_waiting = 0;
    g_writers = kWriters;
  }
  set_merged_write_seam_for_testing(all_at_once);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      UniqueFd read = open_read(path);
      std::string text = with_lines("w" + std::to_string(w) + "\n", *read_file(path));
      EXPECT_TRUE(merged_write(path, std::move(read), text, 1 << 20, [&](std::string_view theirs) {
        text = with_lines(text, theirs);
        return text;
      }));
    });
  }
  for (std::thread& t : writers) t.join();
  set_merged_write_seam_for_testing(nullptr);
  EXPECT_EQ(read_file(path), "seed\nw0\nw1\nw2\nw3\nw4\nw5\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cursors.json"});
}

// A writer killed between an exchange and the next leaves what came back
// at its temporary name, held by nobody: the next write takes it in before
// it removes it, as it does the shared temporary name older writers used;
// a file a live writer holds is neither taken in nor removed, nor is a
// name that only looks like one.
TEST(MergedWrite, TheNextWriteTakesInWhatAKilledWriterHadInHand) {
  testing::TempDir dir;
  const std::string path = dir.file("cursors.json");
  ASSERT_TRUE(atomic_write(path, "a\n"));
  const std::string left = dir.write("cursors.json.1.7.tmp", "theirs\n");
  const std::string older = dir.write("cursors.json.tmp", "older\n");
  const std::string other = dir.write("cursors.json.x.7.tmp", "not ours\n");
  std::string held;
  const UniqueFd writing(create_unique_tmp(path, held));
  ASSERT_GE(writing.get(), 0);
  ASSERT_TRUE(write_all(writing.get(), "live\n", 5));
  std::string text = with_lines("mine\n", *read_file(path));
  EXPECT_TRUE(merged_write(path, open_read(path), text, 50, [&](std::string_view theirs) {
    text = with_lines(text, theirs);
    return text;
  }));
  EXPECT_EQ(read_file(path), "a\nmine\nolder\ntheirs\n");
  EXPECT_FALSE(file_exists(left));
  EXPECT_FALSE(file_exists(older));
  EXPECT_EQ(read_file(held), "live\n");
  EXPECT_EQ(read_file(other), "not ours\n");
}

}  // namespace
}  // namespace tamberlow::base
