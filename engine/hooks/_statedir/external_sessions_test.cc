/*
 * Drives the registry of external sessions on real folders below the fixture's root. A test
 * usually puts a meta.json in place by hand, sets up a process table with FakePs, passes a hook
 * payload to note_external_session, touch_external_session or drop_external_session, and then
 * reads the folders back. Whether the editor variable is set, and which commands the table holds,
 * decide if a registration is kept and with what kind. The last test runs a drop in a second
 * thread to check the registry lock.
 */
#include "engine/base/json_text.h"
#include "engine/base/process.h"
#include "engine/hooks/_statedir/internal.h"
#include "engine/hooks/_statedir/test_support.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace tamberlow::statedir::test {
namespace {

class RegistryTest : public StateDirTest {
 protected:
  // The search for the host starts at this process's parent, so the fake tables need a row for its
  // real id.
  const long long parent = ::getppid();
  const std::string tp = "/t/proj/s.jsonl";

  Json payload(const std::string& sid, const std::string& cwd = "/work/app") const {
    return Json{{"transcript_path", tp}, {"cwd", cwd}, {"session_id", sid}};
  }
  std::string agents() const { return in_root("proj/agents"); }
  std::string folder(const std::string& sid) const { return agents() + "/ext__" + sid; }
  std::string meta(const std::string& sid) const { return folder(sid) + "/meta.json"; }
  void write_meta_text(const std::string& sid, const std::string& text) const {
    std::filesystem::create_directories(folder(sid));
    std::ofstream(meta(sid)) << text;
  }
  // Compact text, whereas a registration writes spaces after colons and commas; an unchanged file
  // can thus be told from a rewritten one.
  void write_meta(const std::string& sid, const Json& record) const { write_meta_text(sid, record.dump()); }
  Json read_meta(const std::string& sid) const { return Json::parse(slurp(meta(sid))); }
  static std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
  static void age(const std::string& path) {
    struct utimbuf old {1000, 1000};
    ASSERT_EQ(::utime(path.c_str(), &old), 0);
  }
  static long long mtime(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
  }
  // The id of a process that has just ended.
  static long long gone_pid() {
    auto child = base::spawn({"true"});
    // The wait has to come first: a child that has ended but was not waited for still answers
    // signal 0 and would count as alive.
    child->wait();
    return child->pid;
  }
  void in_editor() { env.set("TERM_PROGRAM", "vscode"); }
};

TEST_F(RegistryTest, NextNameIsOneAboveTheHighest) {
  EXPECT_EQ(_next_external_name(agents()), "External Agent 1");  // no folder at all
  write_meta_text("a", R"({"name": "External Agent 1"})");
  write_meta_text("b", R"({"name": "External Agent 3"})");
  EXPECT_EQ(_next_external_name(agents()), "External Agent 4");
  std::filesystem::remove_all(folder("a"));
  std::filesystem::remove_all(folder("b"));
  write_meta_text("c", R"({"name": "External Agent 2"})");
  EXPECT_EQ(_next_external_name(agents()), "External Agent 3");

  // Records that do not count.
  write_meta_text("d", R"j({"name": "External Agent 40 (old)"})j");
  write_meta_text("e", R"({"name": "external agent 41"})");
  write_meta_text("f", R"({"name": "Agent 42"})");
  write_meta_text("g", R"(["External Agent 43"])");
  write_meta_text("h", "{broken");
  write_meta_text("i", "{\"name\": \"External Agent 44\xff\"}");
  write_meta_text("j", R"({"name": 45})");
  write_meta_text("k", R"({"other": 1})");
  // The name would count, but the folder lacks the "ext__" prefix and is passed over.
  std::filesystem::create_directories(agents() + "/other");
  std::ofstream(agents() + "/other/meta.json") << R"({"name": "External Agent 46"})";
  EXPECT_EQ(_next_external_name(agents()), "External Agent 3");

  write_meta_text("l", R"({"name": "External Agent  6 "})");  // spacing around the number is fine
  EXPECT_EQ(_next_external_name(agents()), "External Agent 7");
}

TEST_F(RegistryTest, FirstRegistrationInTheEditor) {
  in_editor();
  // Each row holds a process id, its parent's id and its command. The walk goes from the shell to
  // 9001, whose command is claude, and both ids end up in "ancestors".
  FakePs ps(env, {{parent, 9001, "/bin/zsh"}, {9001, 1, "/usr/local/bin/claude"}});
  note_external_session(payload("s1", "/work/café"));
  EXPECT_EQ(slurp(meta("s1")), "{\"sessionId\": \"s1\", \"cwd\": \"/work/caf\\u00e9\", \"pid\": 9001, "
                               "\"kind\": \"cli\", \"ancestors\": [" +
                                   std::to_string(parent) + ", 9001], \"name\": \"External Agent 1\"}");
  EXPECT_EQ(entries(folder("s1")), std::set<std::string>{"meta.json"}) << "no temporary file left";

  // An empty cwd in the payload: the registering process's folder.
  note_external_session(payload("s2", ""));
  EXPECT_EQ(read_meta("s2")["cwd"], std::filesystem::current_path().string());
  // The name is chosen while "s1" is still there, hence 2; only after the write is "s1" dropped,
  // for it has the same host 9001.
  EXPECT_EQ(read_meta("s2")["name"], "External Agent 2");
}

TEST_F(RegistryTest, OutsideTheEditorOnlyPanelSessionsBelong) {
  {
    FakePs ps(env, {{parent, 1, "/usr/local/bin/claude"}});
    note_external_session(payload("cli"));
    EXPECT_FALSE(exists(folder("cli")));
    EXPECT_TRUE(std::filesystem::is_directory(agents()));
  }
  {
    FakePs ps(env, {{parent, 1, "node /x/anthropic.claude-code/cli.js"}});
    note_external_session(payload("panel"));
    EXPECT_EQ(read_meta("panel")["kind"], "panel");
  }
  // A previous record that is not "panel" goes before its host is even asked about.
  for (const Json& prev : {Json{{"kind", "cli"}, {"pid", ::getpid()}}, Json{{"pid", ::getpid()}}}) {
    write_meta("old", prev);
    FakePs ps(env, {{parent, 1, "node /x/anthropic.claude-code/cli.js"}});
    note_external_session(payload("old"));
    EXPECT_FALSE(exists(folder("old"))) << prev.dump();
    // This process is alive, so asking about the host first would have kept the record. The return
    // also comes before the ancestor search, though the table would have answered "panel".
    EXPECT_EQ(ps.calls(), 0);
  }
}

TEST_F(RegistryTest, LiveHostOnlyRefreshesTheLastSeenTime) {
  const std::string pid_text = std::to_string(::getpid());
  // The shared liveness test refuses a text; the fallback reads it as a number,
  // and a pid that cannot be read at all keeps the registration.
  for (const Json& pid : {Json(::getpid()), Json(pid_text), Json("not-a-pid")}) {
    const Json prev{{"sessionId", "s1"}, {"cwd", "/old"}, {"pid", pid}, {"kind", "panel"}, {"name", "External Agent 7"}};
    write_meta("s1", prev);
    age(meta("s1"));
    FakePs ps(env, {{parent, 1, "/usr/local/bin/claude"}});
    note_external_session(payload("s1", "/new"));
    // A rewrite would have brought "/new" and other spacing, so equal text means that only the
    // time was touched.
    EXPECT_EQ(slurp(meta("s1")), prev.dump()) << pid.dump();
    EXPECT_GT(mtime(meta("s1")), 1000) << pid.dump();
    EXPECT_EQ(ps.calls(), 0);
  }
}

TEST_F(RegistryTest, GoneHostIsReplacedKeepingNameAndCarriedKeys) {
  // Each key has its own fate: "name", "muted" and "beep" are kept, the last even with a null
  // value; "extra" is lost, and "cwd", "pid" and "ancestors" are taken afresh.
  const Json prev{{"sessionId", "s1"}, {"cwd", "/old"}, {"pid", gone_pid()}, {"kind", "panel"},
                  {"ancestors", {1}}, {"name", "External Agent 3"}, {"beep", nullptr},
                  {"extra", 1},       {"muted", true}};
  write_meta("s1", prev);
  FakePs ps(env, {{parent, 9001, "sh"}, {9001, 1, "node /h/.vscode/extensions/x/claude"}});
  note_external_session(payload("s1"));
  const Json want = Json::parse(R"({"sessionId": "s1", "cwd": "/work/app", "pid": 9001, "kind": "panel",
      "ancestors": [)" + std::to_string(parent) + R"(, 9001], "name": "External Agent 3", "muted": true, "beep": null})");
  EXPECT_EQ(read_meta("s1"), want);
  // The carried keys follow the order of kCarriedKeys, so "muted" comes before "beep" although the
  // old record had them the other way round.
  EXPECT_EQ(read_meta("s1").dump(), want.dump()) << "key order";
}

