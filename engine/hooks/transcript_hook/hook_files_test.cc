// Every file the hook programs read, damaged in each way that matters: a
// sparse hole of 2 GiB (a truncate's damage, cheap to make), one byte past
// the most the file may hold and exactly that much, content the hook does
// not take, and sound content. The built programs run as the host runs
// them, against stand-in daemons on real sockets: each run ends as a sound
// run does (the memory printed, the capture sent), the damaged file counts
// as not there, and hooks.log names it once however often it is met,
// while standard error stays empty.
#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_statedir/host_transcripts.h"
#include "engine/hooks/_statedir/statedir.h"
#include "engine/hooks/_statedir/switch_file.h"
#include "engine/hooks/prompt_hook/fake_daemon.h"
#include "engine/hooks/prompt_hook/prompt_hook.h"
#include "engine/hooks/prompt_hook/test_env.h"
#include "engine/hooks/transcript_hook/capture_cursors.h"
#include "engine/hooks/transcript_hook/cursor_journal.h"
#include "engine/hooks/transcript_hook/fake_daemon.h"
#include "engine/hooks/transcript_hook/test_env.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamberlow::hook_files {
namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr std::uintmax_t kHole = std::uintmax_t{2} << 30;
constexpr std::size_t kSwitchMax = statedir::SWITCH_FILE_MAX;
constexpr std::size_t kCursorsMax = static_cast<std::size_t>(statedir::CAPTURE_CURSORS_FILE_MAX);

// A file of `bytes` zeros that take no room on disk.
void make_hole(const std::string& path) {
  std::ofstream(path).close();
  fs::resize_file(path, kHole);
}

// `text` followed by blanks up to `size` bytes: read whole, it means `text`.
std::string padded(const std::string& text, std::size_t size) { return text + std::string(size - text.size(), ' '); }

// How a file is put in place before the runs.
using Make = std::function<void(const std::string& path)>;
Make content(const std::string& text) {
  return [text](const std::string& path) { ASSERT_TRUE(base::atomic_write(path, text)); };
}
const Make hole = make_hole;
const Make folder = [](const std::string& path) { fs::create_directories(path); };

class HookFiles : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  // An empty data root and project, as before a case.
  void fresh() {
    fs::remove_all(data);
    fs::create_directories(data);
    fs::create_directories(project);
  }

  // The lines of hooks.log.
  std::vector<std::string> log_lines() const {
    return base::split_lines(base::read_file(data + "/hooks.log").value_or(""));
  }
  // hooks.log names `path` on one line, whose words after it begin with
  // `said`; on none when `said` is "".
  void expect_said(const std::string& path, const std::string& said) const {
    std::vector<std::string> naming;
    for (const std::string& line : log_lines()) {
      if (line.find(" " + path + " ") != std::string::npos) naming.push_back(line);
    }
    ASSERT_EQ(naming.size(), said.empty() ? 0u : 1u) << base::join(log_lines(), "\n");
    if (!said.empty()) {
      EXPECT_NE(naming[0].find(" " + path + " " + said), std::string::npos) << naming[0];
    }
  }

  tamberlow::testing::TempDir dir;
  std::string data = dir.file("data");
  std::string project = dir.file("proj");
  std::string sock = dir.file("d.sock");
  std::map<std::string, std::string> env = {
      {"HOME", dir.file("home")},
      {"TAMBERLOW_DATA_DIR", data},
      {"TAMBERLOW_MEMORY_SOCK", sock},
      {"CLAUDE_PROJECT_DIR", project},
  };
};

