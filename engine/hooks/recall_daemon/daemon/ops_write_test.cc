// The write ops through a real daemon child and its socket, on memory files
// written byte for byte.
#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/hooks/_embedding_cache/embedding_cache.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace ec = embedding_cache;

const std::string X = "aaaaaaaa11111111aaaaaaaa11111111";
const std::string B = "bbbbbbbb22222222bbbbbbbb22222222";
const std::string C = "cccccccc33333333cccccccc33333333";
const std::string T = "2026-01-05T10:00:00+00:00";

std::string q(const std::string& s) { return "\"" + s + "\""; }

// Lines of the entries log: kept ones as they must stay, and those erase
// drops or changes.
const std::string kX1 = "{\"id\": " + q(X) + ", \"type\": \"semantic\", \"text\": \"the erased fact\", \"created_at\": " +
                        q(T) + ", \"valid_from\": " + q(T) + ", \"supersedes\": null, \"salience\": 0.5}";
const std::string kB = "{\"id\": " + q(B) + ", \"type\": \"procedural\", \"text\": \"the fact that replaced it\", " +
                       "\"created_at\": " + q(T) + ", \"supersedes\": " + q(X) + ", \"salience\": 0.7}";
const std::string kBAfter = "{\"id\": " + q(B) + ", \"type\": \"procedural\", \"text\": \"the fact that replaced it\", " +
                            "\"created_at\": " + q(T) + ", \"supersedes\": null, \"salience\": 0.7}";
// U+2028 inside the text is no line end; "é" stays as written.
const std::string kC = "{\"id\": " + q(C) + ", \"type\": \"entity\", \"text\": \"caf\xC3\xA9 one\xE2\x80\xA8two\", " +
                       "\"created_at\": " + q(T) + ",   \"salience\":0.6}";
const std::string kX2 = "{\"id\": " + q(X) + ", \"type\": \"semantic\", \"text\": \"the erased fact, again\"}";
const std::string kSide[] = {
    "{\"pin\": " + q(X) + ", \"value\": true, \"at\": " + q(T) + "}",
    "{\"invalidate\": " + q(X) + ", \"at\": " + q(T) + ", \"by\": \"feedback:wrong\"}",
    "{\"set_salience\": " + q(X) + ", \"value\": 0.9, \"at\": " + q(T) + "}",
    "{\"id\": " + q(X) + ", \"set\": {\"subject\": \"s\"}, \"at\": " + q(T) + "}",
    "{\"feedback\": " + q(X) + ", \"verdict\": \"helpful\", \"at\": " + q(T) + "}",
    "{\"feedback\": " + q(X) + ", \"verdict\": \"confirmed\", \"auto\": true, \"at\": " + q(T) + "}",
    "{\"use\": " + q(X) + ", \"at\": " + q(T) + "}",
};
const std::string kPinC = "{\"pin\": " + q(C) + ", \"value\": true, \"at\": " + q(T) + "}";

std::string lines_of(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

class EraseOpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.wait_listening()) << daemon.err(); }
  std::string mem() const { return entry_vault::dir_for_ref(project.path(), "project"); }
  std::string file(const std::string& name) const { return mem() + "/" + name; }
  Json erase(const std::string& id) const {
    // Long enough for an erase that waits for a live writer's copy.
    return daemon.call(Json{{"op", "erase"}, {"ws", "w"}, {"root", project.path()}, {"id", id}}, 90.0);
  }
  void write(const std::string& name, const std::string& text) const { ASSERT_TRUE(base::atomic_write(file(name), text)); }
  std::string read(const std::string& name) const { return base::read_file(file(name)).value_or("<missing>"); }

  tamberlow::testing::TempDir project;
  DaemonChild daemon{real_daemon()};
};

