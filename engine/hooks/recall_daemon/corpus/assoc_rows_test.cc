#include "engine/hooks/recall_daemon/corpus/assoc_rows.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon {
namespace {

namespace ev = entry_vault;

std::vector<std::string> dumped(const std::vector<ev::AssocCount>& counts) {
  std::vector<std::string> out;
  for (const ev::AssocCount& c : counts) out.push_back(fmt::format("{} {} {}", c.a, c.b, c.n));
  return out;
}

// Rows of two to six ids drawn from a few (so rows repeat ids, and the same
// pair stands in both orders), now and then a counts record, added in
// batches as reads from where the last one stopped add them: the pairs of
// any one to four ids (one the log never held among them) are exactly
// those of a full count of the pairs, in its order.
TEST(AssocRows, ThePairsOfAFewIdsAreThoseOfCountingEveryPair) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto some_id = [&] { return fmt::format("id{}", rng() % 9); };
    std::vector<ev::AssocRecord> all;
    AssocRows rows;
    for (int batch = 0; batch < 6; ++batch) {
      std::vector<ev::AssocRecord> read;
      for (int k = 0, n = 1 + static_cast<int>(rng() % 5); k < n; ++k) {
        ev::AssocRecord r;
        if (rng() % 6 == 0) {
          for (int p = 0, m = 1 + static_cast<int>(rng() % 4); p < m; ++p) {
            std::string a = some_id(), b = some_id();
            if (a != b) r.counted.push_back({a, b, 1 + static_cast<long long>(rng() % 5)});
          }
        } else {
          for (int i = 0, m = static_cast<int>(rng() % 7); i < m; ++i) r.row.push_back(some_id());
        }
        read.push_back(r);
        all.push_back(std::move(r));
      }
      rows.add(read);
      const std::vector<ev::AssocCount> full = ev::count_assoc(all);
      for (int ask = 0; ask < 12; ++ask) {
        std::vector<std::string> asked;
        for (int i = 0, m = 1 + static_cast<int>(rng() % 4); i < m; ++i) asked.push_back(some_id());
        if (ask % 4 == 0) asked.push_back("never-used");
        SCOPED_TRACE(fmt::format("batch {}, asked {}", batch, fmt::join(asked, " ")));
        std::vector<ev::AssocCount> want;
        for (const ev::AssocCount& c : full) {
          if (std::find(asked.begin(), asked.end(), c.a) != asked.end() ||
              std::find(asked.begin(), asked.end(), c.b) != asked.end()) {
            want.push_back(c);
          }
        }
        const std::vector<std::string_view> views(asked.begin(), asked.end());
        std::vector<ev::AssocCount> got;
        for (const AssocRows::Pair& p : rows.pairs_of(views)) {
          got.push_back({std::string(rows.id(p.a)), std::string(rows.id(p.b)), p.n});
        }
        ASSERT_EQ(dumped(got), dumped(want));
      }
      // A copy holds the same and grows apart from the original.
      AssocRows copy(rows);
      copy.add({{{"id0", "new-id"}, {}}});
      const std::string_view one[] = {"new-id"};
      EXPECT_EQ(copy.pairs_of(one).size(), 1u);
      EXPECT_TRUE(rows.pairs_of(one).empty());
    }
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon
