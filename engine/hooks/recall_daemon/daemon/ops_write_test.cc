// The write ops through a real daemon child and its socket, on memory files
// written byte for byte.
#include "engine/base/files.h"
#include "engine/hooks/_embedding_cache/embedding_cache.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <gtest/gtest.h>

#include <string>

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
    return daemon.call(Json{{"op", "erase"}, {"ws", "w"}, {"root", project.path()}, {"id", id}});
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

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
