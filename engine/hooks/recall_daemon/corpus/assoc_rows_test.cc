#include "engine/hooks/recall_daemon/corpus/assoc_rows.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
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

// What pairs_of(asked) must give: the pairs of a full count that hold one
// of `asked`, in the full count's order.
std::vector<std::string> counted(const std::vector<ev::AssocCount>& full, const std::vector<std::string>& asked) {
  std::vector<ev::AssocCount> want;
  for (const ev::AssocCount& c : full) {
    if (std::find(asked.begin(), asked.end(), c.a) != asked.end() ||
        std::find(asked.begin(), asked.end(), c.b) != asked.end()) {
      want.push_back(c);
    }
  }
  return dumped(want);
}

std::vector<std::string> found(const AssocRows& rows, const std::vector<std::string>& asked) {
  const std::vector<std::string_view> views(asked.begin(), asked.end());
  std::vector<ev::AssocCount> got;
  for (const AssocRows::Pair& p : rows.pairs_of(views)) {
    got.push_back({std::string(rows.id(p.a)), std::string(rows.id(p.b)), p.n});
  }
  return dumped(got);
}

// A co-use log as use leaves it, grown record by record.
class Log {
 public:
  explicit Log(std::uint32_t seed) : rng_(seed) {
    // Ids whose texts sort otherwise than their numbers ("id10" < "id9"),
    // some a prefix of another; a few to a few dozen of them.
    const int ids = 3 + static_cast<int>(rng_() % 30);
    for (int i = 0; i < ids; ++i) pool_.push_back(i % 5 == 4 ? fmt::format("id{}x", i / 2) : fmt::format("id{}", i));
    for (const std::string& id : pool_) {
      if (rng_() % 3 == 0) pinned_.insert(id);
    }
  }

  std::string some_id() { return pool_[rng_() % pool_.size()]; }

  // One record: mostly a row as the daemon writes it (each id once,
  // ascending, or the set of the pinned ids and the others beside it): the
  // pinned ids, which stay for many rows and now and then gain or lose one,
  // with a few others that come and go, some erased ids left out; now and
  // then a row in another order or with an id twice (the same pair then
  // stands in both orders), a row of one id or none, or a counts record.
  ev::AssocRecord next() {
    ev::AssocRecord r;
    const unsigned kind = rng_() % 16;
    if (kind == 0) {
      for (int p = 0, m = 1 + static_cast<int>(rng_() % 4); p < m; ++p) {
        std::string a = some_id(), b = some_id();
        if (a != b) r.counted.push_back({a, b, 1 + static_cast<long long>(rng_() % 5)});
      }
    } else if (kind == 1 || kind == 2) {
      for (int i = 0, m = static_cast<int>(rng_() % 9); i < m; ++i) r.row.push_back(some_id());
    } else if (kind == 3) {
      std::set<std::string> s;
      for (int i = 0, m = 2 + static_cast<int>(rng_() % 6); i < m; ++i) s.insert(some_id());
      r.row.assign(s.rbegin(), s.rend());  // each once, descending
    } else {
      if (rng_() % 8 == 0) pinned_.insert(some_id());
      if (rng_() % 8 == 0) pinned_.erase(some_id());
      std::set<std::string> shown = pinned_;
      for (int i = 0, m = static_cast<int>(rng_() % 4); i < m; ++i) shown.insert(some_id());
      for (int i = 0, m = rng_() % 4 == 0 ? 1 : 0; i < m; ++i) shown.erase(some_id());
      if (kind % 2 == 0 || pinned_.size() < 2 ||
          !std::includes(shown.begin(), shown.end(), pinned_.begin(), pinned_.end())) {
        r.row.assign(shown.begin(), shown.end());
        return r;
      }
      // As the daemon writes a block now: its pinned ids a set the log
      // declares (again when they change), the others beside it; now and
      // then naming a set the log never declared.
      if (declared_ != pinned_) {
        declared_ = pinned_;
        r.kind = ev::AssocRecord::Kind::kSet;
        r.set = fmt::format("k{}", ++sets_);
        r.row.assign(pinned_.begin(), pinned_.end());
        return r;
      }
      r.kind = ev::AssocRecord::Kind::kSetRow;
      r.set = rng_() % 16 == 0 ? "never-declared" : fmt::format("k{}", sets_);
      for (const std::string& id : shown) {
        if (!pinned_.contains(id) || rng_() % 8 == 0) r.row.push_back(id);  // an id of the set repeated
      }
    }
    return r;
  }

  // One to four ids to ask, a repeat possible, now and then with one the
  // log never held.
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    for (int i = 0, m = 1 + static_cast<int>(rng_() % 4); i < m; ++i) out.push_back(some_id());
    if (rng_() % 4 == 0) out.push_back("never-used");
    return out;
  }

  // How many records the next read finds.
  int batch_size() { return static_cast<int>(rng_() % 7); }

 private:
  std::mt19937 rng_;
  std::vector<std::string> pool_;
  std::set<std::string> pinned_;
  std::set<std::string> declared_;  // the set named k<sets_>
  int sets_ = 0;
};

// Records added in batches, as reads from where the last one stopped add
// them: after each batch the pairs of a few ids are exactly those of a full
// count of every record so far, in its order, with its counts. A copy made
// midway holds the same, and each grows apart from the other.
TEST(AssocRows, ThePairsOfAFewIdsAreThoseOfCountingEveryPair) {
  for (std::uint32_t seed = 1; seed <= 80; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Log log(seed);
    struct Grown {
      AssocRows rows;
      std::vector<ev::AssocRecord> all;
    };
    std::vector<Grown> logs(1);
    logs.reserve(2);
    for (int batch = 0; batch < 10; ++batch) {
      if (batch == 5) logs.push_back({AssocRows(logs[0].rows), logs[0].all});
      for (Grown& g : logs) {
        std::vector<ev::AssocRecord> read;
        for (int k = 0, n = log.batch_size(); k < n; ++k) read.push_back(log.next());
        g.rows.add(read);
        g.all.insert(g.all.end(), read.begin(), read.end());
        const std::vector<ev::AssocCount> full = ev::count_assoc(g.all);
        for (int ask = 0; ask < 6; ++ask) {
          const std::vector<std::string> asked = log.asked();
          SCOPED_TRACE(fmt::format("batch {}, copy {}, asked {}", batch, &g - logs.data(), fmt::join(asked, " ")));
          ASSERT_EQ(found(g.rows, asked), counted(full, asked));
        }
      }
    }
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon
