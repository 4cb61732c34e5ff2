/*
 * Exercises the session-history functions, mostly on real files in temporary folders, with the
 * damage and half-written lines such logs can hold. The ledger tests append records and read them
 * back, also from several threads and around a large hole. The transcript tests build Claude Code
 * and Codex CLI logs line by line, walk them from various offsets and compare messages and byte
 * positions. Model names, times and the stored throughput figures have tests of their own. The
 * positions are computed from the fixture texts, but the line numbers behind them are fixed, so a
 * line added to a fixture shifts them.
 */
#include "engine/inhouse/_history_sweep/history_sweep.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/testing/stderr_capture.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tamberlow::history_sweep {
namespace {

using tamberlow::testing::EnvGuard;
using tamberlow::testing::TempDir;

TEST(ModelFromText, LastNamedModelOfTheTurn) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Each match overwrites the one before, so the last model named wins. The pattern wants a quote
  // right before `model` and a letter or digit right after the value's opening quote;
  // "default_model", null and "<synthetic>" therefore give no match, and an earlier match stands.
  std::vector<Case> cases = {
      {"", ""},
      {"[task] goal\n{\"type\":\"user\",\"message\":{\"content\":\"hi\"}}", ""},
      {R"({"type":"assistant","message":{"model":"claude-opus-4-1","content":[]}})" "\n"
       R"({"type":"assistant","message":{"model": "claude-sonnet-4-5-20250929"}})",
       "claude-sonnet-4-5-20250929"},
      // Host placeholder turns carry no real model.
      {R"({"message":{"model":"gpt-5-codex"}})" "\n" R"({"message":{"model":"<synthetic>"}})", "gpt-5-codex"},
      // Codex turn context; a line cut mid-way still counts.
      {R"({"type":"turn_context","payload":{"cwd":"/x","model":"gpt-5.1-codex-max"})", "gpt-5.1-codex-max"},
      // A value that is not a text, or a key only ending in "model".
      {R"({"model":null,"default_model":"x"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_model_from_text(c.text), c.want) << c.text;
}

// --- Sessions ledger -----------------------------------------------------------

Json rec(const std::string& sid, int covered) { return {{"session", sid}, {"covered_bytes", covered}}; }

TEST(SessionsLedger, LatestRecordWinsInFirstAppearanceOrderAndEveryReadIsFresh) {
  TempDir dir;
  // The folder is not created here: the first reads must cope without it, and the first append has
  // to make it.
  const std::string d = dir.file("mem");
  EXPECT_EQ(_sessions_ledger_path(d), d + "/sessions.jsonl");
  EXPECT_EQ(_read_sessions_ledger(d), Json::object());  // no folder, no file
  EXPECT_EQ(_latest_session_record(d, "a"), Json::object());

  _ledger_append(d, rec("b", 1));
  _ledger_append(d, rec("a", 2));
  _ledger_append(d, rec("b", 3));
  Json got = _read_sessions_ledger(d);
  ASSERT_EQ(got.size(), 2u);
  // Session b comes first because it was seen first, although its record of 3 was appended after
  // a's.
  EXPECT_EQ(got.begin().key(), "b");
  EXPECT_EQ(got["b"]["covered_bytes"], 3);
  EXPECT_EQ(got["a"]["covered_bytes"], 2);
  EXPECT_EQ(_latest_session_record(d, "b"), rec("b", 3));

  // The caller may change what it got; the next read does not see it.
  got["b"]["covered_bytes"] = 999;
  // Both a changed and an added entry are tried, so a result shared between reads would show up
  // either way.
  got["zzz"] = rec("zzz", 1);
  Json again = _read_sessions_ledger(d);
  EXPECT_EQ(again["b"]["covered_bytes"], 3);
  EXPECT_FALSE(again.contains("zzz"));

  // Appends after a read are read on the next one.
  _ledger_append(d, rec("a", 5));
  // The ledger was already read above, so a result kept from then would still say 2.
  EXPECT_EQ(_read_sessions_ledger(d)["a"]["covered_bytes"], 5);
  EXPECT_EQ(_latest_session_record(d, "a")["covered_bytes"], 5);
}

TEST(SessionsLedger, EmptyTornAndForeignLinesReadAsNothing) {
  TempDir dir;
  const std::string d = dir.path();
  const std::string p = _sessions_ledger_path(d);
  // The file exists here but has no bytes, unlike the missing file of the test before.
  ASSERT_TRUE(base::atomic_write(p, ""));
  EXPECT_EQ(_read_sessions_ledger(d), Json::object());

  // Only the first line gives a record. After it come an array, a bare text, an object without
  // `session`, one whose `session` is a number, a blank line, and a record cut off inside a key
  // with no line feed. The cut one names session a, yet must not disturb a's whole record.
  ASSERT_TRUE(base::atomic_write(p, "{\"session\": \"a\", \"covered_bytes\": 1}\n"
                                    "[1, 2]\n"
                                    "\"text\"\n"
                                    "{\"covered_bytes\": 7}\n"
                                    "{\"session\": 5}\n"
                                    "\n"
                                    "{\"session\": \"a\", \"cove"));
  EXPECT_EQ(_read_sessions_ledger(d), Json({{"a", rec("a", 1)}}));
  // The next append starts a new line; the torn one stays unreadable.
  _ledger_append(d, rec("c", 2));
  EXPECT_EQ(_read_sessions_ledger(d), Json({{"a", rec("a", 1)}, {"c", rec("c", 2)}}));
  // Seven lines were written above and the append adds one. Had it carried on the torn line, c
  // would be lost and the count would be 8.
  EXPECT_EQ(base::split_lf(*base::read_file(p)).size(), 9u);  // 8 lines + the empty text after the last "\n"

  // A whole record on a last line without its line feed counts.
  ASSERT_TRUE(base::atomic_write(p, "{\"session\": \"x\", \"covered_bytes\": 4}"));
  // Only the line feed is absent here, not a part of the object, which sets this line apart from
  // the torn one above.
  EXPECT_EQ(_latest_session_record(d, "x"), rec("x", 4));
}

TEST(SessionsLedger, AFileEmptiedOrReplacedIsReadAfresh) {
  TempDir dir;
  const std::string d = dir.path();
  const std::string p = _sessions_ledger_path(d);
  for (int i = 0; i < 5; ++i) _ledger_append(d, rec("s" + std::to_string(i), i));
  ASSERT_EQ(_read_sessions_ledger(d).size(), 5u);

  // Emptied in place (as the sessions reset does), then grown past the old
  // size again before anyone read it.
  { std::ofstream truncate(p, std::ios::trunc); }
  // Eight records make the file longer than the five did, so its size alone does not tell that the
  // old content is gone. A reader going on from a remembered offset would keep s0 and miss the
  // first new records.
  for (int i = 0; i < 8; ++i) _ledger_append(d, rec(fmt::format("n{}", i), 100 + i));
  Json got = _read_sessions_ledger(d);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_FALSE(got.contains("s0"));

  // Replaced by rename.
  ASSERT_TRUE(base::atomic_write(p, base::dump_spaced(rec("only", 1)) + "\n"));
  // The rename puts another file under the same path, so nothing remembered of the old one may be
  // used.
  EXPECT_EQ(_read_sessions_ledger(d), Json({{"only", rec("only", 1)}}));

  // Something that cannot be read is an error, not an empty ledger.
  TempDir other;
  // Makes a folder at the ledger's own path: something exists there, so this is not the missing
  // file that reads as empty.
  ASSERT_TRUE(base::make_dirs(_sessions_ledger_path(other.path())));
  EXPECT_THROW(_read_sessions_ledger(other.path()), std::system_error);
  EXPECT_THROW(_ledger_append(other.path(), rec("a", 1)), std::system_error);
}

TEST(SessionsLedger, ThreadsAppendingAtOnceLeaveEveryLineWhole) {
  TempDir dir;
  const std::string d = dir.path();
  constexpr int kThreads = 8;
  constexpr int kEach = 150;
  // The padding makes each record over 300 bytes long, so lines written into one another would
  // spoil the JSON or the line count.
  const std::string pad(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        _ledger_append(d, {{"session", fmt::format("t{}", t)}, {"covered_bytes", i}, {"pad", pad}});
        // Mixes reads in while other threads append: six per thread, at i = 0, 25, 50, 75, 100 and
        // 125. Their results are not compared, since what they see depends on timing.
        if (i % 25 == 0) (void)_read_sessions_ledger(d);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<Json> lines = tamberlow::testing::read_json_lines(_sessions_ledger_path(d));
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  std::size_t raw_lines = 0;
  for (const std::string& l : base::split_lf(*base::read_file(_sessions_ledger_path(d)))) raw_lines += !l.empty();
  // Counts the non-empty lines without parsing them, so that a line left out by the parsing helper
  // would show as a difference. Both counts should be 8 * 150 = 1200.
  EXPECT_EQ(raw_lines, lines.size());
  Json got = _read_sessions_ledger(d);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads));
  // A thread appends its own records one after the other, so whatever the mix between threads, the
  // last record of each session holds 149.
  for (const auto& [sid, r] : got.items()) EXPECT_EQ(r["covered_bytes"], kEach - 1) << sid;
}

// A hole a crash left (zeros, no line feed) is longer than any record: the
// records before it and those appended after it are read, the hole is
// passed over unread by every read, also one that reads on, and it is said
// once.
TEST(SessionsLedger, AHoleLongerThanAnyRecordIsPassedOverAndSaidOnce) {
  TempDir dir;
  const std::string d = dir.path();
  const std::string p = _sessions_ledger_path(d);
  _ledger_append(d, rec("a", 1));
  // The ledger ends with a line feed here, so its size is also the byte at which the hole's line
  // begins, which the message must name.
  const auto size = static_cast<off_t>(base::file_size(p).value_or(0));
  // Set up before the first read that meets the hole, because the message comes only once.
  tamberlow::testing::StderrCapture cap;
  // Growing a file with truncate fills the new part with zeros that read as data. This adds 1 GiB,
  // far above the 16 MiB the message speaks of.
  ASSERT_EQ(::truncate(p.c_str(), size + (off_t{1} << 30)), 0);
  EXPECT_EQ(_read_sessions_ledger(d), Json({{"a", rec("a", 1)}}));
  // The hole has no line feed, so the append must start a new line first; otherwise c would belong
  // to the overlong line and be passed over with it.
  _ledger_append(d, rec("c", 2));
  _ledger_append(d, rec("a", 3));
  EXPECT_EQ(_read_sessions_ledger(d), Json({{"a", rec("a", 3)}, {"c", rec("c", 2)}}));
  EXPECT_EQ(_latest_session_record(d, "c"), rec("c", 2));
  // Three reads have met the hole by now, and the whole captured text must still be a single
  // message.
  EXPECT_EQ(cap.text(), fmt::format("tamberlow-memory: {} is damaged: the line from byte {} on is over 16 MiB, longer "
                                    "than any record, and is passed over unread, as is any other such line after it; "
                                    "the lines around it still count\n",
                                    p, size));
}

// --- Transcripts -----------------------------------------------------------------

std::string line(const Json& v) { return base::dump_compact(v) + "\n"; }

std::string claude_fixture() {
  return line({{"type", "summary"}, {"summary", "old"}}) +
         line({{"type", "user"}, {"timestamp", "2025-06-01T10:00:00.000Z"},
               {"message", {{"role", "user"}, {"content", "  make the reader stream  "}}}}) +
         line({{"type", "assistant"}, {"timestamp", "2025-06-01T10:00:05.000Z"},
               {"message", {{"role", "assistant"}, {"model", "claude-test"},
                            {"content", Json::array({{{"type", "thinking"}, {"thinking", "hmm"}},
                                                     {{"type", "text"}, {"text", "Reading it."}},
                                                     {{"type", "tool_use"}, {"id", "t1"}, {"name", "Read"},
                                                      {"input", {{"file_path", "src/ä.py"}}}}})}}}}) +
         line({{"type", "user"}, {"timestamp", "2025-06-01T10:00:06.000Z"},
               {"message", {{"role", "user"},
                            {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"},
                                                      {"content", std::string(5000, 'o')}}})}}}}) +
         line({{"type", "user"}, {"isMeta", true}, {"message", {{"role", "user"}, {"content", "caveat"}}}}) +
         "{\"type\": \"user\", torn\n" +
         line({{"type", "assistant"},
               {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", "Done."}}})}}}});
}

std::vector<SessionMessage> walk(const std::string& path, std::int64_t offset) {
  std::vector<SessionMessage> out;
  // SessionMessages can be neither copied nor moved; this works because the returned object is
  // built directly in `it`.
  SessionMessages it = _iter_session_messages(path, offset);
  while (std::optional<SessionMessage> m = it.next()) out.push_back(std::move(*m));
  return out;
}

TEST(SessionMessagesTest, ClaudeTranscriptGivesTextAndToolCallsAndResumesAtAnyOffset) {
  TempDir dir;
  const std::string text = claude_fixture();
  const std::string p = dir.write("s.jsonl", text);
  std::vector<SessionMessage> all = walk(p, 0);
  ASSERT_EQ(all.size(), 4u);
  const std::vector<std::string> lines = base::split_lf(text);
  auto end_of_line = [&](std::size_t n) {  // offset just past line n (0-based)
    std::int64_t off = 0;
    for (std::size_t i = 0; i <= n; ++i) off += static_cast<std::int64_t>(lines[i].size()) + 1;
    return off;
  };
  EXPECT_EQ(all[0].role, "user");
  // The spaces around the words in the fixture are gone.
  EXPECT_EQ(all[0].text, "make the reader stream");
  EXPECT_EQ(all[0].ts, "2025-06-01T10:00:00.000Z");
  EXPECT_EQ(all[0].pos, end_of_line(1));
  EXPECT_EQ(all[1].role, "assistant");
  EXPECT_EQ(all[1].text, "Reading it.");
  EXPECT_EQ(all[2].role, "tool");
  EXPECT_EQ(all[2].text, "Read: {\"file_path\": \"src/ä.py\"}");
  EXPECT_EQ(all[2].pos, end_of_line(2));
  EXPECT_EQ(all[3].text, "Done.");
  EXPECT_EQ(all[3].ts, "");
  EXPECT_EQ(all[3].pos, static_cast<std::int64_t>(text.size()));

  // Resuming at a message's pos yields only later messages; an offset inside
  // a line starts at the next one.
  std::vector<SessionMessage> rest = walk(p, all[0].pos);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].text, "Reading it.");
  std::vector<SessionMessage> mid = walk(p, all[0].pos + 5);
  ASSERT_EQ(mid.size(), 1u);
  EXPECT_EQ(mid[0].text, "Done.");
  // An offset past the end, as after a file has shrunk, ends the walk at once and does not throw.
  EXPECT_TRUE(walk(p, static_cast<std::int64_t>(text.size()) + 10).empty());

  // A long tool input keeps 400 characters.
  const std::string long_input = line(
      {{"type", "assistant"},
       {"message", {{"role", "assistant"},
                    {"content", Json::array({{{"type", "tool_use"}, {"name", "Bash"},
                                              {"input", [] {
                                                std::string s;
                                                for (int i = 0; i < 1000; ++i) s += "é";
                                                return s;
                                              }()}}})}}}});
  std::vector<SessionMessage> tool = walk(dir.write("long.jsonl", long_input), 0);
  ASSERT_EQ(tool.size(), 1u);
  // Counted in code points: an "é" takes two bytes in UTF-8, so a limit of 400 bytes would keep
  // only about 200 of them.
  EXPECT_EQ(base::cp_len(tool[0].text), 406u);  // "Bash: " + 400
}

TEST(SessionMessagesTest, AnUnterminatedLastLineIsReadOnlyWhenWhole) {
  TempDir dir;
  const std::string whole = line({{"type", "user"}, {"message", {{"role", "user"}, {"content", "first"}}}});
  // Built without line(), which would add the line feed.
  const std::string last = base::dump_compact({{"type", "user"}, {"message", {{"role", "user"}, {"content", "last"}}}});
  std::vector<SessionMessage> got = walk(dir.write("a.jsonl", whole + last), 0);
  ASSERT_EQ(got.size(), 2u);
  // With no line feed to count, the position is exactly the size of the file.
  EXPECT_EQ(got[1].pos, static_cast<std::int64_t>(whole.size() + last.size()));
  // Twenty bytes hold no complete object, so only the first line gives a message.
  EXPECT_EQ(walk(dir.write("b.jsonl", whole + last.substr(0, 20)), 0).size(), 1u);

  // The walk above read the last line of this file, but complete_lines_end stops before it: it
  // looks for line feeds only, not for whole JSON.
  EXPECT_EQ(complete_lines_end(dir.file("a.jsonl")), static_cast<std::int64_t>(whole.size()));
  EXPECT_EQ(complete_lines_end(dir.write("c.jsonl", whole)), static_cast<std::int64_t>(whole.size()));
  EXPECT_EQ(complete_lines_end(dir.write("d.jsonl", "")), 0);
  EXPECT_EQ(complete_lines_end(dir.write("e.jsonl", "no line feed at all")), 0);
  // The last line feed lies more than one read block before the end.
  const std::string big = "x\n" + std::string((1 << 20) + 100, 'y');
  // The one line feed is byte 1, so the offset just past it is 2, found only by going back beyond
  // 1 MiB of "y".
  EXPECT_EQ(complete_lines_end(dir.write("f.jsonl", big)), 2);

  EXPECT_THROW(walk(dir.file("missing.jsonl"), 0), std::system_error);
  EXPECT_TRUE(walk(dir.path(), 0).empty());  // a folder is no transcript
  // Opening a pipe for reading waits for a writer, and there is none, so a mistake here would show
  // as a hanging test and not as a failed check.
  ASSERT_EQ(::mkfifo(dir.file("pipe.jsonl").c_str(), 0600), 0);
  EXPECT_TRUE(walk(dir.file("pipe.jsonl"), 0).empty());  // never blocks on a pipe
}