TEST_F(RegistryTest, NoHostFound) {
  in_editor();
  FakePs ps(env, {{parent, 1, "/bin/bash"}});
  note_external_session(payload("s1"));
  EXPECT_TRUE(read_meta("s1")["pid"].is_null());
  EXPECT_TRUE(read_meta("s1")["kind"].is_null());

  // Outside the editor a gone host of kind "panel" keeps its kind.
  env.unset("TERM_PROGRAM");
  // A null pid counts as a gone host, so the record is built again. The search finds no kind, and
  // without the one taken over from the old record the session would be removed.
  write_meta("s2", Json{{"pid", nullptr}, {"kind", "panel"}, {"name", "External Agent 9"}});
  note_external_session(payload("s2"));
  EXPECT_EQ(read_meta("s2")["kind"], "panel");
  EXPECT_TRUE(read_meta("s2")["pid"].is_null());
  EXPECT_EQ(read_meta("s2")["name"], "External Agent 9");
}

TEST_F(RegistryTest, SameHostUnderAnotherSessionReplacesIt) {
  in_editor();
  write_meta("stale", Json{{"pid", 9001}, {"name", "External Agent 1"}});
  write_meta("other", Json{{"pid", 9002}, {"name", "External Agent 2"}});
  write_meta_text("junk", "[9001]");
  FakePs ps(env, {{parent, 9001, "sh"}, {9001, 1, "claude"}});
  note_external_session(payload("s1"));
  EXPECT_FALSE(exists(folder("stale")));
  EXPECT_TRUE(exists(folder("other")));
  EXPECT_TRUE(exists(folder("junk")));
  // Both old names, 1 and 2, still count when the name is chosen, since "stale" is dropped only
  // after the write.
  EXPECT_EQ(read_meta("s1")["name"], "External Agent 3");
}

TEST_F(RegistryTest, NameClashGoesToTheLaterFolderName) {
  in_editor();
  FakePs ps(env, {{parent, 1, "/bin/bash"}});  // no host: no same-host removal
  write_meta("m", Json{{"pid", nullptr}, {"name", "External Agent 1"}});
  write_meta("z", Json{{"pid", nullptr}, {"name", "External Agent 1"}});
  note_external_session(payload("z"));  // "ext__z" sorts after "ext__m": renamed
  EXPECT_EQ(read_meta("z")["name"], "External Agent 2");
  write_meta("a", Json{{"pid", nullptr}, {"name", "External Agent 1"}});
  note_external_session(payload("a"));  // "ext__a" sorts first: keeps its name
  EXPECT_EQ(read_meta("a")["name"], "External Agent 1");
  // Two records now show one name: a registration renames its own session and never another, so
  // "m" keeps it until it registers again.
  EXPECT_EQ(read_meta("m")["name"], "External Agent 1");
}

TEST_F(RegistryTest, WritesNeverShareATemporaryFile) {
  in_editor();
  FakePs ps(env, {{parent, 1, "claude"}});
  // Something occupying the old shared temporary name must not block the write.
  std::filesystem::create_directories(folder("s1") + "/meta.json.tmp/x");
  note_external_session(payload("s1"));
  EXPECT_EQ(read_meta("s1")["pid"], parent);
}

