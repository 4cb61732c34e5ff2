/*
 * Exercises the model folder lookup and the download path against servers on the loopback
 * interface, so no request goes to the real hub. The fixture points HOME and the models variable
 * into a temporary folder and records log messages, which the tests compare with the files left on
 * disk and the server's request counts. Most download tests start a server, register bodies under
 * the paths taken from MODELS(), then create a ScopedTestHub that supplies the server's origin
 * and, where needed, digests. The server has to exist first because its port is part of that
 * origin.
 */
#include "engine/hooks/_weights_download/weights_download.h"

#include "engine/base/files.h"
#include "engine/base/hash.h"
#include "engine/base/text.h"
#include "engine/hooks/_statedir/statedir.h"
#include "engine/hooks/_weights_download/hub_seam.h"
#include "engine/hooks/_weights_download/test_hub_server.h"
#include "engine/testing/testing.h"

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tamberlow::weights_download {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The path a key's file has on the hub.
std::string hub_path(const std::string& key) {
  // Takes the path from the real table by cutting HF off the url, so the test server is asked for
  // the same path the hub would be.
  for (const auto& [name, spec] : MODELS()) {
    if (name == key) return spec.url.substr(HF.size());
  }
  return "";
}

// Answers every connection with bytes that are not HTTP at all.
class GarbageServer {
 public:
  // Everything the thread uses is set up before the thread starts, and the socket is already
  // listening when the constructor returns, so a client may connect at once.
  GarbageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which lets the system choose a free one and keeps
    // parallel test runs from colliding.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Reads the address back to learn which port the system chose.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The flag is checked after accept as well, so a connection that arrives during shutdown
        // is closed without an answer and the loop still ends.
        if (c < 0 || stopping_) {
          if (c >= 0) ::close(c);
          return;
        }
        // Takes in the request before replying. Closing a TCP socket with unread input can reset
        // the connection, and the client might then never see the reply.
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        // The length passed to write is one less than the array's size, which leaves out the
        // terminating NUL.
        const char reply[] = "SPDY/9 what\r\n\x01\x02\r\n\r\n";
        (void)::write(c, reply, sizeof reply - 1);
        ::close(c);
      }
    });
  }
  // The order matters: set the flag, shut the socket down to wake a blocked accept, join, and only
  // then close. Closing first could let the number of the descriptor be reused while the thread
  // still calls accept on it.
  ~GarbageServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it while the server thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// HOME and the models folder inside a temporary folder, so nothing of the
// real user is seen or touched.
class WeightsTest : public ::testing::Test {
 protected:
  WeightsTest() {
    env_.set("HOME", dir_.file("home"));
    env_.set("TAMBERLOW_MEMORY_MODELS", models());
  }
  // The folder is not created here, which lets a test check that nothing was made.
  std::string models() const { return dir_.file("models"); }
  std::string dest(const std::string& key) const { return models() + "/" + key + "/model.gguf"; }
  // The returned writer holds a pointer to the fixture, so it must not be used after the test
  // ends.
  LogWriter logger() {
    return [this](const std::string& m) { log_.push_back(m); };
  }

  // Declared before env_, so it is destroyed after it: the folder outlasts the guard whose
  // variables point into it.
  testing::TempDir dir_;
  testing::EnvGuard env_;
  std::vector<std::string> log_;
};

