// Starting and stopping model servers, with the stand-in model server as the
// real child process.

#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_model_runtime/output_tail.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/platform.h"
#include "engine/base/process.h"
#include "engine/base/process_look.h"
#include "engine/testing/processes.h"
#include "engine/testing/testing.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace tamberlow::model_runtime {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// True once `pid` is gone from the process table: reaped, not a zombie.
bool reaped_within(pid_t pid, milliseconds most) {
  const auto end = Clock::now() + most;
  while (Clock::now() < end) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

struct PlatformGuard {
  explicit PlatformGuard(base::Platform p) { base::set_platform_for_test(p); }
  ~PlatformGuard() { base::set_platform_for_test(std::nullopt); }
};

class LlmServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    kill_spawned_llms();
    set_start_deadline_for_test(std::nullopt);
    set_shutdown_grace_for_test(std::nullopt);
  }

  std::optional<LlmServerHandle> start(const std::vector<std::string>& extra = {}) {
    return _spawn_llm_server(testing::model_server_bin(), model_, extra);
  }

  testing::TempDir dir_;
  testing::EnvGuard env_;
  const std::string model_ = dir_.write("embed/model.gguf", "stand-in weights\n");
};

TEST_F(LlmServerTest, ArgumentVectorPerRoleAndPlatform) {
  const std::vector<std::string> embed = {"--embeddings", "--pooling", "last", "-c", "2048"};
  const std::vector<std::string> rerank = {"--reranking", "-c", "512"};
  struct Case {
    base::Platform platform;
    std::optional<std::string> ngl;
    std::vector<std::string> extra;
    std::vector<std::string> tail;  // after "--port" N
  } cases[] = {
      {base::Platform::kLinux, std::nullopt, {}, {"-np", "1"}},
      {base::Platform::kDarwin, std::nullopt, {}, {"-ngl", "99", "-np", "1"}},
      {base::Platform::kLinux, " 12 ", embed, {"-ngl", "12", "-np", "1", "--embeddings", "--pooling", "last", "-c", "2048"}},
      {base::Platform::kWin32, "12", {}, {"-ngl", "12", "-np", "1"}},
      {base::Platform::kDarwin, " \t ", rerank, {"-ngl", "99", "-np", "1", "--reranking", "-c", "512"}},
      {base::Platform::kLinux, "", {"--parallel", "4"}, {"-np", "1", "--parallel", "4"}},
  };
  const std::string argv_file = dir_.file("argv.json");
  env_.set("STANDIN_ARGV_FILE", argv_file);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ngl=" << c.ngl.value_or("<unset>") << " platform=" << static_cast<int>(c.platform));
    PlatformGuard platform(c.platform);
    if (c.ngl) {
      env_.set("TAMBERLOW_LLM_NGL", *c.ngl);
    } else {
      env_.unset("TAMBERLOW_LLM_NGL");
    }
    auto h = start(c.extra);
    ASSERT_TRUE(h);
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(h->url.rfind(prefix, 0), 0u) << h->url;
    const std::string port = h->url.substr(prefix.size());
    EXPECT_EQ(std::to_string(std::stoi(port)), port);

    std::vector<std::string> want = {testing::model_server_bin(), "-m", model_, "--host", "127.0.0.1", "--port", port};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    auto argv = base::parse_json(base::read_file(argv_file).value_or(""));
    ASSERT_TRUE(argv);
    EXPECT_EQ(argv->get<std::vector<std::string>>(), want);

    EXPECT_TRUE(_llm_health(h->url));
    EXPECT_TRUE(_llm_health(h->url + "//"));
  }
  EXPECT_EQ(spawned_servers().size(), std::size(cases));

  // Servers that stop on SIGTERM are waited for only as long as they take,
  // not the grace a stubborn one gets (a minute here: sanitized servers on a
  // loaded machine can take seconds to stop).
  set_shutdown_grace_for_test(60.0);
  const std::vector<ServerProc> servers = spawned_servers();
  const auto t0 = Clock::now();
  kill_spawned_llms();
  EXPECT_LT(seconds_since(t0), 59.0);
  EXPECT_TRUE(spawned_servers().empty());
  for (const ServerProc& p : servers) EXPECT_EQ(p->poll(), std::optional<int>(0));  // stopped on SIGTERM
}

