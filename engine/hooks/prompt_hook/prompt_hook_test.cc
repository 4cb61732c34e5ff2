// The prompt hook through the real program: its payload on standard input,
// a fake daemon on a real socket, and its output, stderr, exit status and
// marker file checked from outside.
#include "engine/hooks/prompt_hook/prompt_hook.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/path_identity.h"
#include "engine/base/process.h"
#include "engine/base/text.h"
#include "engine/hooks/prompt_hook/deadlines.h"
#include "engine/hooks/prompt_hook/fake_daemon.h"
#include "engine/hooks/prompt_hook/load_hold.h"
#include "engine/hooks/prompt_hook/model_hold.h"
#include "engine/hooks/prompt_hook/test_env.h"
#include "engine/hooks/prompt_hook/voice.h"
#include "engine/testing/hostile_payloads.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <optional>
#include <string>
#include <thread>

namespace tamberlow::prompt_hook {
namespace {

namespace fs = std::filesystem;
using base::Json;
using test::assistant_line;
using test::FakeDaemon;
using test::text_block;
using Mode = FakeDaemon::Mode;

const std::string kV = VOICE_ON_TEXT;
const std::string kH = kInjectHeader;
const std::string kB = "- [procedural] Run the suite with ctest -j3 \xe2\x9c\x93 [m:ab12]\n- second line [m:cd34]";
const std::string kLongPrompt = "How do we run the integration tests in this repository?";
const std::string kStale = "stale";

std::string reply_of(const Json& reply) { return base::dump_spaced(reply, base::NonAscii::kKeep) + "\n"; }

class PromptHook : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(project_);
    env_ = {{"HOME", tmp_.file("home")},
            {"TAMBERLOW_DATA_DIR", data_},
            {"TAMBERLOW_MEMORY_SOCK", sock_},
            {"CLAUDE_PROJECT_DIR", project_},
            {"TAMBERLOW_STATEDIR", "ns"}};
    // Only the tests of the deadlines keep the hook's own (real_deadlines).
    env_.merge(test::patient_deadlines());
  }

  // The hook's own deadline for its input, for its exchange, or both.
  void real_input_deadline() { env_.erase(INPUT_DEADLINE_VAR); }
  void real_exchange_deadline() { env_.erase(EXCHANGE_DEADLINE_VAR); }
  void real_deadlines() {
    real_input_deadline();
    real_exchange_deadline();
  }

  void voice_on() { ASSERT_TRUE(base::atomic_write(data_ + "/" + SETUP_MARKER_FILE, "")); }
  void set_marker(const std::string& content) { ASSERT_TRUE(base::atomic_write(marker_, content)); }
  std::optional<std::string> marker() const { return base::read_file(marker_); }
  std::string payload(const std::string& prompt) const {
    return base::dump_spaced(Json{{"prompt", prompt}, {"cwd", "/elsewhere"}});
  }
  // The one request the daemon got, decoded.
  static Json only_request(const FakeDaemon& d) {
    auto reqs = d.requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? Json() : Json::parse(reqs[0]);
  }

  tamberlow::testing::TempDir tmp_;
  std::string data_ = tmp_.file("data");
  std::string project_ = tmp_.file("proj");
  std::string sock_ = tmp_.file("d.sock");
  std::string marker_ = data_ + "/ns/memory-unavailable";
  std::map<std::string, std::string> env_;
};