// Takes the sources of the folder in turn: the variable, then the data root with no editor folder
// present, then editor folders, and finally the variable again over all of them.
TEST_F(WeightsTest, ModelsFolderPrecedence) {
  EXPECT_EQ(models_dir(), models());
  env_.set("TAMBERLOW_MEMORY_MODELS", "~/models");  // used as it stands
  EXPECT_EQ(models_dir(), "~/models");
  EXPECT_EQ(model_path("anything"), "~/models/anything/model.gguf");

  env_.set("TAMBERLOW_MEMORY_MODELS", "");  // empty counts as unset
  const std::string data_root_models = statedir::TAMBERLOW_ROOT() + "/memory-models";
  EXPECT_EQ(_extension_models_dir(), std::nullopt);
  EXPECT_EQ(models_dir(), data_root_models);

  // The %s stands for the editor's name and is filled in by the lambda below. The .config part
  // matches the branch of _extension_models_dir for systems other than macOS and Windows.
  const std::string storage = dir_.file("home/.config/%s/User/globalStorage/tamberlow.tamberlow/memory-models");
  auto editor = [&](const std::string& name) { return base::replace_all(storage, "%s", name); };
  // Another role's file does not make an editor folder count.
  dir_.write("home/.config/Code/User/globalStorage/tamberlow.tamberlow/memory-models/reranker/model.gguf", "x");
  EXPECT_EQ(models_dir(), data_root_models);

  // Cursor comes first although it is later in the list. When Code's file is added afterwards the
  // answer changes, which shows that list order decides and that nothing is cached between calls.
  dir_.write("home/.config/Cursor/User/globalStorage/tamberlow.tamberlow/memory-models/embed/model.gguf", "x");
  EXPECT_EQ(models_dir(), editor("Cursor"));
  dir_.write("home/.config/Code/User/globalStorage/tamberlow.tamberlow/memory-models/embed/model.gguf", "x");
  EXPECT_EQ(models_dir(), editor("Code"));  // earlier in the list wins
  // The other roles are looked for (and downloaded) there too.
  EXPECT_EQ(model_path("reranker"), editor("Code") + "/reranker/model.gguf");

  env_.set("TAMBERLOW_MEMORY_MODELS", models());
  EXPECT_EQ(models_dir(), models());  // the variable outranks an editor folder
}

TEST_F(WeightsTest, TableOrderAndAddresses) {
  std::vector<std::string> keys;
  for (const auto& [key, spec] : MODELS()) {
    keys.push_back(key);
    EXPECT_THAT(spec.url, StartsWith(std::string(HF) + "/")) << key;
    EXPECT_EQ(spec.sha256, "") << key;  // not pinned: see the table's comment
  }
  EXPECT_THAT(keys, ElementsAre("embed", "reranker", "extractor"));
  EXPECT_EQ(hub_path("reranker"), "/gpustack/bge-reranker-v2-m3-GGUF/resolve/main/bge-reranker-v2-m3-Q8_0.gguf");
  // No ScopedTestHub is alive here, so the address must come back unchanged.
  EXPECT_EQ(_hub_address(std::string(HF) + "/a/b"), std::string(HF) + "/a/b");
}

TEST_F(WeightsTest, InstalledFileRuleAndVerifiedDownload) {
  TestHubServer hub;
  // Large enough to pass the size rule, so the downloaded file would count as installed on a later
  // call.
  const std::string blob = test_blob(1500000);
  hub.serve(hub_path("embed"), blob);
  ScopedTestHub seam(hub.origin(), {{"embed", base::sha256_hex(blob)}});

  // Exactly 1,000,000 bytes counts as missing and is fetched again.
  dir_.write("models/embed/model.gguf", std::string(1000000, 'z'));
  EXPECT_EQ(ensure_model("embed", logger()), dest("embed"));
  EXPECT_TRUE(base::read_file(dest("embed")) == blob);
  EXPECT_FALSE(base::file_exists(dest("embed") + ".part"));
  // Just the start and end messages: 1,500,000 bytes is far below the first 100 MiB step, and no
  // running total here falls inside the window at zero.
  EXPECT_THAT(log_, ElementsAre("tamberlow-memory: downloading semantic embeddings (Qwen3-Embedding-0.6B) "
                                "(~600 MB, one-time)...\n",
                                "tamberlow-memory: embed ready (sha256 verified).\n"));
  EXPECT_EQ(hub.hits(hub_path("embed")), 1);

  // One byte more is installed: no transfer, no check, no message.
  log_.clear();
  dir_.write("models/embed/model.gguf", std::string(1000001, 'z'));
  EXPECT_EQ(ensure_model("embed", logger()), dest("embed"));
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(hub.hits(hub_path("embed")), 1);
}

TEST_F(WeightsTest, RedirectAndProgressOfASmallBody) {
  TestHubServer hub;
  // Smaller than the installed-file limit, yet the path is still returned: the size rule judges a
  // file that is already there, while a finished download is judged by its digest.
  const std::string blob = test_blob(600000);
  // The hub path answers with a redirect only, so the test passes only if the transfer follows it
  // to the second path.
  hub.redirect(hub_path("extractor"), "/cdn/blob");
  hub.serve("/cdn/blob", blob);
  ScopedTestHub seam(hub.origin(), {{"extractor", base::sha256_hex(blob)}});

  EXPECT_EQ(ensure_model("extractor", logger()), dest("extractor"));
  EXPECT_TRUE(base::read_file(dest("extractor")) == blob);
  // A first read shorter than 1 MiB fires the progress rule with 0.
  EXPECT_THAT(log_, ElementsAre(HasSubstr("downloading capture extractor (Qwen3-4B) (~3300 MB"),
                                "tamberlow-memory: extractor 0 MB...\n",
                                "tamberlow-memory: extractor ready (sha256 verified).\n"));
}