// Eight lines, of which four give messages: the `user_message` event, the function call, the local
// shell call and the assistant message. The user's words are taken from the event; the
// `response_item` with role user holds injected context and is left out. Only the `turn_context`
// line names a model.
std::string codex_fixture() {
  return line({{"timestamp", "2025-09-30T12:00:00.000Z"}, {"type", "session_meta"},
               {"payload", {{"id", "x"}, {"cwd", "/p"}}}}) +
         line({{"timestamp", "2025-09-30T12:00:01.000Z"}, {"type", "response_item"},
               {"payload", {{"type", "message"}, {"role", "user"},
                            {"content", Json::array({{{"type", "input_text"}, {"text", "<env>ctx</env>"}}})}}}}) +
         line({{"timestamp", "2025-09-30T12:00:01.500Z"}, {"type", "event_msg"},
               {"payload", {{"type", "user_message"}, {"message", " fix the build "}}}}) +
         line({{"timestamp", "2025-09-30T12:00:02.000Z"}, {"type", "turn_context"},
               {"payload", {{"model", "gpt-5-codex"}}}}) +
         line({{"timestamp", "2025-09-30T12:00:03.000Z"}, {"type", "response_item"},
               {"payload", {{"type", "function_call"}, {"name", "shell"},
                            {"arguments", "{\"command\":[\"make\"]}"}}}}) +
         line({{"timestamp", "2025-09-30T12:00:04.000Z"}, {"type", "response_item"},
               {"payload", {{"type", "function_call_output"}, {"output", "ok"}}}}) +
         line({{"timestamp", "2025-09-30T12:00:05.000Z"}, {"type", "response_item"},
               {"payload", {{"type", "local_shell_call"}}}}) +
         line({{"timestamp", "2025-09-30T12:00:06.000Z"}, {"type", "response_item"},
               {"payload", {{"type", "message"}, {"role", "assistant"},
                            {"content", Json::array({{{"type", "output_text"}, {"text", "Built"}},
                                                     {{"type", "output_text"}, {"text", "fine."}}})}}}});
}