TEST_F(PromptHook, OutputTable) {
  enum Switch { kNone, kDisabled, kInjectOffFile, kInjectEnv0 };
  enum Marker { kUntouched, kWritten, kRemoved };
  const std::string ok_block = reply_of({{"block", kB}});
  const std::string kUnreadable = "the memory daemon at " + sock_ + " sent a reply that cannot be read: ";
  const std::string kNoBlock = "the memory daemon's reply holds no usable block\n";
  std::string kWide;
  while (kWide.size() < REPLY_CAP + 100000) kWide += "\u6f22";
  struct Case {
    const char* name;
    Switch sw;
    bool voice;
    std::optional<std::string> reply;  // nullopt: no daemon
    Mode mode;
    std::string want;
    Marker marker;
    // The hooks' log: "" for none, else how its one line goes on after
    // "<time> prompt_hook: ".
    std::string logged = "";
  } cases[] = {
      {"disabled, no voice", kDisabled, false, ok_block, Mode::kReply, "", kUntouched},
      {"disabled, voice", kDisabled, true, ok_block, Mode::kReply, kV + "\n", kUntouched},
      {"inject-off file, voice", kInjectOffFile, true, ok_block, Mode::kReply, kV + "\n", kUntouched},
      {"inject variable 0", kInjectEnv0, false, ok_block, Mode::kReply, "", kUntouched},
      {"no daemon, no voice", kNone, false, std::nullopt, Mode::kReply, "", kWritten, "no daemon socket at " + sock_},
      {"no daemon, voice", kNone, true, std::nullopt, Mode::kReply, kV + "\n", kWritten,
       "no daemon socket at " + sock_},
      {"block, no voice", kNone, false, ok_block, Mode::kReply, kH + kB + "\n", kRemoved},
      {"block, voice", kNone, true, ok_block, Mode::kReply, kH + kB + "\n\n" + kV + "\n", kRemoved},
      {"block trimmed", kNone, false, reply_of({{"block", "\n  " + kB + " \n"}}), Mode::kReply, kH + kB + "\n",
       kRemoved},
      {"paused false", kNone, false, reply_of({{"paused", false}, {"block", kB}}), Mode::kReply, kH + kB + "\n",
       kRemoved},
      {"blank block, no voice", kNone, false, reply_of({{"block", "  \n \n"}}), Mode::kReply, "", kRemoved},
      {"blank block, voice", kNone, true, reply_of({{"block", ""}}), Mode::kReply, kV + "\n", kRemoved},
      {"null block", kNone, false, reply_of({{"block", nullptr}}), Mode::kReply, "", kRemoved},
      {"empty object", kNone, false, "{}\n", Mode::kReply, "", kRemoved},
      {"daemon's disabled gate", kNone, true,
       reply_of({{"error", "memory-disabled"}, {"paused", true}, {"block", ""}, {"entries", Json::array()}}),
       Mode::kReply, kV + "\n", kRemoved},
      {"models offline", kNone, false,
       reply_of({{"error", "models-offline"}, {"unavailable", true}, {"block", ""}, {"hint", "why"}}), Mode::kReply, "",
       kWritten, "the memory daemon answered models-offline: why\n"},
      {"block and error", kNone, true, reply_of({{"block", kB}, {"error", "boom"}}), Mode::kReply, kV + "\n", kWritten,
       "the memory daemon answered boom\n"},
      {"null error", kNone, false, reply_of({{"block", kB}, {"error", nullptr}}), Mode::kReply, "", kWritten,
       "the memory daemon answered null\n"},
      {"not JSON", kNone, false, "oops\n", Mode::kReply, "", kWritten, kUnreadable + "not valid JSON\n"},
      {"trailing text", kNone, false, "{\"block\": \"x\"} more\n", Mode::kReply, "", kWritten,
       kUnreadable + "not valid JSON\n"},
      {"not UTF-8", kNone, false, "{\"block\": \"\xff\"}\n", Mode::kReply, "", kWritten,
       kUnreadable + "not valid UTF-8\n"},
      {"not an object", kNone, false, "[\"block\"]\n", Mode::kReply, "", kWritten, kNoBlock},
      {"block not text", kNone, false, "{\"block\": 5}\n", Mode::kReply, "", kWritten, kNoBlock},
      // Cut by the cap: said as too large, wherever the cut falls (inside a
      // character too), never as bad JSON or bad UTF-8.
      {"longer than the cap", kNone, false, "{\"block\": \"" + std::string(REPLY_CAP + 100000, 'x') + "\"}\n",
       Mode::kReply, "", kWritten, kUnreadable + "reply too large: over 4000000 bytes\n"},
      {"longer than the cap in characters of three bytes", kNone, false, "{\"block\": \"" + kWide + "\"}\n",
       Mode::kReply, "", kWritten, kUnreadable + "reply too large: over 4000000 bytes\n"},
      {"closes without a reply", kNone, true, "", Mode::kCloseAfterRead, kV + "\n", kRemoved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directories(data_);
    set_marker(kStale);
    if (c.voice) voice_on();
    auto env = env_;
    if (c.sw == kDisabled) {
      ASSERT_TRUE(base::atomic_write(data_ + "/memory-disabled", ""));
    }
    if (c.sw == kInjectOffFile) {
      ASSERT_TRUE(base::atomic_write(data_ + "/memory-inject-off", ""));
    }
    if (c.sw == kInjectEnv0) env["TAMBERLOW_MEMORY_INJECT"] = "0";

    std::optional<FakeDaemon> daemon;
    if (c.reply) daemon.emplace(sock_, *c.reply, c.mode);
    base::RunResult r = test::run_hook(env, payload(kLongPrompt));

    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
    if (daemon) {
      EXPECT_EQ(daemon->connections(), c.sw == kNone ? 1 : 0);
    }
    const std::optional<std::string> logged = base::read_file(data_ + "/hooks.log");
    if (c.logged.empty()) {
      EXPECT_FALSE(logged.has_value()) << *logged;
    } else {
      const std::string text = logged.value_or("<no log>");
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
      EXPECT_NE(text.find(" prompt_hook: " + c.logged), std::string::npos) << text;
    }
    switch (c.marker) {
      case kUntouched:
        EXPECT_EQ(marker(), kStale);
        break;
      case kWritten:
        EXPECT_EQ(marker(), "1");
        break;
      case kRemoved:
        EXPECT_FALSE(fs::exists(marker_));
        break;
    }
  }
}

TEST_F(PromptHook, RequestBytes) {
  ASSERT_TRUE(base::atomic_write(data_ + "/memory-context-size", " Rich\n"));
  const std::string prompt = "Wie l\xc3\xa4uft der Build auf dem Server? \xf0\x9f\x98\x80 \"quoted\"\ttab\n";
  const std::string query_wire = "Wie l\\u00e4uft der Build auf dem Server? \\ud83d\\ude00 \\\"quoted\\\"\\ttab\\n";
  struct Case {
    std::map<std::string, std::string> env;
    std::string input;
    std::string want;
  } cases[] = {
      {{},
       payload(prompt),
       "{\"op\": \"retrieve\", \"ws\": \"\", \"root\": \"" + project_ + "\", \"query\": \"" + query_wire +
           "\", \"context\": \"rich\", \"agent\": null}\n"},
      {{{"TAMBERLOW_WORKSPACE_ID", "ws-1"}, {"TAMBERLOW_AGENT_ID", ""}},
       payload(prompt),
       "{\"op\": \"retrieve\", \"ws\": \"ws-1\", \"root\": \"" + project_ + "\", \"query\": \"" + query_wire +
           "\", \"context\": \"rich\", \"agent\": \"\"}\n"},
      {{{"TAMBERLOW_AGENT_ID", "agent-9"}, {"CLAUDE_PROJECT_DIR", ""}},
       payload(kLongPrompt),
       "{\"op\": \"retrieve\", \"ws\": \"\", \"root\": \"/elsewhere\", \"query\": \"" + kLongPrompt +
           "\", \"context\": \"rich\", \"agent\": \"agent-9\"}\n"},
  };
  for (const Case& c : cases) {
    auto env = env_;
    for (const auto& [k, v] : c.env) env[k] = v;
    FakeDaemon daemon(sock_, reply_of({{"block", ""}}));
    base::RunResult r = test::run_hook(env, c.input);
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(daemon.requests().size(), 1u);
    EXPECT_EQ(daemon.requests()[0], c.want);
  }
}

TEST_F(PromptHook, ShortPromptsCarryTheLastReply) {
  const std::string transcript = tmp_.write("t.jsonl", assistant_line({text_block("Use the\n staging database.")}));
  const std::string ctx = "\n[conversation context] Use the staging database.";
  const std::string e_acute = "\xc3\xa9";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    Json payload;
    std::string want_query;
  } cases[] = {
      {{{"prompt", std::string(39, 'a')}, {"transcript_path", transcript}}, std::string(39, 'a') + ctx},
      {{{"prompt", std::string(40, 'a')}, {"transcript_path", transcript}}, std::string(40, 'a')},
      {{{"prompt", repeat(e_acute, 39)}, {"transcript_path", transcript}}, repeat(e_acute, 39) + ctx},
      {{{"prompt", repeat(e_acute, 40)}, {"transcript_path", transcript}}, repeat(e_acute, 40)},
      {{{"prompt", "  ab  "}, {"transcript_path", transcript}}, "  ab  " + ctx},
      {{{"prompt", " \t" + std::string(39, 'a') + "\n"}, {"transcript_path", transcript}},
       " \t" + std::string(39, 'a') + "\n" + ctx},
      {{{"prompt", ""}, {"user_prompt", "why?"}, {"transcript_path", transcript}}, "why?" + ctx},
      {{{"prompt", 5}, {"user_prompt", "why?"}, {"transcript_path", transcript}}, "why?" + ctx},
      {{{"prompt", "ok"}}, "ok"},
      {{{"prompt", "ok"}, {"transcript_path", 12}}, "ok"},
      {{{"prompt", "ok"}, {"transcript_path", tmp_.file("missing.jsonl")}}, "ok"},
  };
  for (const Case& c : cases) {
    FakeDaemon daemon(sock_, reply_of({{"block", ""}}));
    base::RunResult r = test::run_hook(env_, base::dump_spaced(c.payload));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(only_request(daemon).value("query", "<none>"), c.want_query) << c.payload.dump();
  }
}