// The prompt hook: the context size it sends, the marker it keeps and the
// alias index that names the marker's folder; a damaged hooks.log takes the
// new lines all the same.
TEST_F(HookFiles, ThePromptHookReadsEachFileBounded) {
  env.merge(prompt_hook::test::patient_deadlines());
  const std::string block = "- [procedural] Run the suite with ctest -j3 [m:ab12]";
  const std::string printed = std::string(prompt_hook::kInjectHeader) + block + "\n";
  const std::string key = statedir::_sanitize(project);
  const std::string alias_index = base::dump_spaced(Json{{key, "aliased"}});
  const std::string past_switch = "is damaged: it runs past byte 4096, longer than any switch; it is not read, "
                                  "and it counts as not set";
  const std::string past_index = "is damaged: it runs past byte 1048576, longer than any alias index";
  struct Case {
    const char* name;
    std::string file;  // in the data root
    Make make;
    bool daemon;               // one answers (else none runs)
    std::string context = "";    // the context size sent, when one answers
    std::string said = "";       // what hooks.log says of the file, once ("": nothing)
    std::string marker_in = "";  // the namespace folder that holds the marker, when none answers
  };
  const Case cases[] = {
      {"context size: a hole", "memory-context-size", hole, true, "standard", past_switch},
      {"context size: past the bound", "memory-context-size", content(padded("rich", kSwitchMax + 1)), true,
       "standard", past_switch},
      {"context size: at the bound", "memory-context-size", content(padded("rich", kSwitchMax)), true, "rich"},
      {"context size: a word it does not take", "memory-context-size", content("huge\n"), true, "standard",
       "holds \"huge\", none of compact, standard and rich: it counts as not set"},
      {"context size: not UTF-8", "memory-context-size", content("ri\xff" "ch"), true, "standard",
       "is not UTF-8 text: it counts as not set"},
      {"context size: a folder", "memory-context-size", folder, true, "standard",
       "cannot be read (Is a directory): it counts as not set"},
      {"context size: sound", "memory-context-size", content(" Rich\n"), true, "rich"},
      {"marker: a hole", key + "/memory-unavailable", hole, false, "", "", key},
      {"marker: past the bound", key + "/memory-unavailable", content("11"), false, "", "", key},
      {"marker: sound", key + "/memory-unavailable", content("1"), false, "", "", key},
      {"alias index: a hole", "index.json", hole, false, "", past_index, key},
      {"alias index: past the bound", "index.json", content(padded(alias_index, statedir::NS_INDEX_MAX + 1)), false,
       "", past_index, key},
      {"alias index: at the bound", "index.json", content(padded(alias_index, statedir::NS_INDEX_MAX)), false, "",
       "", "aliased"},
      {"hooks.log: a hole", "hooks.log", hole, false, "", "", key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const std::string path = data + "/" + c.file;
    fs::create_directories(fs::path(path).parent_path());
    c.make(path);
    std::optional<prompt_hook::test::FakeDaemon> daemon;
    if (c.daemon) daemon.emplace(sock, base::dump_spaced(Json{{"block", block}}) + "\n");
    // Twice: what was said once is not said again.
    for (int run = 0; run < 2; ++run) {
      const base::RunResult r = prompt_hook::test::run_hook(
          env, base::dump_spaced(Json{{"prompt", "How do we run the integration tests in this repository?"}}));
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, c.daemon ? printed : "");
    }
    if (c.daemon) {
      const std::vector<std::string> requests = daemon->requests();
      ASSERT_EQ(requests.size(), 2u);
      for (const std::string& request : requests) EXPECT_EQ(Json::parse(request)["context"], c.context);
    } else {
      EXPECT_EQ(base::read_file(data + "/" + c.marker_in + "/memory-unavailable"), "1");
    }
    expect_said(path, c.said);
    // Nothing else is said but that the daemon was not there.
    EXPECT_EQ(log_lines().size(), (c.said.empty() ? 0u : 1u) + (c.daemon ? 0u : 2u)) << base::join(log_lines(), "\n");
  }
}