TEST_F(EraseOpTest, RemovesEveryTraceOfTheEntryAndLeavesEveryOtherByteAlone) {
  std::string log = kX1 + "\n" + kB + "\n" + kX2 + "\n";
  for (const std::string& side : kSide) log += side + "\n";
  log += kC + "\n\n{\"id\": \"broken\n[1, 2]\n" + kPinC + "\n";
  write("memory.jsonl", log);
  write("uses.jsonl", lines_of({"{\"use\": " + q(X) + ", \"at\": " + q(T) + "}", "{\"use\": " + q(C) + ", \"at\": " + q(T) + "}",
                                "{\"other\": " + q(X) + "}", "not json " + X}));
  const std::string other_edge = "{\"src\": " + q(X) + ", \"rel\": \"names\", \"dst\": \"n\", \"fact_id\": " + q(C) + "}";
  write("graph.jsonl", lines_of({"{\"src\": \"a\", \"rel\": \"uses\", \"dst\": \"b\", \"fact_id\": " + q(X) + "}",
                                 other_edge, "not an edge"}));
  write("assoc.jsonl", lines_of({"{\"co\": [\"a\", \"b\", " + q(X) + "]}", "{\"co\": [\"a\", " + q(X) + "]}",
                                 "{\"co\": [\"a\"]}", "{\"n\": 1}"}));
  const std::string ring = lines_of({"{\"at\": " + q(T) + ", \"ws\": \"w\", \"ids\": [" + q(X) + "]}"});
  write("injected-recent.jsonl", ring);
  write("core.md", "core text naming " + X + "\n");
  ec::_append_embed_vectors(mem(), {{X, {1.0, 0.0}}, {C, {0.0, 1.0}}, {B, {0.5, 0.5}}});

  EXPECT_EQ(erase(X), Json({{"ok", true}}));

  EXPECT_EQ(read("memory.jsonl"), kBAfter + "\n" + kC + "\n" + kPinC + "\n");
  // Only the records whose id field names the entry go; a line that merely
  // holds its id somewhere else is another record's business.
  EXPECT_EQ(read("uses.jsonl"), lines_of({"{\"use\": " + q(C) + ", \"at\": " + q(T) + "}", "{\"other\": " + q(X) + "}",
                                          "not json " + X}));
  EXPECT_EQ(read("graph.jsonl"), lines_of({other_edge, "not an edge"}));
  EXPECT_EQ(read("assoc.jsonl"), "{\"co\": [\"a\", \"b\"]}\n{\"n\": 1}\n");
  // The ring's record named the erased entry alone.
  EXPECT_EQ(read("injected-recent.jsonl"), "");
  EXPECT_EQ(read("core.md"), "core text naming " + X + "\n");
  std::shared_ptr<const ec::EmbeddingMap> vecs = ec::_load_embed_cache(mem());
  EXPECT_FALSE(vecs->contains(X));
  EXPECT_TRUE(vecs->contains(B));
  EXPECT_TRUE(vecs->contains(C));
  const std::string view = read("memory.md");
  EXPECT_NE(view.find("[m:" + B + "]"), std::string::npos) << view;
  EXPECT_NE(view.find("[m:" + C + "]"), std::string::npos) << view;
  EXPECT_EQ(view.find(X), std::string::npos) << view;
  EXPECT_EQ(tamberlow::testing::tmp_files(mem()), std::vector<std::string>{});

  // Gone everywhere: a second erase finds nothing.
  EXPECT_EQ(erase(X), Json({{"ok", false}, {"error", "unknown id"}}));
}

TEST_F(EraseOpTest, APrefixOrAnUnknownIdChangesNothing) {
  const std::string log = lines_of({kX1, kB});
  write("memory.jsonl", log);
  write("uses.jsonl", lines_of({"{\"use\": " + q(X) + "}"}));
  write("assoc.jsonl", lines_of({"{\"co\": [\"a\"]}"}));
  const Json no_id = {{"ok", false}, {"error", "id is required"}};
  for (const std::string& id : {X.substr(0, 12), std::string("unknown")}) EXPECT_EQ(erase(id), Json({{"ok", false}, {"error", "unknown id"}})) << id;
  EXPECT_EQ(erase(""), no_id);
  EXPECT_EQ(daemon.call(Json{{"op", "erase"}, {"root", project.path()}}), no_id);
  EXPECT_EQ(daemon.call(Json{{"op", "erase"}, {"root", project.path()}, {"id", 7}}), Json({{"ok", false}, {"error", "unknown id"}}));
  EXPECT_EQ(read("memory.jsonl"), log);
  EXPECT_EQ(read("uses.jsonl"), lines_of({"{\"use\": " + q(X) + "}"}));
  EXPECT_EQ(read("assoc.jsonl"), lines_of({"{\"co\": [\"a\"]}"}));
  EXPECT_FALSE(base::file_exists(file("memory.md")));
}

TEST_F(EraseOpTest, ALogThatIsNotUtf8FailsTheRequestAndStaysAsItWas) {
  const std::string log = lines_of({kX1, "{\"id\": \"other\", \"text\": \"caf\xE9\"}", kB});
  write("memory.jsonl", log);
  Json reply = erase(X);
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_NE(reply["error"].get<std::string>().find("not UTF-8"), std::string::npos) << reply.dump();
  EXPECT_EQ(read("memory.jsonl"), log);
}

