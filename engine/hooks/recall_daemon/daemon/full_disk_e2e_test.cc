// A daemon that runs out of room: started under a file-size limit (writes
// past it fail with EFBIG, as they would with ENOSPC on a full disk), it
// refuses the write that does not fit, loses nothing already stored and
// keeps serving.
#include "engine/base/files.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <memory>
#include <string>
#include <thread>

namespace tamberlow::recall_daemon::testing {
namespace {

constexpr rlim_t kDiskRoom = 256 * 1024;

// The daemon inherits the limit at its start; this process gets its own
// back at once.
std::unique_ptr<DaemonChild> daemon_with_file_limit(rlim_t limit) {
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit low = saved;
  low.rlim_cur = limit;
  ::setrlimit(RLIMIT_FSIZE, &low);
  const std::string& url = standin_models::server_url();
  auto d = std::make_unique<DaemonChild>(real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}}));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  return d;
}

TEST(FullDisk, AWriteThatDoesNotFitIsRefusedAndTheDaemonKeepsServing) {
  (void)standin_models::server_url();  // started before the limit applies
  std::unique_ptr<DaemonChild> d = daemon_with_file_limit(kDiskRoom);
  ASSERT_TRUE(d->wait_listening()) << d->err();
  tamberlow::testing::TempDir project;
  const std::string log = entry_vault::jsonl_path(entry_vault::project_memory_dir(project.path()));
  auto remember = [&](const std::string& text) {
    return d->call({{"op", "remember"}, {"root", project.path()}, {"ws", "w1"}, {"text", text}}, 60.0);
  };

  const Json first = remember("The build uses pnpm, never npm.");
  ASSERT_TRUE(first.value("ok", false)) << first.dump();
  const std::string before = base::read_file(log).value_or("");
  ASSERT_FALSE(before.empty());

  // Larger than the room left: refused, never reported as stored.
  const Json big = remember("A very long fact " + std::string(kDiskRoom, 'z'));
  const bool claimed = big.value("ok", false) && big.contains("ids") && !big["ids"].empty() && !big["ids"][0].is_null();
  EXPECT_FALSE(claimed) << big.dump().substr(0, 300);
  EXPECT_EQ(base::read_file(log).value_or(""), before);

  ASSERT_TRUE(d->running()) << d->err();
  EXPECT_EQ(d->call({{"op", "ping"}})["ok"], true);
  const Json after = remember("Tests run with ctest.");
  EXPECT_TRUE(after.value("ok", false)) << after.dump();
  EXPECT_TRUE(base::read_file(log).value_or("").starts_with(before));
  EXPECT_EQ(d->err().find("Sanitizer"), std::string::npos) << d->err();
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