// The capture hook: the switch that can stop capture, and its record of
// what it handed over, whose damage costs no capture: the turn is sent and
// the record written anew.
TEST_F(HookFiles, TheCaptureHookReadsEachFileBounded) {
  const std::string tpath = dir.file("session.jsonl");
  const std::string text = transcript_hook::test::user_line("make the build reproducible") +
                           transcript_hook::test::assistant_line("Pinned every dependency.");
  ASSERT_TRUE(base::atomic_write(tpath, text));
  const std::string cursors = base::dump_spaced(
      Json{{tpath, {{"size", text.size()}, {"at", 1000}, {"root", project}, {"ws", ""}}}});
  struct Case {
    const char* name;
    std::string file;  // in the data root
    Make make;
    bool captured;
    std::string said = "";  // what hooks.log says of the file, once ("": nothing)
  };
  const std::string past_switch = "is damaged: it runs past byte 4096, longer than any switch";
  const std::string past_cursors = "is damaged: it runs past byte 1048576, longer than any cursor file; it is not "
                                   "read, and each transcript counts as never captured until the next capture "
                                   "writes it anew";
  const Case cases[] = {
      {"extraction mode: a hole", "memory-extraction-mode", hole, true, past_switch},
      {"extraction mode: past the bound", "memory-extraction-mode", content(padded("off", kSwitchMax + 1)), true,
       past_switch},
      {"extraction mode: at the bound", "memory-extraction-mode", content(padded("off", kSwitchMax)), false},
      {"extraction mode: a word it does not take", "memory-extraction-mode", content("OFF\n"), true,
       "holds \"OFF\", none of local, agent, hybrid and off (in lower case): it counts as not set"},
      {"extraction mode: a folder", "memory-extraction-mode", folder, true,
       "cannot be read (Is a directory): it counts as not set"},
      {"extraction mode: sound", "memory-extraction-mode", content("local\n"), true},
      {"cursors: a hole", "capture-cursors.json", hole, true, past_cursors},
      {"cursors: past the bound", "capture-cursors.json", content(padded(cursors, kCursorsMax + 1)), true,
       past_cursors},
      {"cursors: at the bound", "capture-cursors.json", content(padded(cursors, kCursorsMax)), false},
      {"cursors: not JSON", "capture-cursors.json", content("{\"" + tpath + "\": "), true,
       "is damaged: it holds no JSON object; each transcript counts as never captured"},
      {"cursors: sound", "capture-cursors.json", content(cursors), false},
  };
  const std::string cursor_file = data + "/capture-cursors.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const std::string path = data + "/" + c.file;
    c.make(path);
    // (Not read when the case captures: it may be the hole.)
    const std::optional<std::string> cursors_before =
        c.captured ? std::nullopt : base::read_file(cursor_file);
    transcript_hook::test::FakeDaemon daemon(sock);
    const std::string payload = base::dump_spaced(Json{{"transcript_path", tpath}});
    // Twice: what was said once is not said again.
    for (int run = 0; run < 2; ++run) {
      const base::RunResult r = transcript_hook::test::run_hook(env, payload);
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, "");
    }
    if (c.captured) {
      // Sent once, and the record of it written anew, with only this turn.
      const std::vector<transcript_hook::test::Arrival> arrivals = daemon.arrivals(1, std::chrono::seconds(60));
      ASSERT_EQ(arrivals.size(), 1u);
      EXPECT_EQ(Json::parse(arrivals[0].bytes)["transcript"], text);
      const Json record = Json::parse(base::read_file(cursor_file).value_or("null"));
      ASSERT_TRUE(record.is_object());
      EXPECT_EQ(record.size(), 1u);
      EXPECT_EQ(record[tpath]["size"], text.size());
    } else {
      // Nothing sent: nothing committed either.
      EXPECT_EQ(base::read_file(cursor_file), cursors_before);
      EXPECT_EQ(daemon.connections(), 0);
    }
    expect_said(path, c.said);
    EXPECT_EQ(log_lines().size(), c.said.empty() ? 0u : 1u) << base::join(log_lines(), "\n");
  }
}

// What stands at the name of a file a hook writes, when it is no file of
// the hook's own.
const char* const kVictimText = "the user's notes, which no hook may cut";
struct Planted {
  const char* name;
  Make make;
  bool link;  // else a named pipe nobody reads
};