// A live writer's temporary files: one holding a copy of the entry's line
// (a writer that read the log before the erase and has not found it
// replaced yet), and one of the uses that holds no copy and was last
// written an hour before (a writer stalled long ago). The erase takes the
// entry out of every file, waits for the copy, and says it is still held,
// naming it, in its reply and once in the log; the other is neither
// named nor waited for. Once the writer drops its copy, the erase asked
// again finds nothing of the entry left.
TEST_F(EraseOpTest, AnEraseSaysWhenALiveWritersCopyRemains) {
  write("memory.jsonl", lines_of({kX1, kB}));
  write("uses.jsonl", lines_of({"{\"use\": " + q(B) + ", \"at\": " + q(T) + "}"}));
  std::string copy, stalled;
  const base::UniqueFd copy_fd(base::create_unique_tmp(file("memory.jsonl"), copy));
  base::UniqueFd stalled_fd(base::create_unique_tmp(file("uses.jsonl"), stalled));
  ASSERT_GE(copy_fd.get(), 0);
  ASSERT_GE(stalled_fd.get(), 0);
  const std::string copied = lines_of({kX1}), other = lines_of({"{\"use\": " + q(B) + "}"});
  ASSERT_EQ(::write(copy_fd.get(), copied.data(), copied.size()), static_cast<ssize_t>(copied.size()));
  ASSERT_EQ(::write(stalled_fd.get(), other.data(), other.size()), static_cast<ssize_t>(other.size()));
  const struct timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::futimens(stalled_fd.get(), hour_ago), 0);

  const Json reply = erase(X);
  EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
  EXPECT_EQ(reply.value("copy", ""), copy) << reply.dump();
  const std::string error = reply.value("error", "");
  EXPECT_NE(error.find(copy + ", a temporary file a live writer still holds"), std::string::npos) << error;
  EXPECT_NE(error.find("Call erase again"), std::string::npos) << error;
  EXPECT_EQ(error.find(stalled), std::string::npos) << error;
  // The daemon's standard error is read by a thread of the test: wait for the line.
  EXPECT_TRUE(daemon.wait_err("erase of " + X + " not done: " + copy, 60.0)) << daemon.err();
  const std::string said = daemon.err();
  EXPECT_EQ(said.find("erase of " + X + " not done: " + copy), said.rfind("erase of " + X + " not done")) << said;
  // Out of every file but the live writer's copy.
  EXPECT_EQ(files_holding(mem(), X), std::vector<std::string>{copy.substr(mem().size() + 1)});
  EXPECT_EQ(read("memory.jsonl"), lines_of({kBAfter}));

  // The writer finds the log replaced and drops its copy.
  ASSERT_EQ(::unlink(copy.c_str()), 0);
  EXPECT_EQ(erase(X), Json({{"ok", false}, {"error", "unknown id"}}));
  EXPECT_EQ(files_holding(mem(), X), std::vector<std::string>{});
  EXPECT_TRUE(base::file_exists(stalled));
}

// A notes file of erased ids damaged by 256 MiB of zeros after its first
// line: the daemon reads it in bounded memory, goes on writing, and says
// once in its log that it is damaged.
TEST_F(EraseOpTest, ADamagedNotesFileIsReadInBoundedMemoryAndSaidInTheLog) {
  constexpr off_t kDamage = off_t{256} << 20;
  write("memory.jsonl", lines_of({kX1, kB, kC}));
  const std::string notes = file(".erased");
  write(".erased", "{\"erased\": \"00000000000000000000000000000000\"}\n");
  ASSERT_EQ(::truncate(notes.c_str(), kDamage), 0);  // the rest reads as zeros, and takes no disk
  // Each pin appends a side record about an entry, asking the notes first;
  // the erase appends its own notes after the damage.
  const auto pin = [&](const std::string& id, bool value) {
    return daemon.call(Json{{"op", "pin"}, {"root", project.path()}, {"id", id}, {"value", value}}, 90.0);
  };
  EXPECT_EQ(pin(B, true), Json({{"ok", true}}));
  EXPECT_EQ(erase(X), Json({{"ok", true}}));
  EXPECT_EQ(pin(C, true), Json({{"ok", true}}));
  EXPECT_EQ(pin(B, false), Json({{"ok", true}}));
  EXPECT_EQ(read("memory.jsonl").find(X), std::string::npos);
  EXPECT_NE(read("memory.jsonl").find("{\"pin\": " + q(C)), std::string::npos);

  const std::string damaged = notes + " is damaged: ";
  EXPECT_TRUE(daemon.wait_err(damaged, 60.0)) << daemon.err();
  const std::string said = daemon.err();
  EXPECT_EQ(said.find(damaged), said.rfind(damaged)) << said;
  const std::string status = base::read_file("/proc/" + std::to_string(daemon.pid()) + "/status").value_or("");
  const std::size_t hwm = status.find("VmHWM:");
  ASSERT_NE(hwm, std::string::npos) << status;
  EXPECT_LT(std::stoll(status.substr(hwm + 6)) * 1024, kDamage) << status.substr(hwm, 40);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