TEST_F(PromptHook, UnreadablePayloadStillAsksWithAnEmptyQuery) {
  for (std::string input : {std::string(""), std::string("{not json"), std::string("[1, 2]"),
                            std::string("{\"prompt\": \"x\"} extra"), std::string("{\"prompt\": \"\xff\"}")}) {
    FakeDaemon daemon(sock_, reply_of({{"block", kB}}));
    base::RunResult r = test::run_hook(env_, input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kH + kB + "\n");
    Json req = only_request(daemon);
    EXPECT_EQ(req.value("query", "<none>"), "") << input;
    EXPECT_EQ(req.value("root", ""), project_);
  }
}

TEST_F(PromptHook, DefaultSocketInTheDataRoot) {
  env_.erase("TAMBERLOW_MEMORY_SOCK");
  FakeDaemon daemon(data_ + "/memory.sock", reply_of({{"block", kB}}));
  base::RunResult r = test::run_hook(env_, payload(kLongPrompt));
  EXPECT_EQ(r.out, kH + kB + "\n");
  EXPECT_EQ(daemon.connections(), 1);
}

TEST_F(PromptHook, BrokenDaemonsAreSkippedQuietly) {
  real_exchange_deadline();  // a daemon that never answers is given up at it
  voice_on();
  struct Case {
    const char* name;
    Mode mode;  // for a fake daemon; kReply with no daemon means a plain file or folder at the path
    bool daemon;
    bool folder;
  } cases[] = {
      {"closes before reading", Mode::kCloseAtOnce, true, false},
      {"never answers", Mode::kSilent, true, false},
      {"a plain file at the socket path", Mode::kReply, false, false},
      {"a folder at the socket path", Mode::kReply, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sock_);
    if (!c.daemon && c.folder) fs::create_directories(sock_);
    if (!c.daemon && !c.folder) {
      ASSERT_TRUE(base::atomic_write(sock_, "not a socket"));
    }
    std::optional<FakeDaemon> daemon;
    if (c.daemon) daemon.emplace(sock_, reply_of({{"block", kB}}), c.mode);
    base::RunResult r = test::run_hook(env_, payload(kLongPrompt));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kV + "\n");
    EXPECT_EQ(r.err, "");
    // A daemon gone before the request went out may or may not count as an
    // answer (the reply reads as empty); every other case is no answer.
    if (c.mode != Mode::kCloseAtOnce) {
      EXPECT_EQ(marker(), "1");
    }
  }
}

