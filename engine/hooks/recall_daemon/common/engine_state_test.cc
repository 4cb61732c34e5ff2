/*
 * Runs four writers against one reader on the shared set of seen roots, to show that snapshots
 * never shrink and no insert is lost.
 */
#include "engine/hooks/recall_daemon/common/engine_state.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tamberlow::recall_daemon {
namespace {

TEST(EngineState, SeenRootsSnapshotsAreConsistentUnderConcurrentAdds) {
  EngineState state("");
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t) {
    adders.emplace_back([&state, t] {
      // 250 values of `i % 250` times 2 of `t % 2` make 500 distinct roots, each added four times.
      for (int i = 0; i < 500; ++i) state.add_seen_root("/r/" + std::to_string(i % 250) + "/" + std::to_string(t % 2));
    });
  }
  std::size_t last = 0;
  for (int i = 0; i < 200; ++i) {
    const std::size_t n = state._seen_roots.snapshot().size();
    EXPECT_GE(n, last);  // the set only grows
    last = n;
  }
  for (std::thread& t : adders) t.join();
  EXPECT_EQ(state._seen_roots.snapshot().size(), 500u);
}

}  // namespace
}  // namespace tamberlow::recall_daemon