TEST_F(RegistryTest, FailedWritesAreGivenUpQuietly) {
  in_editor();
  write_meta("other", Json{{"pid", parent}, {"name", "External Agent 1"}});
  // A file cannot be renamed over a folder, so all three attempts fail, with a wait of 50 ms after
  // each.
  std::filesystem::create_directories(meta("s1") + "/x");  // a folder where the record goes
  FakePs ps(env, {{parent, 1, "claude"}});
  EXPECT_NO_THROW(note_external_session(payload("s1")));
  EXPECT_TRUE(std::filesystem::is_directory(meta("s1")));
  EXPECT_FALSE(exists(folder("other"))) << "the same-host step still runs";
}

TEST_F(RegistryTest, PayloadsWithoutAnAcceptableIdDoNothing) {
  in_editor();
  FakePs ps(env, {{parent, 1, "claude"}});
  for (const Json& p : {Json::object(), Json{{"session_id", "bad id"}, {"transcript_path", tp}}, Json("s1"),
                        Json{{"sessionId", "s1"}, {"transcript_path", tp}}}) {
    note_external_session(p);
    touch_external_session(p);
    drop_external_session(p);
  }
  env.set("TAMBERLOW_SUBPROCESS", "1");
  note_external_session(payload("s1"));
  // The id is checked before the registry is locked, and taking the lock would have made the
  // folders.
  EXPECT_FALSE(exists(root()));
  EXPECT_EQ(ps.calls(), 0);
}

TEST_F(RegistryTest, TouchAndDrop) {
  touch_external_session(payload("s1"));  // no folder yet: an empty one, no record
  // The call that looks up the session's folder makes it, but setting a time never creates a file.
  EXPECT_TRUE(std::filesystem::is_empty(folder("s1")));

  write_meta_text("s1", R"({"name": "External Agent 1"})");
  age(meta("s1"));
  touch_external_session(payload("s1"));
  EXPECT_GT(mtime(meta("s1")), 1000);
  EXPECT_EQ(slurp(meta("s1")), R"({"name": "External Agent 1"})");

  drop_external_session(payload("s1"));
  EXPECT_FALSE(exists(folder("s1")));
  EXPECT_NO_THROW(drop_external_session(payload("s1")));
}

// A session dropped while one of its hooks is registering it stays dropped:
// the drop waits for the registration and removes what it wrote.
std::thread g_dropper;
// A global, like the thread, because the hook is a plain function pointer and a lambda with
// captures does not convert to one.
Json g_drop_payload;

TEST_F(RegistryTest, DropDuringARegistrationIsNotUndone) {
  in_editor();
  FakePs ps(env, {{parent, 1, "claude"}});
  g_drop_payload = payload("s1");
  // The hook runs when the session's folder exists and the lock is held, just before the record is
  // written.
  internal::set_before_registry_write_for_testing([] {
    g_dropper = std::thread([] { drop_external_session(g_drop_payload); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a drop not held back is done by now
  });
  note_external_session(payload("s1"));
  internal::set_before_registry_write_for_testing(nullptr);
  // The join belongs after the registration: inside the hook it would wait for a drop that itself
  // waits for the lock.
  g_dropper.join();
  EXPECT_FALSE(exists(folder("s1")));
}

}  // namespace
}  // namespace tamberlow::statedir::test
