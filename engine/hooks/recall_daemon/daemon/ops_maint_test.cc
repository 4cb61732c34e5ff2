// The maintenance ops through the router in process.
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/hooks/recall_daemon/daemon/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tamberlow::recall_daemon::testing {
namespace {

// The stats helper lays its extra keys over a minimal request, so a test names just what it
// varies, and a throw from the router reaches the caller.
class MaintOpsTest : public StoreTest {
 protected:
  Json stats(const Json& extra) {
    Json req = {{"op", "stats"}, {"root", root()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) req[it.key()] = it.value();
    return route(engine, req);
  }
};

TEST_F(MaintOpsTest, StatsReadsDaysAsAWholeNumber) {
  add("one memory");
  Json reply = stats(Json::object());
  ASSERT_TRUE(reply.contains("stats")) << reply.dump();
  EXPECT_EQ(reply["stats"]["memories"], 1);
  EXPECT_EQ(reply["stats"]["days"].size(), 30u);
  // The listing has one element per day, so its size shows the number read: 7.9 is cut to 7 and "
  // 7 " loses its spaces.
  for (const Json& days : {Json(7.9), Json("7"), Json(" 7 ")}) {
    EXPECT_EQ(stats(Json{{"days", days}})["stats"]["days"].size(), 7u) << days.dump();
  }
  EXPECT_EQ(stats(Json{{"days", 1000000000}})["stats"]["days"].size(), static_cast<std::size_t>(STATS_MAX_DAYS));
  // A null sent for "days" is refused, where a missing key gives 30.
  for (const Json& bad : {Json(nullptr), Json("7.5"), Json("seven"), Json::array({7})}) {
    EXPECT_THROW(stats(Json{{"days", bad}}), std::invalid_argument) << bad.dump();
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