// A line past the cap (here a hole of zero bytes, as a damaged file may
// hold) is skipped as it is read, whether it ends with a line break or the
// file ends inside it; the messages around it are read as usual.
TEST(SessionMessagesTest, AnOverlongLineIsSkippedInBoundedMemory) {
  TempDir dir;
  const std::string first = line({{"type", "user"}, {"message", {{"role", "user"}, {"content", "before"}}}});
  const std::string after = line({{"type", "user"}, {"message", {{"role", "user"}, {"content", "after"}}}});
  // 3 MiB above the cap, so 67 MiB in all; resize_file fills the hole with zeros.
  const auto hole = static_cast<std::int64_t>(SESSION_LINE_MAX_BYTES + (3 << 20));
  const std::string p = dir.write("s.jsonl", first);
  std::filesystem::resize_file(p, first.size() + hole);
  // The line feed written first ends the overlong line, so that "after" stands on a line of its
  // own.
  std::ofstream(p, std::ios::app | std::ios::binary) << "\n" << after;
  std::vector<std::string> texts;
  for (const SessionMessage& m : walk(p, 0)) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"before", "after"}));
  // Started inside the long line, and with the file ending inside it.
  texts.clear();
  // Offset 5 falls in the first line, so "before" is passed over, and the overlong line that
  // follows is skipped as well.
  for (const SessionMessage& m : walk(p, 5)) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"after"}));
  // Cuts off the line feed and the "after" line, so the file now ends within the hole and only
  // "before" is left.
  std::filesystem::resize_file(p, first.size() + hole);
  EXPECT_EQ(walk(p, 0).size(), 1u);
}

