// Every file the hook programs read, damaged in each way that matters: a
// sparse hole of 2 GiB (a truncate's damage, cheap to make), one byte past
// the most the file may hold and exactly that much, content the hook does
// not take, and sound content. The built programs run as the host runs
// them, against stand-in daemons on real sockets: each run ends as a sound
// run does (the memory printed, the capture sent), the damaged file counts
// as not there, and hooks.log names it once however often it is met,
// while standard error stays empty.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_statedir/host_transcripts.h"
#include "engine/hooks/_statedir/statedir.h"
#include "engine/hooks/_statedir/switch_file.h"
#include "engine/hooks/prompt_hook/fake_daemon.h"
#include "engine/hooks/prompt_hook/prompt_hook.h"
#include "engine/hooks/prompt_hook/test_env.h"
#include "engine/hooks/transcript_hook/fake_daemon.h"
#include "engine/hooks/transcript_hook/test_env.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tamberlow::hook_files