TEST_F(WeightsTest, FailuresLeaveNothingBehind) {
  TestHubServer hub;
  const std::string blob = test_blob(1200000);
  // Well formed, so it passes the pin check and the transfer starts. A malformed digest would be
  // refused before any request was made.
  const std::string wrong(64, 'a');
  ScopedTestHub seam(hub.origin(), {{"embed", wrong}, {"reranker", wrong}});
  const std::string got16 = base::sha256_hex(blob).substr(0, 16);

  // Each arrange step replaces what the embed path answers, so the cases can share one server. An
  // empty body is a completed transfer and is caught by the digest, while the 404 and the broken
  // connection are transfer errors.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {"digest mismatch", [&] { hub.serve(hub_path("embed"), blob); },
       "tamberlow-memory: embed FAILED integrity check (sha256 " + got16 +
           ", expected aaaaaaaaaaaaaaaa) \xE2\x80\x94 file discarded.\n"},
      {"empty body", [&] { hub.serve(hub_path("embed"), ""); },
       "tamberlow-memory: embed FAILED integrity check (sha256 e3b0c44298fc1c14, expected aaaaaaaaaaaaaaaa) "
       "\xE2\x80\x94 file discarded.\n"},
      {"not found", [&] { hub.forget(hub_path("embed")); },
       "tamberlow-memory: download of embed FAILED: The requested URL returned error: 404\n"},
      {"cut short", [&] { hub.cut_short(hub_path("embed"), blob); }, "tamberlow-memory: download of embed FAILED: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    log_.clear();
    dir_.write("models/embed/model.gguf", "stub");  // too small to count; must survive a failure
    EXPECT_EQ(ensure_model("embed", logger()), std::nullopt);
    // The start message and exactly one failure message.
    ASSERT_EQ(log_.size(), 2u);
    // Compares only the beginning, because for the broken connection the rest of the text comes
    // from the transfer code.
    EXPECT_THAT(log_[1], StartsWith(c.message));
    EXPECT_EQ(log_[1].back(), '\n');
    EXPECT_FALSE(base::file_exists(dest("embed") + ".part"));
    EXPECT_EQ(base::read_file(dest("embed")), "stub");
  }

  // A rename that fails (a folder where the file goes) takes the failure path too.
  log_.clear();
  hub.serve(hub_path("reranker"), blob);
  // Replaces the digests set above. The correct one is needed here, since a mismatch would end the
  // call before it reached the rename.
  ScopedTestHub right(hub.origin(), {{"reranker", base::sha256_hex(blob)}});
  // A file cannot be renamed over a folder. The folder's own size is also far below the
  // installed-file limit, so it is not taken for a model.
  std::filesystem::create_directories(dest("reranker") + "/in-the-way");
  EXPECT_EQ(ensure_model("reranker", logger()), std::nullopt);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_THAT(log_[1], StartsWith("tamberlow-memory: download of reranker FAILED: cannot rename"));
  EXPECT_FALSE(base::file_exists(dest("reranker") + ".part"));
}

TEST_F(WeightsTest, UnpinnedDigestRefusesTheDownload) {
  TestHubServer hub;
  hub.serve(hub_path("embed"), test_blob(1200000));
  // The body is served and the address redirected, so the refusal can come only from the digest
  // check.
  ScopedTestHub seam(hub.origin());  // the table's own (empty) digests

  EXPECT_EQ(ensure_model("embed", logger()), std::nullopt);
  // No request at all: the refusal happens before the transfer, not after it.
  EXPECT_EQ(hub.hits(hub_path("embed")), 0);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0],
            "tamberlow-memory: download of embed FAILED: no sha256 digest is pinned for this file, so it "
            "is not downloaded; put the file in place by hand as " +
                dest("embed") + "\n");
  EXPECT_TRUE(base::is_dir(models() + "/embed"));  // ready for the file put in by hand
}