// Each file the hooks write, and the folder of the prompt hook's marker
// below the data root, as a link to a file of the user's, to a folder of
// the user's, to nothing, and as a named pipe nobody reads: every run ends
// as it would without it, nothing a link leads to is cut, made or written
// in, and a marker, its folder or a lock left in place is said once in
// hooks.log. The prompt hook runs with no daemon, so that it writes its
// marker and its log.
TEST_F(HookFiles, TheHooksWriteThroughNoLinkAndWaitOnNoPipe) {
  env.merge(prompt_hook::test::patient_deadlines());
  const std::string victim = dir.file("notes.md");
  const std::string victims = dir.file("notes");
  const std::string nothing = dir.file("nothing");
  const Planted planted[] = {
      {"a link to a file", [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); }, true},
      {"a link to a folder", [&](const std::string& p) { ASSERT_EQ(::symlink(victims.c_str(), p.c_str()), 0); },
       true},
      {"a link to nothing", [&](const std::string& p) { ASSERT_EQ(::symlink(nothing.c_str(), p.c_str()), 0); }, true},
      {"a named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
  };
  const std::string key = statedir::_sanitize(project);
  const std::string marker = data + "/" + key + "/memory-unavailable";
  const std::string log = data + "/hooks.log";
  const std::string prompt = base::dump_spaced(Json{{"prompt", "How do we run the integration tests here?"}});
  const std::string tpath = dir.file("session.jsonl");
  ASSERT_TRUE(base::atomic_write(tpath, transcript_hook::test::user_line("make the build reproducible")));
  const std::string cursor_file = data + "/capture-cursors.json";
  const std::string lock = cursor_file + ".lock";
  const std::string journal = cursor_file + ".pending";
  const std::string locked_out = "the capture cursors are written without their lock; remove it if no capture hook "
                                 "is running";
  for (const Planted& p : planted) {
    const std::string kind = p.link ? "is a symbolic link, which is not followed" : "is a named pipe, not a regular file";
    struct Case {
      std::string file;
      bool prompt;            // the prompt hook runs (else the capture hook)
      std::string said = "";  // what hooks.log says of the file, once ("": nothing)
    };
    const Case cases[] = {
        {marker, true, kind + ": the marker is not written; remove it"},
        {data + "/" + key, true,
         (p.link ? kind : std::string("is a named pipe, not a folder")) +
             ": the project's marker is not written or removed in it; remove it"},
        {log, true},
        {cursor_file, false,
         (p.link ? kind : std::string("is not a regular file")) +
             ": each transcript counts as never captured until the next capture writes it anew"},
        {lock, false, kind + ": " + locked_out},
        {journal, false,
         (p.link ? kind : std::string("is not a regular file")) +
             ": the cursors it holds count once a capture that holds the lock takes them in"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(p.name) + " at " + c.file);
      fresh();
      ASSERT_TRUE(base::atomic_write(victim, kVictimText));
      fs::remove_all(victims);
      fs::create_directories(victims);
      if (c.file != data + "/" + key) fs::create_directories(data + "/" + key);
      p.make(c.file);
      std::optional<transcript_hook::test::FakeDaemon> daemon;
      if (!c.prompt) daemon.emplace(sock);
      // Twice: what was said once is not said again. The capture hook hands
      // over the turns of two transcripts.
      for (int run = 0; run < 2; ++run) {
        const std::string t = tpath + (run == 0 ? "" : "2");
        if (!c.prompt) {
          ASSERT_TRUE(base::atomic_write(t, transcript_hook::test::user_line("turn " + std::to_string(run))));
        }
        const base::RunResult r =
            c.prompt ? prompt_hook::test::run_hook(env, prompt)
                     : transcript_hook::test::run_hook(env, base::dump_spaced(Json{{"transcript_path", t}}));
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
      }
      EXPECT_EQ(base::read_file(victim), kVictimText);
      EXPECT_TRUE(fs::is_empty(victims));
      EXPECT_FALSE(fs::exists(fs::symlink_status(nothing)));
      if (c.file == log && !p.link) {
        // Left as it is (and not to be read here either).
        EXPECT_EQ(fs::symlink_status(log).type(), fs::file_type::fifo);
        continue;
      }
      if (c.prompt) {
        // Not reached, twice; said on top of it when the marker is left.
        EXPECT_EQ(log_lines().size(), c.said.empty() ? 2u : 3u) << base::join(log_lines(), "\n");
      } else {
        // Both turns handed over and their cursors kept, lock or no lock.
        EXPECT_EQ(daemon->arrivals(2, std::chrono::seconds(60)).size(), 2u);
        const Json record = Json::parse(base::read_file(cursor_file).value_or("null"));
        ASSERT_TRUE(record.is_object());
        EXPECT_EQ(record.size(), 2u);
        EXPECT_EQ(log_lines().size(), c.said.empty() ? 0u : 1u) << base::join(log_lines(), "\n");
      }
      expect_said(c.file, c.said);
      // A marker, its folder or a lock stays as it was found; a file the
      // hook replaces whole (the log, the cursors) is renamed over it: over
      // the link itself, not what it leads to.
      const bool replaced = c.file == cursor_file || c.file == log;
      EXPECT_EQ(fs::symlink_status(c.file).type(),
                replaced ? fs::file_type::regular : (p.link ? fs::file_type::symlink : fs::file_type::fifo));
    }
  }
}