TEST_F(LlmServerTest, StartFailuresGiveNoValue) {
  // A missing program: nothing started, nothing registered.
  EXPECT_FALSE(_spawn_llm_server(dir_.file("no-such-server"), model_, {}));
  EXPECT_TRUE(spawned_servers().empty());

  // A server that ends at once is seen at the first exit check, and stays listed.
  env_.set("STANDIN_EXIT_AT_ONCE", "1");
  const auto t0 = Clock::now();
  EXPECT_FALSE(start());
  EXPECT_LT(seconds_since(t0), 30.0);  // far short of the start deadline
  auto listed = spawned_servers();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->poll(), std::optional<int>(1));
  // Once collected, its pid is never signalled again.
  EXPECT_FALSE(listed[0]->terminate());
  EXPECT_FALSE(listed[0]->kill());
}

// A start that fails says why: the system's error when the program cannot
// be started, else the exit status and the last lines the server wrote
// (at most OUTPUT_TAIL_LINES, each cut to OUTPUT_TAIL_LINE_BYTES, escaped
// for a log), however much it wrote.
TEST_F(LlmServerTest, AFailedStartSaysWhy) {
  auto script = [&](const std::string& name, const std::string& body) {
    const std::string path = dir_.write(name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
  };
  const std::string missing = dir_.file("no-such-server");
  const std::string not_runnable = dir_.write("not-runnable", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(not_runnable, std::filesystem::perms(0644));
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += fmt::format("echo l{:02d}\n", i);
  const std::string long_line(OUTPUT_TAIL_LINE_BYTES, 'x');
  struct Case {
    std::string name;
    std::string program;
    std::string why;
  } cases[] = {
      {"a missing program", missing, "cannot start " + missing + ": No such file or directory"},
      {"a program that may not be run", not_runnable, "cannot start " + not_runnable + ": Permission denied"},
      {"a folder", dir_.path(), "cannot start " + dir_.path() + ": Permission denied"},
      {"a server that cannot load its model",
       script("no-model", "echo 'llama_model_load: error loading model: bad magic' >&2\n"
                          "echo 'main: exiting due to model loading error'\nexit 1\n"),
       "the server ended while starting (exit status 1); its last lines: llama_model_load: error loading model: "
       "bad magic | main: exiting due to model loading error"},
      {"one that writes more than is kept, a long line, colours and bad bytes",
       script("chatty", twelve + "printf '%0" + std::to_string(3 * OUTPUT_TAIL_LINE_BYTES) +
                            "d\\n' 0 | tr 0 x\n" + "printf 'bad \\377 \\033[31mred\\033[0m\\n\\n'\nexit 3\n"),
       "the server ended while starting (exit status 3); its last lines: l07 | l08 | l09 | l10 | l11 | l12 | " +
           long_line + " \u2026 [cut] | bad \\xFF \\x1B[31mred\\x1B[0m"},
      {"one that floods its output and ends",
       script("flood", "head -c 20000000 /dev/zero | tr '\\0' y\necho; echo done >&2\nexit 4\n"),
       "the server ended while starting (exit status 4); its last lines: " + std::string(OUTPUT_TAIL_LINE_BYTES, 'y') +
           " \u2026 [cut] | done"},
      {"one that writes nothing", script("silent", "exit 2\n"), "the server ended while starting (exit status 2) and wrote nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_FALSE(_spawn_llm_server(c.program, model_, {}, &why));
    EXPECT_EQ(why, c.why);
  }
  // One that never answers is killed at the deadline, with its last words.
  set_start_deadline_for_test(0.6);
  std::string why;
  EXPECT_FALSE(_spawn_llm_server(script("mute", "echo listening soon\nexec sleep 600\n"), model_, {}, &why));
  EXPECT_EQ(why, "the server did not become healthy within 0.6 s; its last lines: listening soon");
}

TEST_F(LlmServerTest, WarmUpThenReady) {
  env_.set("STANDIN_WARMUP_PROBES", "2");
  const auto t0 = Clock::now();
  auto h = start();
  ASSERT_TRUE(h);
  // Two 503 answers, each followed by the 0.5 s pause.
  EXPECT_GE(seconds_since(t0), 0.95);
  EXPECT_FALSE(h->proc->poll());
}

TEST_F(LlmServerTest, NeverHealthyIsKilledAtTheDeadlineAndReaped) {
  set_start_deadline_for_test(1.2);
  env_.set("STANDIN_NEVER_HEALTHY", "1");
  const auto t0 = Clock::now();
  EXPECT_FALSE(start());
  const double took = seconds_since(t0);
  EXPECT_GE(took, 1.2);
  EXPECT_LT(took, 30.0);
  auto listed = spawned_servers();
  ASSERT_EQ(listed.size(), 1u);
  // Reaped in the background: no zombie, without anybody polling it.
  EXPECT_TRUE(reaped_within(listed[0]->pid(), milliseconds(60000)));
}

TEST_F(LlmServerTest, HealthOfNothing) {
  auto h = start();
  ASSERT_TRUE(h);
  const std::string url = h->url;
  h->proc->kill();
  ASSERT_TRUE(reaped_within(h->proc->pid(), milliseconds(60000)));
  const auto t0 = Clock::now();
  EXPECT_FALSE(_llm_health(url));  // nothing listens there any more
  EXPECT_LT(seconds_since(t0), 10.0);
  EXPECT_FALSE(_llm_health("not a url"));
  EXPECT_FALSE(_llm_health(""));
}

// One server that ignores SIGTERM costs the shared grace once; a second
// one is killed without a further wait; every child is reaped; a second call
// finds nothing to do.
TEST_F(LlmServerTest, ShutdownSharesOneGraceThenKills) {
  // A grace the obedient server stops within and the kills after it fit in
  // on a loaded machine; the 3 s is the same code with another number.
  constexpr double kGrace = 10.0;
  set_shutdown_grace_for_test(kGrace);
  std::vector<LlmServerHandle> handles;
  for (bool stubborn : {true, false, true}) {
    if (stubborn) {
      env_.set("STANDIN_IGNORE_SIGTERM", "1");
    } else {
      env_.unset("STANDIN_IGNORE_SIGTERM");
    }
    auto h = start();
    ASSERT_TRUE(h);
    handles.push_back(*h);
  }
  const auto t0 = Clock::now();
  kill_spawned_llms();
  const double took = seconds_since(t0);
  EXPECT_GE(took, kGrace - 0.1);
  EXPECT_LT(took, 2 * kGrace - 0.1);  // one grace, not two
  EXPECT_TRUE(spawned_servers().empty());
  for (const auto& h : handles) EXPECT_TRUE(reaped_within(h.proc->pid(), milliseconds(60000)));
  EXPECT_EQ(handles[1].proc->poll(), std::optional<int>(0));          // stopped on SIGTERM
  EXPECT_EQ(handles[0].proc->poll(), std::optional<int>(128 + SIGKILL));

  const auto t1 = Clock::now();
  kill_spawned_llms();
  EXPECT_LT(seconds_since(t1), kGrace - 0.1);  // no grace waited
}

// A wrapper that starts the server without exec, or in a session of its
// own (waiting for it in the background or with setsid -w): however the
// server is ended (the shutdown's SIGTERM, a kill, as an idle unload or a
// server found wedged ends it, or the wrapper ending by itself), the
// server it started goes with it. A wrapper that leaves its server
// detached and ends at once is a start that failed, and leaves nothing.
TEST_F(LlmServerTest, AWrapperAndTheServerItStartsEndTogether) {
  std::string bin(1, '"');
  bin += testing::model_server_bin();
  bin += "\" \"$@\"";
  const struct Wrapper {
    const char* name;
    std::string script;
  } wrappers[] = {
      {"without exec", bin + "\nstatus=$?\nexit $status\n"},
      {"setsid in the background", "setsid " + bin + " &\nwait $!\n"},
      {"setsid -w", "exec setsid -w " + bin + "\n"},
  };
  struct Case {
    const char* name;
    std::function<void(const LlmServerHandle&)> end;
  } cases[] = {
      {"the shutdown", [](const LlmServerHandle&) { kill_spawned_llms(); }},
      {"a kill", [](const LlmServerHandle& h) { EXPECT_TRUE(h.proc->kill()); }},
      {"the wrapper ending alone",
       [](const LlmServerHandle& h) {
         ASSERT_EQ(::kill(h.proc->pid(), SIGKILL), 0);
         EXPECT_TRUE(testing::wait_until([&] { return h.proc->poll().has_value(); }, 60.0));
       }},
  };
  for (const Wrapper& w : wrappers) {
    const std::string wrapper = dir_.write(std::string("wrapper ") + w.name, "#!/bin/sh\n" + w.script);
    std::filesystem::permissions(wrapper, std::filesystem::perms(0755));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(w.name) + ", " + c.name);
      testing::TempDir role;
      const std::string model = role.write("model.gguf", "weights\n");
      std::optional<LlmServerHandle> h = _spawn_llm_server(wrapper, model, {});
      ASSERT_TRUE(h);
      EXPECT_EQ(tamberlow::testing::pids_with_arg(model).size(), 2u);  // the wrapper and its server
      c.end(*h);
      EXPECT_TRUE(tamberlow::testing::wait_no_process_with(model, 60.0))
          << tamberlow::testing::pids_with_arg(model).size();
    }
  }
  const std::string detaching = dir_.write("wrapper detaching", "#!/bin/sh\nexec setsid -f " + bin + "\n");
  std::filesystem::permissions(detaching, std::filesystem::perms(0755));
  testing::TempDir role;
  const std::string model = role.write("model.gguf", "weights\n");
  std::string why;
  EXPECT_FALSE(_spawn_llm_server(detaching, model, {}, &why));
  EXPECT_TRUE(why.starts_with("the server ended while starting (exit status 0)")) << why;
  EXPECT_TRUE(tamberlow::testing::wait_no_process_with(model, 60.0)) << tamberlow::testing::pids_with_arg(model).size();
}

// The record of a killed daemon's servers ends a group only through a
// process that daemon started and that is still in it: a recorded process
// with another start time now (its pid reused) is left alone with its
// group, and one that left its group is ended alone.
TEST_F(LlmServerTest, TheRecordEndsAGroupOnlyThroughAProcessItStarted) {
  const auto ticks = [](pid_t p) { return base::process_start_ticks(p).value_or(0); };
  std::optional<base::Child> dead = base::spawn({"sleep", "30"});
  ASSERT_TRUE(dead);
  const unsigned long long dead_start = ticks(dead->pid);
  dead->signal(SIGKILL);
  dead->wait();
  // Groups of a leader and two followers of a file of their own.
  auto family = [&](const std::string& name) {
    base::SpawnOptions group;
    group.new_group = true;
    const std::string file = dir_.write(name, "");
    std::optional<base::Child> leader =
        base::spawn({"sh", "-c", "tail -f \"$0\" & tail -f \"$0\"; wait", file}, group);
    EXPECT_TRUE(leader);
    EXPECT_TRUE(testing::wait_until([&] { return base::process_group_members(leader->pid).size() == 3; }, 60.0));
    return std::make_pair(std::move(*leader), file);
  };
  auto [ended, ended_file] = family("ended");
  auto [reused, reused_file] = family("reused");
  auto [stays, stays_file] = family("stays");
  base::SpawnOptions own;
  own.new_group = true;
  std::optional<base::Child> moved = base::spawn({"tail", "-f", dir_.write("moved", "")}, own);
  ASSERT_TRUE(moved);
  auto follower = [&](pid_t leader) {
    for (const base::ProcessId& m : base::process_group_members(leader)) {
      if (m.pid != leader) return m;
    }
    return base::ProcessId{};
  };
  auto line = [&](pid_t pid, unsigned long long start, pid_t group) {
    return base::dump_compact(base::Json{{"daemon", dead->pid},
                                         {"daemon_start", dead_start},
                                         {"pid", pid},
                                         {"start", start},
                                         {"group", group},
                                         {"exe", base::process_program(pid).value_or("?")}}) +
           "\n";
  };
  const base::ProcessId a = follower(ended.pid);
  const base::ProcessId b = follower(reused.pid);
  const std::string record = dir_.write("model-servers.jsonl", line(a.pid, a.start, ended.pid) +
                                                                   line(b.pid, b.start + 1, reused.pid) +
                                                                   line(moved->pid, ticks(moved->pid), stays.pid));
  EXPECT_EQ(reap_recorded_servers(record), 2);
  EXPECT_EQ(ended.wait(), 128 + SIGKILL);
  EXPECT_TRUE(tamberlow::testing::wait_no_process_with(ended_file, 60.0));
  EXPECT_EQ(moved->wait(), 128 + SIGKILL);
  EXPECT_FALSE(reused.poll());
  EXPECT_FALSE(stays.poll());
  EXPECT_EQ(tamberlow::testing::pids_with_arg(reused_file).size(), 3u);  // all of the group
  EXPECT_EQ(tamberlow::testing::pids_with_arg(stays_file).size(), 3u);
  EXPECT_EQ(base::read_file(record).value_or("?"), "");  // every line of a dead daemon goes
  for (base::Child* c : {&reused, &stays}) {
    c->signal_group(SIGKILL);
    c->wait();
  }
}

TEST_F(LlmServerTest, ServersInheritNoDescriptorOfOurs) {
  // A descriptor deliberately left open across exec.
  const std::string secret = dir_.write("secret", "x");
  int fd = ::open(secret.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto h = start();
  ::close(fd);
  ASSERT_TRUE(h);
  namespace fs = std::filesystem;
  const fs::path fds = "/proc/" + std::to_string(h->proc->pid()) + "/fd";
  int count = 0;
  for (const auto& entry : fs::directory_iterator(fds)) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(entry.path(), ec).string(), secret);
    ++count;
  }
  EXPECT_GT(count, 2);
}

}  // namespace
}  // namespace tamberlow::model_runtime