TEST(SessionMessagesTest, CodexLogGivesUserWordsAssistantTextAndToolCalls) {
  TempDir dir;
  const std::string p = dir.write("rollout-1.jsonl", codex_fixture());
  std::vector<SessionMessage> got = walk(p, 0);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].role, "user");
  EXPECT_EQ(got[0].text, "fix the build");
  EXPECT_EQ(got[0].ts, "2025-09-30T12:00:01.500Z");
  EXPECT_EQ(got[1].role, "tool");
  // Codex gives the arguments as a text that already holds JSON, and it is kept as it stands.
  EXPECT_EQ(got[1].text, "shell: {\"command\":[\"make\"]}");
  // This call has neither name nor input in the fixture, so its type serves as the name and
  // nothing follows the colon.
  EXPECT_EQ(got[2].text, "local_shell_call: ");
  EXPECT_EQ(got[3].role, "assistant");
  // The two text parts of the message are joined with a space.
  EXPECT_EQ(got[3].text, "Built fine.");
  // Resuming past the function call leaves the local shell call and the assistant text.
  EXPECT_EQ(walk(p, got[1].pos).size(), 2u);

  EXPECT_TRUE(_is_codex_transcript(p));
  EXPECT_EQ(_model_from_file(p), "gpt-5-codex");
  const std::string claude = dir.write("c.jsonl", claude_fixture());
  EXPECT_FALSE(_is_codex_transcript(claude));
  EXPECT_EQ(_model_from_file(claude), "claude-test");
  EXPECT_FALSE(_is_codex_transcript(dir.file("missing.jsonl")));
  EXPECT_EQ(_model_from_file(dir.file("missing.jsonl")), "");

  // Anything below the Codex sessions folder counts, whatever its first line.
  EnvGuard env;
  // "~" is looked up through HOME, so the sessions folder can be placed in the temporary one.
  env.set("HOME", dir.path());
  // The first line of this content is a `summary`, so only the path can make it a Codex log.
  const std::string below = dir.write(".codex/sessions/2025/09/30/rollout-2.jsonl", claude_fixture());
  EXPECT_TRUE(_is_codex_transcript(below));
  // The text of this path differs from the real one, so the ".." must be resolved before
  // comparing.
  EXPECT_TRUE(_is_codex_transcript(dir.path() + "/.codex/sessions/2025/../2025/09/30/rollout-2.jsonl"));
  // "sessions-old" begins with the same letters as the sessions folder, so the comparison must
  // take in the slash after the folder's name.
  EXPECT_FALSE(_is_codex_transcript(dir.write(".codex/sessions-old/r.jsonl", claude_fixture())));
}