// The capture cursors' lock held by another process (here, the test's own
// hold, let go only once the hook has ended) costs the hook no more than
// its bounded wait: the turn is handed over, its cursor recorded in the
// journal beside the cursor file, and the holder said once.
TEST_F(HookFiles, AHeldCursorLockHoldsTheCaptureHookUpNoLongerThanItsWait) {
  const std::string lock = data + "/capture-cursors.json.lock";
  const base::UniqueFd holder(::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(holder.get(), 0);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  transcript_hook::test::FakeDaemon daemon(sock);
  for (int run = 0; run < 2; ++run) {
    const std::string t = dir.file("session-" + std::to_string(run) + ".jsonl");
    ASSERT_TRUE(base::atomic_write(t, transcript_hook::test::user_line("turn " + std::to_string(run))));
    const auto start = std::chrono::steady_clock::now();
    const base::RunResult r = transcript_hook::test::run_hook(env, base::dump_spaced(Json{{"transcript_path", t}}));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::duration<double>(transcript_hook::CURSOR_LOCK_WAIT_SEC));
    EXPECT_EQ(daemon.arrivals(run + 1, std::chrono::seconds(60)).size(), static_cast<std::size_t>(run + 1));
    Json record = transcript_hook::_load_cursors(data + "/capture-cursors.json");
    transcript_hook::apply_journal(data + "/capture-cursors.json", record);
    EXPECT_TRUE(record.contains(t));
  }
  expect_said(lock, "is held by another process: the capture cursors are written without their lock");
  EXPECT_EQ(log_lines().size(), 1u) << base::join(log_lines(), "\n");
}

// Bytes that are not UTF-8 in hooks.log (another program's, a cut write)
// cost none of the hooks' later lines: what the log held is kept as it
// was, whole lines only, and the new lines follow.
TEST_F(HookFiles, HooksLogTakesLinesWhateverBytesItHolds) {
  env.merge(prompt_hook::test::patient_deadlines());
  const std::string log = data + "/hooks.log";
  const std::string old = "2024-05-01T10:00:00Z prompt_hook: an old line with \xff\xfe bytes\nla\xc3";
  const std::string prompt = base::dump_spaced(Json{{"prompt", "How do we run the integration tests here?"}});
  for (const std::string& held : {old, std::string(statedir::LOG_TAIL_MAX, '\xff') + "\n" + old}) {
    fresh();
    ASSERT_TRUE(base::atomic_write(log, held));
    for (int run = 0; run < 2; ++run) {
      const base::RunResult r = prompt_hook::test::run_hook(env, prompt);
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, 0);
    }
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 4u) << base::join(lines, "\n");
    EXPECT_EQ(lines[0], "2024-05-01T10:00:00Z prompt_hook: an old line with \xff\xfe bytes");
    EXPECT_EQ(lines[1], "la\xc3");
    for (int i = 2; i < 4; ++i) EXPECT_NE(lines[i].find(" prompt_hook: "), std::string::npos) << lines[i];
  }
}

}  // namespace
}  // namespace tamberlow::hook_files
