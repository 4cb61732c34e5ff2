#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_host_wiring/host_wiring.h"
#include "engine/hooks/_host_wiring/test_support.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/prompt_hook/fake_daemon.h"
#include "engine/testing/stderr_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::host_wiring::test {
namespace {

using Str = std::string;
using Fake = prompt_hook::test::FakeDaemon;

Str meta(const Str& cwd) { return line({{"type", "session_meta"}, {"payload", {{"id", "s"}, {"cwd", cwd}}}}); }
Str user(const Str& msg) {
  return line({{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", msg}}}});
}
Str said(const Str& text) {
  return line({{"type", "response_item"},
               {"payload",
                {{"type", "message"}, {"role", "assistant"}, {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}}}});
}
// About 250 characters of talk: enough to be sent.
Str talk(const Str& tag) { return user("please " + tag + " " + Str(100, 'u')) + said(tag + " done " + Str(120, 'a')); }

class IngestTest : public WiringTest {
 protected:
  // A session log `rel` below the sessions folder, modified at `mtime`.
  Str log(const Str& rel, const Str& content, long mtime = 1700000000) {
    const Str path = sessions + "/" + rel;
    EXPECT_TRUE(base::make_dirs(path.substr(0, path.rfind('/'))));
    EXPECT_TRUE(base::atomic_write(path, content));
    set_mtime(path, mtime);
    return path;
  }
  static void set_mtime(const Str& path, long mtime) {
    const struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  }
  static void append(const Str& path, const Str& more) {
    ASSERT_TRUE(base::atomic_write(path, *slurp(path) + more));
  }
  Json cursors() const { return base::parse_json(slurp(_codex_cursors_path()).value_or("null")).value_or(nullptr); }
  // What the stand-in daemon has read once `want` requests arrived: the ingest
  // sends without waiting for a reply, so it returns before they are read.
  static std::vector<Json> sent(const Fake& fake, size_t want) {
    std::vector<Json> out;
    for (const Str& r : fake.wait_requests(want)) out.push_back(base::parse_json(r).value_or(nullptr));
    return out;
  }
  const Str root = tmp.file("project");
  const Str sessions = tmp.file("home/.codex/sessions");
};

TEST_F(IngestTest, TextLinesGoalAndRequest) {
  const Str first = "  " + Str(290, 'g') + " \u00e9\U0001F600 and more text past the goal  ";
  const Str content =
      meta(root) + user(first) +
      line({{"type", "response_item"},
            {"payload",
             {{"type", "message"},
              {"role", "assistant"},
              {"content", Json::array({{{"type", "output_text"}, {"text", " Looking"}}, {{"type", "x"}}, "loose",
                                       {{"text", "done "}}})}}}}) +
      line({{"type", "response_item"},
            {"payload", {{"type", "function_call"}, {"name", "shell"}, {"arguments", Str(1000, 'x')}}}}) +
      line({{"type", "response_item"}, {"payload", {{"type", "function_call"}, {"arguments", "{}"}}}}) +
      line({{"type", "response_item"}, {"payload", {{"type", "local_shell_call"}, {"name", nullptr}}}}) +
      user("second") + user("   ") + user("third") +
      // Lines that carry nothing: other roles, other kinds, other shapes.
      line({{"type", "response_item"},
            {"payload", {{"type", "message"}, {"role", "user"}, {"content", Json::array({{{"text", "no"}}})}}}}) +
      line({{"type", "response_item"}, {"payload", {{"type", "reasoning"}, {"summary", "no"}}}}) +
      line({{"type", "event_msg"}, {"payload", "a string"}}) + line({{"type", "event_msg"}}) + "[1, 2]\n" +
      "not json\n" + line({{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", 7}}}});
  const Str path = log("2026/12/13/rollout-2026-12-13T10-00-00-abc.jsonl", content);

  Fake fake(sock(), "{\"ok\": true}\n");
  EXPECT_EQ(codex_delta_ingest(root), 1);
  const std::vector<Json> reqs = sent(fake, 1);
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<Str> keys;
  for (auto it = reqs[0].begin(); it != reqs[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<Str>{"op", "ws", "root", "transcript", "goal"}));
  EXPECT_EQ(reqs[0]["op"], "extract");
  EXPECT_EQ(reqs[0]["ws"], "codex");
  EXPECT_EQ(reqs[0]["root"], root);
  EXPECT_EQ(reqs[0]["transcript"], "user: " + base::strip(first) + "\n" + "assistant: Looking  done\n" +
                                        "tool shell: " + Str(400, 'x') + "\n" + "tool function_call: {}\n" +
                                        "tool local_shell_call: \n" + "user: second\n" + "user: third\nuser: 7");
  EXPECT_EQ(reqs[0]["goal"], base::cp_head(base::strip(first), 300));
  EXPECT_EQ(cursors(), Json({{path, static_cast<long long>(content.size())}}));
  EXPECT_EQ(*slurp(_codex_cursors_path()), base::dump_spaced(cursors()));

  // Nothing new: nothing sent.
  EXPECT_EQ(codex_delta_ingest(root), 0);
  EXPECT_EQ(fake.wait_requests(1).size(), 1u);
}

TEST_F(IngestTest, CursorOutcomes) {
  // Short text, another project, a log without a header, at two depths.
  const Str short_log = log("2026/12/13/rollout-a.jsonl", meta(root) + user(Str(70, 's')) + said(Str(70, 's')), 1700000001);
  const Str other = log("2026/12/13/rollout-b.jsonl", meta(tmp.file("elsewhere")) + talk("other"), 1700000002);
  const Str bare = log("2026/12/rollout-c.jsonl", talk("bare"), 1700000003);

  // No daemon: the loop stops at the first text to send; the rest is saved.
  EXPECT_EQ(codex_delta_ingest(root), 0);
  const long long short_size = *base::file_size(short_log), other_size = *base::file_size(other);
  EXPECT_EQ(cursors(), Json({{short_log, short_size}, {other, other_size}}));

  Fake fake(sock(), "{\"ok\": true}\n");
  EXPECT_EQ(codex_delta_ingest(root), 1);
  ASSERT_EQ(sent(fake, 1).size(), 1u);
  EXPECT_NE(sent(fake, 1)[0]["transcript"].get<Str>().find("please bare"), Str::npos);

  // Growth: the short stretch is never sent, the other project is skipped again.
  append(short_log, said("more"));
  append(other, talk("again"));
  EXPECT_EQ(codex_delta_ingest(root), 0);
  EXPECT_EQ(sent(fake, 1).size(), 1u);
  EXPECT_EQ(cursors()[short_log], *base::file_size(short_log));
  EXPECT_EQ(cursors()[other], *base::file_size(other));

  // Capture off: nothing read, sent or written.
  append(bare, talk("later"));
  set_flag("codex", "capture", "off");
  ASSERT_TRUE(base::remove_file(_codex_cursors_path()));
  EXPECT_EQ(codex_delta_ingest(root), 0);
  EXPECT_FALSE(base::file_exists(_codex_cursors_path()));
  EXPECT_EQ(sent(fake, 1).size(), 1u);
}

TEST_F(IngestTest, TheProjectIsMatchedOnRealPaths) {
  const Str link = tmp.file("link-to-project");
  ASSERT_EQ(::symlink(root.c_str(), link.c_str()), 0);
  log("2026/12/13/rollout-a.jsonl", meta(link + "/") + talk("linked"));
  Fake fake(sock(), "{\"ok\": true}\n");
  EXPECT_EQ(codex_delta_ingest(root), 1);
  // An empty cwd is the caller's working directory.
  log("2026/12/13/rollout-b.jsonl", meta("") + talk("here"), 1700000100);
  {
    InDir in(root);
    EXPECT_EQ(codex_delta_ingest(link), 1);
  }
  EXPECT_EQ(sent(fake, 2).size(), 2u);
}

TEST_F(IngestTest, AHalfWrittenLineIsSentOnceWhole) {
  const Str long_msg = "finish " + Str(300, 'w');
  const Str whole = user(long_msg);
  const Str path = log("2026/12/13/rollout-a.jsonl", meta(root) + talk("first") + whole.substr(0, 50));
  Fake fake(sock(), "{\"ok\": true}\n");
  EXPECT_EQ(codex_delta_ingest(root), 1);
  ASSERT_EQ(sent(fake, 1).size(), 1u);
  EXPECT_EQ(sent(fake, 1)[0]["transcript"].get<Str>().find("finish"), Str::npos);
  EXPECT_EQ(cursors()[path], *base::file_size(path) - 50);

  append(path, whole.substr(50));
  EXPECT_EQ(codex_delta_ingest(root), 1);
  ASSERT_EQ(sent(fake, 2).size(), 2u);
  EXPECT_EQ(sent(fake, 2)[1]["transcript"], "user: " + long_msg);
  EXPECT_EQ(sent(fake, 2)[1]["goal"], base::cp_head(long_msg, 300));
  EXPECT_EQ(codex_delta_ingest(root), 0);
}

TEST_F(IngestTest, TheFortyMostRecentOldestFirst) {
  std::vector<Str> paths;
  for (int i = 0; i < 41; ++i) {
    const Str rel = i % 2 ? "2026/11/rollout-" + std::to_string(i) + ".jsonl"
                          : "2026/12/0" + std::to_string(i % 3) + "/rollout-" + std::to_string(i) + ".jsonl";
    // Modification times run against the names, so only they can give the order.
    paths.push_back(log(rel, meta(root) + talk("file" + std::to_string(i)), 1700000000 + 100 - i));
  }
  // Not session logs: a dot folder, a folder with a log's name, other names.
  log(".hidden/12/13/rollout-x.jsonl", talk("hidden"), 1800000000);
  log("2026/12/.x/rollout-y.jsonl", talk("hidden"), 1800000000);
  ASSERT_TRUE(base::make_dirs(sessions + "/2026/12/13/rollout-dir.jsonl"));
  log("2026/12/13/other-z.jsonl", talk("hidden"), 1800000000);
  log("2026/12/13/12/rollout-deep.jsonl", talk("hidden"), 1800000000);

  Fake fake(sock(), "{\"ok\": true}\n");
  EXPECT_EQ(codex_delta_ingest(root), 40);
  const std::vector<Json> reqs = sent(fake, 40);
  ASSERT_EQ(reqs.size(), 40u);
  for (int k = 0; k < 40; ++k) {
    EXPECT_NE(reqs[k]["transcript"].get<Str>().find("please file" + std::to_string(39 - k) + " "), Str::npos) << k;
  }
  EXPECT_FALSE(cursors().contains(paths[40]));
}

TEST_F(IngestTest, CursorFilesOfAnotherShapeCountAsNone) {
  const Str path = log("2026/12/13/rollout-a.jsonl", meta(root) + talk("one"));
  Fake fake(sock(), "{\"ok\": true}\n");
  for (const Str& bad : {Str("[1]"), Str("{\"" + path + "\": \"12\"}"), Str("{\"" + path + "\": -5}"), Str("{no")}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(base::atomic_write(_codex_cursors_path(), bad));
    EXPECT_EQ(codex_delta_ingest(root), 1);
    EXPECT_EQ(cursors()[path], *base::file_size(path));
  }
  // Entries of other files stay.
  ASSERT_TRUE(base::atomic_write(_codex_cursors_path(), "{\"/gone/rollout-z.jsonl\": 5}"));
  EXPECT_EQ(codex_delta_ingest(root), 1);
  EXPECT_EQ(cursors()["/gone/rollout-z.jsonl"], 5);
}

// A delta longer than the daemon reads in one request (a log left unread
// for long) is sent as its newest whole lines that fit; one whose newest
// line alone is too long is passed over. Either way its cursor moves past
// it, the log says so, and the sessions after it are sent.
TEST_F(IngestTest, ADeltaOverTheRequestCapIsCutOrPassedOver) {
  Str many = meta(root);
  for (int i = 0; i < 2000; ++i) many += user("step " + std::to_string(i) + " " + Str(2500, 'm'));
  const Str cut = log("2026/12/13/rollout-a.jsonl", many, 1700000001);
  const Str huge = log("2026/12/13/rollout-b.jsonl", meta(root) + user(Str(4100000, 'h')), 1700000002);
  const Str next = log("2026/12/13/rollout-c.jsonl", meta(root) + talk("next"), 1700000003);
  Fake fake(sock(), "{\"ok\": true}\n");
  tamberlow::testing::StderrCapture err;
  // The send of 4 MB gives up when the stand-in is slow to read it (a
  // loaded machine); the ingest then stops and sends it again next run.
  int count = 0;
  for (int run = 0; run < 20 && !(cursors().is_object() && cursors().size() == 3); ++run) {
    count += codex_delta_ingest(root);
  }
  EXPECT_EQ(count, 2);
  // The two whole requests, once the stand-in has read them; what a run
  // that gave up left unfinished is no request.
  std::vector<Json> reqs;
  tamberlow::testing::wait_until([&] {
    reqs.clear();
    for (const Str& r : fake.requests()) {
      if (std::optional<Json> req = base::parse_json(r); req && req->is_object()) reqs.push_back(std::move(*req));
    }
    return reqs.size() >= 2;
  }, 60.0);
  ASSERT_GE(reqs.size(), 2u);
  reqs.erase(reqs.begin(), reqs.end() - 2);
  const std::size_t line_size = socket_shim::request_line(reqs[0]).size();
  EXPECT_LE(line_size, socket_shim::REQUEST_CAP);
  EXPECT_GT(line_size, socket_shim::REQUEST_CAP - 3000);  // as many lines as fit
  const Str text = reqs[0]["transcript"];
  EXPECT_TRUE(base::starts_with(text, "user: step ")) << text.substr(0, 40);
  EXPECT_TRUE(base::ends_with(text, "user: step 1999 " + Str(2500, 'm')));
  EXPECT_EQ(reqs[0]["goal"], "step 0 " + Str(293, 'm'));
  EXPECT_NE(reqs[1]["transcript"].get<Str>().find("please next"), Str::npos);
  EXPECT_EQ(cursors(), Json({{cut, *base::file_size(cut)}, {huge, *base::file_size(huge)}, {next, *base::file_size(next)}}));
  const Str said = err.text();
  EXPECT_NE(said.find("cut to its newest lines: " + cut), Str::npos) << said;
  EXPECT_NE(said.find("passed over: " + huge), Str::npos) << said;
}

}  // namespace
}  // namespace tamberlow::host_wiring::test