TEST(ModelFromFile, FindsTheLastModelAcrossReadBlocks) {
  TempDir dir;
  // The key of the last model straddles the edge of the last read block.
  const std::string tail_after = std::string((1 << 20) - 3, ' ') + "\n";
  // The tail is 2^20 - 2 bytes long, so the last 1 MiB starts at the closing quote of
  // "edge-model". Neither that block nor the one before it holds the whole member; searching each
  // block by itself would give "first-model".
  const std::string file = "{\"model\":\"first-model\"}\n{\"model\":\"edge-model\"}" + tail_after;
  ASSERT_GT(file.size(), static_cast<std::size_t>(1 << 20));
  EXPECT_EQ(_model_from_file(dir.write("a.jsonl", file)), "edge-model");
  EXPECT_EQ(_model_from_file(dir.write("b.jsonl", "{\"model\":\"<synthetic>\"}\n")), "");
}

TEST(ParseIsoDt, TranscriptTimes) {
  struct Case {
    std::string text;
    std::optional<double> unix;
  };
  const double base = 1748772000.0;  // 2025-06-01T10:00:00Z
  // 12:00 at +02:00 is 10:00 UTC, hence `base`. A date alone means midnight UTC, ten hours or
  // 36000 seconds earlier. Month 13 has the right shape but is no date.
  std::vector<Case> cases = {
      {"2025-06-01T10:00:00Z", base},
      {"2025-06-01T10:00:00.250Z", base + 0.25},
      {"2025-06-01T12:00:00+02:00", base},
      {"2025-06-01T10:00:00", base},  // naive is UTC
      {"2025-06-01", base - 36000},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2025-13-01T10:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<base::DateTime> t = _parse_iso_dt(c.text);
    // An ASSERT, so that on a mismatch the test ends before either optional is read.
    ASSERT_EQ(t.has_value(), c.unix.has_value()) << c.text;
    if (!t) continue;
    // Holds for the naive texts too: the result carries an offset even where the text had none.
    EXPECT_TRUE(t->aware) << c.text;
    EXPECT_DOUBLE_EQ(t->unix_seconds(), *c.unix) << c.text;
  }
}