TEST_F(WeightsTest, EnsureAllGoesOnAfterAFailure) {
  TestHubServer hub;
  const std::string embed = test_blob(1100000), extractor = test_blob(1300000);
  hub.serve(hub_path("embed"), embed);
  hub.serve(hub_path("extractor"), extractor);  // the reranker's path answers 404
  // The reranker needs a well-formed digest as well, or it would be refused without a request and
  // the 404 would never be seen.
  ScopedTestHub seam(hub.origin(), {{"embed", base::sha256_hex(embed)},
                                    {"reranker", std::string(64, 'b')},
                                    {"extractor", base::sha256_hex(extractor)}});

  ModelPaths paths = ensure_all(logger());
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], (std::pair<std::string, OptStr>{"embed", dest("embed")}));
  EXPECT_EQ(paths[1], (std::pair<std::string, OptStr>{"reranker", std::nullopt}));
  EXPECT_EQ(paths[2], (std::pair<std::string, OptStr>{"extractor", dest("extractor")}));
  // One request shows both that the reranker was tried and that a 404 is not retried.
  EXPECT_EQ(hub.hits(hub_path("reranker")), 1);
}

TEST_F(WeightsTest, EnsureAllLeavesThePickedKeysAlone) {
  TestHubServer hub;
  const std::string embed = test_blob(1100000);
  // Every key has a valid body and digest, so a key that was wrongly fetched would succeed and
  // show up in the checks below.
  for (const char* key : {"embed", "reranker", "extractor"}) hub.serve(hub_path(key), embed);
  ScopedTestHub seam(hub.origin(), {{"embed", base::sha256_hex(embed)},
                                    {"reranker", base::sha256_hex(embed)},
                                    {"extractor", base::sha256_hex(embed)}});
  dir_.write("models/extractor/model.gguf", std::string(1000001, 'z'));  // installed, and still not looked for

  // Picks every key except embed.
  ModelPaths paths = ensure_all(logger(), [](std::string_view key) { return key != "embed"; });
  EXPECT_THAT(paths, ElementsAre(std::pair<std::string, OptStr>{"embed", dest("embed")},
                                 std::pair<std::string, OptStr>{"reranker", std::nullopt},
                                 std::pair<std::string, OptStr>{"extractor", std::nullopt}));
  EXPECT_EQ(hub.hits(hub_path("reranker")), 0);
  // Calling ensure_model would have made the role folder even for a failed download, so its
  // absence shows the key was skipped altogether.
  EXPECT_FALSE(base::file_exists(models() + "/reranker"));
  for (const std::string& m : log_) EXPECT_THAT(m, ::testing::Not(HasSubstr("reranker"))) << m;
}

TEST_F(WeightsTest, MalformedResponsesTakeTheFailurePath) {
  GarbageServer garbage;
  // Well formed, so that each of the three keys gets as far as contacting the server.
  const std::string pin(64, 'c');
  ScopedTestHub seam(garbage.origin(), {{"embed", pin}, {"reranker", pin}, {"extractor", pin}});

  ModelPaths paths = ensure_all(logger());  // never throws for what the peer sends
  ASSERT_EQ(paths.size(), 3u);
  for (const auto& [key, path] : paths) {
    EXPECT_EQ(path, std::nullopt) << key;
    EXPECT_FALSE(base::file_exists(dest(key) + ".part")) << key;
  }
  int failures = 0;
  // Adds 1 for each matching message. The colon matters: a digest mismatch logs " FAILED integrity
  // check" and would not be counted, so a total of 3 means each transfer itself was rejected.
  for (const std::string& m : log_) failures += m.find(" FAILED: ") != std::string::npos;
  EXPECT_EQ(failures, 3);
}

TEST_F(WeightsTest, ErrorsThatReachTheCaller) {
  // An unknown key fails before any message or folder.
  EXPECT_THROW(ensure_model("rerank", logger()), std::out_of_range);
  EXPECT_TRUE(log_.empty());
  // The key is looked up before create_directories runs, so a mistyped key leaves no stray folder.
  EXPECT_FALSE(base::file_exists(models()));

  // A models "folder" that is a file: the role folder cannot be made.
  dir_.write("models", "not a folder");
  EXPECT_THROW(ensure_model("embed", logger()), std::filesystem::filesystem_error);
  // Unlike a failed download, this exception is not turned into nullopt and leaves ensure_all at
  // the first key.
  EXPECT_THROW(ensure_all(logger()), std::filesystem::filesystem_error);
  // The role folder is made before the start message is sent, so nothing has been logged when the
  // exception leaves.
  EXPECT_TRUE(log_.empty());
}

}  // namespace
}  // namespace tamberlow::weights_download