// A daemon that reads the request and never answers, given up at the real
// deadline: on both sides of LONG_PROMPT_BYTES, the hooks' log says a busy
// or stuck daemon for a shorter prompt and the prompt's size (and that
// shorter ones are answered) for a longer one.
TEST_F(PromptHook, ATimeOutIsSaidByThePromptsLength) {
  real_exchange_deadline();
  FakeDaemon daemon(sock_, reply_of({{"block", kB}}), Mode::kSilent);
  const std::string stuck = "did not answer within 2 s: it is busy or stuck";
  for (const std::size_t bytes : {kLongPrompt.size(), LONG_PROMPT_BYTES - 1, LONG_PROMPT_BYTES, std::size_t{400000}}) {
    SCOPED_TRACE(bytes);
    std::string prompt = kLongPrompt;
    while (prompt.size() < bytes) prompt += " words of a pasted log";
    prompt.resize(bytes);
    fs::remove(data_ + "/hooks.log");
    const base::RunResult r = test::run_hook(env_, payload(prompt));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    const std::string logged = base::read_file(data_ + "/hooks.log").value_or("<no log>");
    const std::string sized = fmt::format("did not answer within 2 s for a prompt of {} KB: ranking a prompt this "
                                          "long can take longer than the hook waits, so this prompt got no memory",
                                          (bytes + 999) / 1000);
    const bool is_long = bytes >= LONG_PROMPT_BYTES;
    EXPECT_EQ(logged.find(sized) != std::string::npos, is_long) << logged;
    EXPECT_EQ(logged.find(stuck) != std::string::npos, !is_long) << logged;
  }
  // Each time-out also asked the silent daemon for its status, which did
  // not answer either.
  const std::vector<std::string> requests = daemon.wait_requests(8);
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& r) { return r.find("\"op\": \"retrieve\"") != std::string::npos; }),
            4);
}