TEST(ThroughputFigures, LoadsNeverFailAndSavesNeverReport) {
  TempDir dir;
  const std::string root = dir.path();
  // Nothing has been saved yet, so there is no file to read.
  EXPECT_EQ(_load_backfill_rate(root), 0.0);
  EXPECT_EQ(_load_text_ratio(root), 0.0);
  _save_backfill_rate(1234.5, root);
  _save_text_ratio(0.25, root);
  // Both figures live in one file, so the second save must have kept the first figure.
  EXPECT_EQ(_load_backfill_rate(root), 1234.5);
  EXPECT_EQ(_load_text_ratio(root), 0.25);

  const std::string file = root + "/" + std::string(BACKFILL_STATS_FILE);
  // An empty file, broken JSON, an array, a text and a negative number as figures, and a boolean,
  // which must not pass for 1.
  for (const std::string junk : {"", "not json", "[1]", "{\"rate_bps\": \"fast\", \"text_ratio\": -1}",
                                 "{\"rate_bps\": true}"}) {
    ASSERT_TRUE(base::atomic_write(file, junk));
    EXPECT_EQ(_load_backfill_rate(root), 0.0) << junk;
    EXPECT_EQ(_load_text_ratio(root), 0.0) << junk;
  }
  // A data root that cannot be written: nothing is thrown.
  const std::string blocked = dir.write("blocked", "a file where a folder should be");
  // The parent is a regular file, so the folder "sub" cannot be made and the save has nowhere to
  // write.
  EXPECT_NO_THROW(_save_backfill_rate(1.0, blocked + "/sub"));
  EXPECT_EQ(_load_backfill_rate(blocked + "/sub"), 0.0);
}

}  // namespace
}  // namespace tamberlow::history_sweep