// What a daemon's status says it waits on becomes the words of a time-out:
// a prompt's call ahead of bulk work, either ahead of vectors being made
// with no call long unanswered, nothing without a call or such work listed.
TEST(ModelHold, WordsNameTheServerThePromptWaitsOn) {
  const Json bulk = {{"role", "embed"}, {"url", "http://127.0.0.1:9/bulk"}, {"seconds", 4.5}, {"bulk", true}};
  const Json prompt = {{"role", "embed"}, {"url", "http://127.0.0.1:9/q"}, {"seconds", 2.1}, {"bulk", false}};
  const Json making = {{"url", "http://127.0.0.1:9/m"}, {"made", 120}, {"total", 1000}, {"seconds", 3.2}};
  const char* const making_words =
      "its embed model server at http://127.0.0.1:9/m is making the vectors of stored memories (120 of 1000 made "
      "in 3.2 s), and the daemon's calls there wait their turn";
  struct Case {
    const char* name;
    Json status;
    const char* want;  // nullptr: no words
  } cases[] = {
      {"no waits", Json{{"online", true}}, nullptr},
      {"an empty list", Json{{"model_waits", Json::array()}}, nullptr},
      {"bulk only", Json{{"model_waits", Json::array({bulk})}},
       "it waits on its embed model server at http://127.0.0.1:9/bulk (making the vectors of stored memories, "
       "unanswered for 4.5 s)"},
      {"a prompt's call behind bulk", Json{{"model_waits", Json::array({bulk, prompt})}},
       "it waits on its embed model server at http://127.0.0.1:9/q (a prompt's call, unanswered for 2.1 s)"},
      {"a wait without a url", Json{{"model_waits", Json::array({Json{{"role", "embed"}}})}}, nullptr},
      {"vectors being made", Json{{"vectors_under_way", Json::array({making})}}, making_words},
      {"vectors being made, no call long unanswered",
       Json{{"model_waits", Json::array()}, {"vectors_under_way", Json::array({making})}}, making_words},
      {"a prompt's call beside vectors being made",
       Json{{"model_waits", Json::array({prompt})}, {"vectors_under_way", Json::array({making})}},
       "it waits on its embed model server at http://127.0.0.1:9/q (a prompt's call, unanswered for 2.1 s)"},
      {"vectors being made without a url", Json{{"vectors_under_way", Json::array({Json{{"made", 1}}})}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> words = model_hold_words("/run/d.sock", 2.0, c.status);
    ASSERT_EQ(words.has_value(), c.want != nullptr);
    if (!words) continue;
    EXPECT_NE(words->find("the memory daemon at /run/d.sock did not answer within 2 s: "), std::string::npos);
    EXPECT_NE(words->find(c.want), std::string::npos) << *words;
    EXPECT_NE(words->find("-np"), std::string::npos);
  }
}

// A daemon's status that lists a load of the prompt's project (by its real
// path, or as the hook spelled it) becomes the words of a time-out: the
// project is being loaded and nothing needs doing; a load of another
// project, or none, gives no such words.
TEST(LoadHold, WordsSayTheProjectIsBeingLoaded) {
  tamberlow::testing::TempDir tmp;
  const std::string real = base::canonical_dir(tmp.file("proj"));
  ASSERT_TRUE(base::make_dirs(real));
  const std::string link = tmp.file("link");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const auto loading = [](const std::string& root) {
    return Json{{"loading", Json::array({Json{{"root", root}, {"seconds", 3.2}}})}};
  };
  struct Case {
    const char* name;
    Json status;
    std::string root;  // the hook's
    bool said;
  } cases[] = {
      {"no loads", Json{{"online", true}}, real, false},
      {"an empty list", Json{{"loading", Json::array()}}, real, false},
      {"this project", loading(real), real, true},
      {"this project through a link", loading(real), link, true},
      {"another project", loading(tmp.file("other")), real, false},
      {"a load without a root", Json{{"loading", Json::array({Json{{"seconds", 1.0}}})}}, real, false},
      {"no root of the hook's", loading(real), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> words = load_hold_words("/run/d.sock", 2.0, c.status, c.root);
    ASSERT_EQ(words.has_value(), c.said);
    if (!words) continue;
    EXPECT_NE(words->find("the memory daemon at /run/d.sock did not answer within 2 s: this project's memories are "
                          "being loaded (for 3.2 s so far"),
              std::string::npos)
        << *words;
    EXPECT_NE(words->find("nothing needs doing"), std::string::npos) << *words;
    EXPECT_EQ(words->find("restart"), std::string::npos) << *words;
  }
}

// A daemon that answers slowly, a byte at a time, each well within 2 s of
// the last (as a daemon starved under load sends a block), is given up on
// at the end of the hook's 2 s for the whole exchange, not 2 s after its
// last byte: the hook hangs up long before the answer is whole (the
// daemon sees it soon after the deadline), injects nothing, and the
// hooks' log says the daemon did not answer within 2 s.
TEST_F(PromptHook, TheWholeExchangeKeepsTheDeadline) {
  real_exchange_deadline();
  const std::string reply = reply_of({{"block", kB}});
  // The reply, trickled whole, would take this long; far more than the
  // deadline and the cap below.
  ASSERT_GT(reply.size() * FakeDaemon::TRICKLE_GAP_SEC, 20.0);
  // Room for a hook and a stand-in starved of processor time.
  constexpr double kSlackSec = 6.0;
  FakeDaemon daemon(sock_, reply, Mode::kTrickle);
  const base::RunResult r = test::run_hook(env_, payload(kLongPrompt));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  const std::optional<double> hung_up = daemon.wait_hang_up();
  ASSERT_TRUE(hung_up) << "the hook read the trickled answer whole";
  EXPECT_LT(*hung_up, RETRIEVE_TIMEOUT + kSlackSec);
  RecordProperty("hung_up_after_sec", std::to_string(*hung_up));
  const std::string logged = base::read_file(data_ + "/hooks.log").value_or("<no log>");
  EXPECT_NE(logged.find("did not answer within 2 s: it is busy or stuck"), std::string::npos) << logged;
}

// The question of why a prompt waits is asked beside the prompt's exchange
// and ends with it: a daemon that never answers either, or trickles both
// answers a byte at a time (its status alone would take over 20 s),
// holds the hook no longer than its deadline, and one whose status names
// the model server it waits on, or a load of the prompt's project, is
// still said so from that same question (a load says more than a model
// server).
TEST_F(PromptHook, TheCauseOfAWaitIsAskedWithinTheDeadline) {
  real_exchange_deadline();
  const Json wait = Json{{"role", "embed"}, {"url", "http://127.0.0.1:9/q"}, {"seconds", 1.6}, {"bulk", false}};
  // The daemon lists a load by the project's real path.
  const Json load = Json{{"root", base::canonical_dir(project_)}, {"seconds", 4.5}};
  const std::string waits = reply_of({{"status", {{"model_waits", Json::array({wait})}}}});
  ASSERT_GT(waits.size() * FakeDaemon::TRICKLE_GAP_SEC, 20.0);
  const std::string loading = reply_of({{"status", {{"loading", Json::array({load})}}}});
  const std::string loading_and_waits = reply_of(
      {{"status", {{"loading", Json::array({load})}, {"model_waits", Json::array({wait})}}}});
  // Room for a hook and a stand-in starved of processor time.
  constexpr double kSlackSec = 6.0;
  constexpr const char* kStuck = "did not answer within 2 s: it is busy or stuck";
  constexpr const char* kWaits =
      "it waits on its embed model server at http://127.0.0.1:9/q (a prompt's call, unanswered for 1.6 s)";
  constexpr const char* kLoading = "this project's memories are being loaded (for 4.5 s so far;";
  struct Case {
    const char* name;
    Mode prompt;
    const std::string& status;
    Mode ping;
    const char* logged;
  } cases[] = {
      {"silent, its status never comes", Mode::kSilent, waits, Mode::kSilent, kStuck},
      {"trickled, its status trickled", Mode::kTrickle, waits, Mode::kTrickle, kStuck},
      {"silent, waiting on a model server", Mode::kSilent, waits, Mode::kReply, kWaits},
      {"silent, loading the project", Mode::kSilent, loading, Mode::kReply, kLoading},
      {"silent, loading it and waiting on a model server", Mode::kSilent, loading_and_waits, Mode::kReply,
       kLoading},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(data_ + "/hooks.log");
    FakeDaemon daemon(sock_, reply_of({{"block", kB}}), c.prompt);
    daemon.answer_ping(c.status, c.ping);
    const auto start = std::chrono::steady_clock::now();
    const base::RunResult r = test::run_hook(env_, payload(kLongPrompt));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_LT(took, RETRIEVE_TIMEOUT + kSlackSec);
    const std::string logged = base::read_file(data_ + "/hooks.log").value_or("<no log>");
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    if (c.logged == kLoading) {
      EXPECT_EQ(logged.find("stuck"), std::string::npos) << logged;
      EXPECT_EQ(logged.find("restart"), std::string::npos) << logged;
    }
    // The status was asked on a connection of its own.
    EXPECT_EQ(daemon.wait_requests(2).size(), 2u);
  }
}

// A socket that another user owns is not our daemon: never spoken to.
TEST_F(PromptHook, SocketOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the socket to another user";
  FakeDaemon daemon(sock_, reply_of({{"block", kB}}));
  ASSERT_EQ(::chown(sock_.c_str(), 65534, 65534), 0);
  base::RunResult r = test::run_hook(env_, payload(kLongPrompt));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(daemon.connections(), 0);
  EXPECT_EQ(marker(), "1");
}

// Spawns the hook with standard input left open, so a run that read it would
// hang; returns the exit code, or nullopt when it has not ended after a
// minute (the callers give it its own deadline for the input, a few
// seconds: only a hook that waits for the input's end runs that long).
std::optional<int> run_with_stdin_open(const std::map<std::string, std::string>& env, std::string* out,
                                       const std::string& input = "") {
  base::SpawnOptions opts;
  opts.env = env;
  if (const char* path = std::getenv("PATH")) opts.env->emplace("PATH", path);
  opts.in = base::Stdio::kPipe;
  opts.out = base::Stdio::kPipe;
  std::optional<base::Child> child = base::spawn({PROMPT_HOOK_BIN}, opts);
  if (!child) return std::nullopt;
  if (!input.empty() && ::write(child->in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    ADD_FAILURE() << "cannot write the payload";
  }
  tamberlow::testing::wait_until([&] { return child->poll(); }, 60.0);
  std::optional<int> code;
  if (child->reaped) {
    code = child->wait();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(child->out_fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<std::size_t>(n));
  } else {
    child->signal(SIGKILL);
    child->wait();
  }
  child->close_pipes();
  return code;
}

TEST_F(PromptHook, SkipAndSubprocessReadNothingAndTouchNothing) {
  real_input_deadline();
  fs::remove_all(data_);
  env_.erase("TAMBERLOW_MEMORY_SOCK");  // finding the socket would make the data root
  for (const char* var : {"TAMBERLOW_SKIP_MEMORY", "TAMBERLOW_SUBPROCESS"}) {
    auto env = env_;
    env[var] = "1";
    std::string out;
    EXPECT_EQ(run_with_stdin_open(env, &out), 0) << var;
    EXPECT_EQ(out, "") << var;
    EXPECT_FALSE(fs::exists(data_)) << var;
  }
  // An empty value is no value.
  auto env = env_;
  env["TAMBERLOW_SKIP_MEMORY"] = "";
  EXPECT_EQ(test::run_hook(env, payload(kLongPrompt)).exit_code, 0);
  EXPECT_EQ(marker(), "1");
}

// A host that leaves the pipe open: the hook stops reading at the end of
// the payload, or at its deadline when no whole payload comes.
TEST_F(PromptHook, StandardInputLeftOpenEndsAtThePayloadOrTheDeadline) {
  real_input_deadline();
  FakeDaemon daemon(sock_, reply_of({{"block", kB}}));
  std::string out;
  // Ending by itself at all is the point: the helper kills a hook still
  // running after a minute (no exit status then).
  EXPECT_EQ(run_with_stdin_open(env_, &out, payload(kLongPrompt)), 0);
  EXPECT_EQ(out, kH + kB + "\n");
  const auto start = std::chrono::steady_clock::now();
  out.clear();
  EXPECT_EQ(run_with_stdin_open(env_, &out, "{\"prompt\": \"never ends"), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  EXPECT_EQ(daemon.connections(), 2);  // asked with an empty query
}

// A prompt larger than the daemon reads is cut to fit, at a character
// boundary; the daemon's answer keeps the memory available.
TEST_F(PromptHook, APromptLargerThanTheRequestCapIsCutToFit) {
  std::string prompt;
  while (prompt.size() < 5000000) prompt += "caf\xc3\xa9 \xf0\x9f\x98\x80 ";
  // From a file the payload is there whole at once. Reading 5 MB and sending
  // 4 MB can take a sanitized hook on a starved machine past its own
  // deadlines: the fixture's environment lengthens them.
  const std::string input = tmp_.write("payload.json", payload(prompt));
  set_marker("1");
  FakeDaemon daemon(sock_, reply_of({{"block", kB}}));
  const base::RunResult r =
      tamberlow::testing::run_with_env({"/bin/sh", "-c", "exec \"$0\" < \"$1\"", PROMPT_HOOK_BIN, input}, env_, "");
  ASSERT_EQ(r.exit_code, 0);
  const std::vector<std::string> got = daemon.requests();
  ASSERT_EQ(got.size(), 1u);
  const std::string& line = got[0];
  EXPECT_TRUE(base::ends_with(line, "\n"));
  EXPECT_LE(line.size(), 4000000u);
  EXPECT_GT(line.size(), 3999000u);
  const Json req = Json::parse(line);
  const std::string query = req["query"];
  EXPECT_EQ(prompt.rfind(query, 0), 0u);  // a head of the prompt, whole characters only
  EXPECT_EQ(r.out, kH + kB + "\n");
  EXPECT_NE(marker(), "1");
}

TEST_F(PromptHook, ClosedStandardOutputIsNoFailure) {
  FakeDaemon daemon(sock_, reply_of({{"block", kB}}));
  base::SpawnOptions opts;
  opts.env = env_;
  opts.in = base::Stdio::kPipe;
  opts.out = base::Stdio::kPipe;
  std::optional<base::Child> child = base::spawn({PROMPT_HOOK_BIN}, opts);
  ASSERT_TRUE(child);
  ::close(child->out_fd);  // the host stopped listening before the hook wrote
  child->out_fd = -1;
  std::string input = payload(kLongPrompt);
  ASSERT_EQ(::write(child->in_fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(child->in_fd);
  child->in_fd = -1;
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(daemon.connections(), 1);
}

TEST_F(PromptHook, VoiceDebugLine) {
  auto env = env_;
  env["TAMBERLOW_VOICE_DEBUG"] = "0";
  base::RunResult r = test::run_hook(env, payload(kLongPrompt));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[voice-gate] no setup-complete under " + data_ + "\n");
}

TEST(PromptHookTexts, InjectHeader) {
  EXPECT_EQ(std::string(kInjectHeader),
            "## Shared channel memory\n"
            "Shared by every Claude agent in this channel; each line ends with its id ([m:...]). ⚠️ AVOID lines "
            "are recorded dead ends — do not retry them. \"(code changed since — verify)\" means the referenced "
            "file changed after this was learned: check before trusting, then tamberlow-memory feedback(id, "
            "helpful) if still true (re-baselines it). Wrong → feedback(id, wrong); outdated but the topic "
            "matters → revise(id, corrected text); decisively useful → feedback(id, helpful).\n\n");
  EXPECT_NE(std::string(kInjectHeader).find("\xe2\x9a\xa0\xef\xb8\x8f AVOID"), std::string::npos);
}

}  // namespace
}  // namespace tamberlow::prompt_hook

namespace tamberlow::prompt_hook {
namespace {

// Hostile payloads from a fixed seed: random bytes, every key with a value
// of the wrong type, prompts of every size, transcripts that are binary,
// cut, enormous (sparse), endless (/dev/zero), a folder or a pipe nobody
// writes. Every run ends with status 0 within the hook's deadline and
// prints either nothing or the daemon's block, never an error.
TEST_F(PromptHook, HostilePayloadsEndQuietlyWithinTheDeadline) {
  real_deadlines();
  FakeDaemon daemon(sock_, reply_of({{"block", kB}}));
  const std::string binary = tmp_.write("binary.jsonl", std::string("\x00\xFF\xFE{\"type\":\x01\n", 12));
  const std::string cut = tmp_.write("cut.jsonl", assistant_line({text_block("whole")}) + "{\"type\": \"assis");
  const std::string huge = tmp_.file("huge.jsonl");
  {
    std::ofstream(huge) << assistant_line({text_block("start")});
    fs::resize_file(huge, 8LL << 30);  // sparse: 8 GiB of holes
  }
  const std::string fifo = tmp_.file("pipe.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<Json> paths = {binary, cut, huge, fifo, "/dev/zero", tmp_.path(), "", std::string(5000, 'p')};

  const std::vector<Json> odd = {nullptr, true, -1, 1e308, Json::array({"x"}), Json{{"prompt", "x"}}, "\xFF\xFE", "",
                                 std::string(300000, 'w')};
  std::vector<std::string> inputs;
  for (const Json& p : paths) {
    inputs.push_back(base::dump_spaced(Json{{"prompt", kLongPrompt}, {"transcript_path", p}, {"cwd", "/x"}}));
  }
  for (std::string& bytes : tamberlow::testing::hostile_payloads(
           4110, 12, {"prompt", "transcript_path", "cwd", "session_id", "hook_event_name"}, odd, paths)) {
    inputs.push_back(std::move(bytes));
  }
  for (const std::string& input : inputs) {
    SCOPED_TRACE(base::cp_head(base::sanitize_utf8(input), 120));
    const auto start = std::chrono::steady_clock::now();
    base::RunResult r = test::run_hook(env_, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.empty() || r.out == kH + kB + "\n") << r.out;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    // Far short of a hang; room for a sanitizer build on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  }
}

}  // namespace
}  // namespace tamberlow::prompt_hook
