// The sets the uses and co-use files declare: a part of a set names the
// ids it leaves out by prefixes that every reader resolves to exactly
// those ids, and a block whose pinned memories do not all fit records the
// few it leaves out, not the many it shows; a declaration of ids no entry
// has counts nothing and is not kept.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/inhouse/_entry_vault/id_sets.h"
#include "engine/inhouse/_entry_vault/rollup.h"
#include "engine/inhouse/_entry_vault/test_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace tamberlow::entry_vault::test {
namespace {

std::vector<std::string> random_ids(std::mt19937& rng, std::size_t n) {
  std::set<std::string> ids;
  while (ids.size() < n) ids.insert(fmt::format("{:08x}{:08x}{:08x}{:08x}", rng(), rng(), rng(), rng()));
  return {ids.begin(), ids.end()};
}

// Prefixes resolve to the ids left out, whatever the ids: random ones,
// ids that begin others, ids of several bytes a character, one id alone,
// every id left out; and still in any part of the set (a reader keeps the
// ids of entries only), each naming its id or nothing.
TEST(IdSets, PrefixesNameExactlyTheIdsLeftOut) {
  std::mt19937 rng(3);
  const std::vector<std::vector<std::string>> sets = {
      random_ids(rng, 500),
      {"a", "ab", "abc", "abd", "abda", "b", "ba"},
      {"\u00e9t\u00e91", "\u00e9t\u00e92", "\u00e9t\u00e9", "\u00e9\u00e9", "\U00020000x", "\U00020001x"},
      {"only"},
  };
  for (const std::vector<std::string>& given : sets) {
    const std::vector<std::string> set = internal::as_id_set(given);
    SCOPED_TRACE(set.front());
    for (int round = 0; round < 20; ++round) {
      std::vector<std::uint32_t> left_at;
      for (std::uint32_t i = 0; i < set.size(); ++i) {
        if (round == 0 || rng() % 3 == 0) left_at.push_back(i);
      }
      std::vector<std::string> left;
      for (const std::uint32_t i : left_at) left.push_back(set[i]);
      const std::vector<LeftOutName> names = internal::left_out_names(set, left);
      ASSERT_EQ(names.size(), left.size());
      for (std::size_t k = 0; k < left.size(); ++k) {
        EXPECT_TRUE(left[k].starts_with(names[k].text) && !names[k].text.empty()) << names[k].text;
        EXPECT_TRUE(base::is_valid_utf8(names[k].text)) << names[k].text;
        if (names[k].whole) {
          EXPECT_EQ(names[k].text, left[k]);
        }
      }
      EXPECT_EQ(internal::left_out_places(set, names), left_at);
      // Random ids are named by a few characters of their 32.
      if (set.size() == 500 && !left.empty()) {
        std::size_t chars = 0;
        for (const LeftOutName& n : names) chars += n.text.size();
        EXPECT_LT(chars, 6 * names.size());
      }
      // Within the entries among the ids.
      std::vector<std::string> kept;
      for (std::size_t i = 0; i < set.size(); ++i) {
        if (i % 2 == 0) kept.push_back(set[i]);
      }
      std::vector<std::uint32_t> kept_at;
      for (std::uint32_t i = 0; i < kept.size(); ++i) {
        if (std::find(left.begin(), left.end(), kept[i]) != left.end()) kept_at.push_back(i);
      }
      EXPECT_EQ(internal::left_out_places(kept, names), kept_at);
    }
  }
  // A prefix that begins several ids, or none, names none; a whole id only
  // the id it is.
  const std::vector<std::string> set = {"ab1", "ab2", "cd"};
  const std::vector<LeftOutName> names = {{"ab"}, {"x"}, {"c"}, {"ab", true}, {"ab1", true}};
  EXPECT_EQ(internal::left_out_places(set, names), (std::vector<std::uint32_t>{0, 2}));
}

// A part's declaration reads back as written, and only in its exact form.
TEST(IdSets, APartIsDeclaredInOneExactForm) {
  const std::vector<LeftOutName> names = {{"a1"}, {"\u00e9"}, {"ab", true}};
  const std::string line = internal::encode_part("k2", "k1", names);
  EXPECT_EQ(line, R"({"set": "k2", "of": "k1", "but": ["a1", "é", ["ab"]]})");
  const std::optional<internal::SetDeclaration> d = internal::parse_set(line);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->part());
  EXPECT_EQ(d->key, "k2");
  EXPECT_EQ(d->of, "k1");
  EXPECT_EQ(d->but, names);
  for (const char* other : {R"({"set": "k2", "of": "k1", "but": ["a1"], "x": 1})", R"({"set": "k2", "of": "", "but": ["a1"]})",
                            R"({"set": "k2", "of": "k1", "but": ["a1", ""]})", R"({"set": "k2", "of": "k1"})",
                            R"({"set": "k2", "of": "k1", "but": "a1"})", R"({"set": "k2", "ids": ["a"], "but": ["a"]})",
                            R"({"set": "k2", "of": "k1", "but": [["a", "b"]]})", R"({"set": "k2", "of": "k1", "but": [[]]})",
                            R"({"set": "k2", "of": "k1", "but": [3]})"}) {
    EXPECT_FALSE(internal::parse_set(other)) << other;
  }
}

class PartsTest : public StoreTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < 80; ++i) {
      Json e = new_entry("pinned " + std::to_string(i), "semantic");
      ASSERT_TRUE(append_entry(jp(), e));
      pins.push_back(e["id"]);
    }
    std::sort(pins.begin(), pins.end());
    for (int i = 0; i < 5; ++i) {
      Json e = new_entry("other " + std::to_string(i), "semantic");
      ASSERT_TRUE(append_entry(jp(), e));
      others.push_back(e["id"]);
    }
  }
  // Records a block showing the pins but those at `left` and one other.
  void record(const std::vector<std::size_t>& left, std::size_t other) {
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < pins.size(); ++i) {
      if (std::find(left.begin(), left.end(), i) == left.end()) shown.push_back(pins[i]);
    }
    shown.push_back(others[other]);
    const std::vector<std::string_view> views(shown.begin(), shown.end()), lasting(pins.begin(), pins.end());
    ASSERT_TRUE(append_uses(jp(), views, lasting));
    std::sort(shown.begin(), shown.end());
    ASSERT_TRUE(append_assoc(assoc_path(dir()), shown, lasting));
    for (const std::string& id : shown) ++uses[id];
    blocks.push_back(std::move(shown));
  }
  // The pairs of the blocks recorded: two ids as often as a block showed
  // both.
  std::map<std::pair<std::string, std::string>, long long> block_pairs() const {
    std::map<std::pair<std::string, std::string>, long long> out;
    for (const std::vector<std::string>& b : blocks) {
      for (std::size_t i = 0; i < b.size(); ++i) {
        for (std::size_t j = i + 1; j < b.size(); ++j) ++out[{b[i], b[j]}];
      }
    }
    return out;
  }
  std::map<std::pair<std::string, std::string>, long long> read_pairs() const {
    std::map<std::pair<std::string, std::string>, long long> out;
    for (const AssocCount& c : load_assoc(assoc_path(dir()))) out[{c.a, c.b}] += c.n;
    return out;
  }
  long long size_of(const std::string& path) const { return static_cast<long long>(base::read_file(path)->size()); }
  std::map<std::string, long long> read_uses() const {
    std::map<std::string, long long> out;
    for (const Record& r : load_entries(jp())) {
      if (r->contains("use_count")) out[r->at("id")] = r->at("use_count");
    }
    return out;
  }

  std::vector<std::string> pins, others;
  std::map<std::string, long long> uses;
  std::vector<std::vector<std::string>> blocks;
};

// Blocks with room for all but a few of 80 pinned memories, a different
// few each time: each declares the part it shows once, in the bytes of the
// prefixes of those it leaves out; one that shows them all names their
// set; a repeated part is named, not declared again. Use counts, the uses
// per day and the pairs are those of the ids shown, before and after a
// fold, which makes the uses file hold no part.
TEST_F(PartsTest, ABlockPastOneReplyRecordsTheFewItLeavesOut) {
  const std::string up = uses_path(jp()), ap = assoc_path(dir());
  record({}, 0);  // the set of them all, declared
  const long long uses_at = size_of(up), assoc_at = size_of(ap);
  record({}, 1);
  EXPECT_LT(size_of(up) - uses_at, 200);
  EXPECT_LT(size_of(ap) - assoc_at, 200);
  std::mt19937 rng(9);
  for (int block = 0; block < 20; ++block) {
    std::vector<std::size_t> left;
    for (int k = 0; k < 6; ++k) left.push_back(rng() % pins.size());
    const long long u = size_of(up), a = size_of(ap);
    record(left, static_cast<std::size_t>(block) % others.size());
    // Six short prefixes and the record: far less than the 74 ids shown.
    EXPECT_LT(size_of(up) - u, 400) << block;
    EXPECT_LT(size_of(ap) - a, 400) << block;
    if (block == 5) {
      const long long again_u = size_of(up), again_a = size_of(ap);
      record(left, 0);  // the same part again
      EXPECT_LT(size_of(up) - again_u, 200);
      EXPECT_LT(size_of(ap) - again_a, 200);
    }
  }
  EXPECT_NE(base::read_file(up)->find("\"but\": ["), std::string::npos);

  const std::map<std::pair<std::string, std::string>, long long> pairs = block_pairs();
  EXPECT_EQ(read_pairs(), pairs);
  EXPECT_EQ(read_uses(), uses);
  const std::map<std::string, long long> per_day = load_uses_rollup(jp());
  long long total = 0;
  for (const auto& [id, n] : uses) total += n;
  ASSERT_EQ(per_day.size(), 1u);
  EXPECT_EQ(per_day.begin()->second, total);

  fold_use_files(dir(), base::now_unix());
  EXPECT_EQ(read_uses(), uses);
  EXPECT_EQ(load_uses_rollup(jp()), per_day);
  EXPECT_EQ(read_pairs(), pairs);
  EXPECT_EQ(base::read_file(up)->find("\"but\""), std::string::npos);
  // Blocks after the fold declare their parts again where needed.
  record({1, 2, 3}, 2);
  record({1, 2, 3}, 3);
  EXPECT_EQ(read_uses(), uses);
  EXPECT_EQ(read_pairs(), block_pairs());
}

// Sets declared of a hundred thousand ids no entry has, each named by a
// record, in both files: every reader counts what it counted without them,
// and a fold keeps none of them.
TEST_F(PartsTest, ADeclarationOfIdsNoEntryHasCountsNothing) {
  const std::string up = uses_path(jp()), ap = assoc_path(dir());
  record({}, 0);
  record({4, 5}, 1);
  const std::map<std::string, long long> per_day = load_uses_rollup(jp());
  std::string crafted;
  for (int i = 0; i < 100000; ++i) crafted += (i > 0 ? ", " : "") + fmt::format("\"x{:07d}\"", i);
  // Under a key of their own, and under the key of the pins' set.
  for (const std::string& key : {std::string("crafted"), internal::set_key(pins)}) {
    const std::string decl = "{\"set\": \"" + key + "\", \"ids\": [" + crafted + "]}\n";
    ASSERT_TRUE(base::append_locked(up, decl + "{\"uses_rollup\": {\"set:" + key + "\": [\"2026-01-01T00:00:00Z\", 20454, 3]}}\n"));
    ASSERT_TRUE(base::append_locked(ap, decl + "{\"co\": [\"" + others[0] + "\"], \"set\": \"" + key + "\", \"at\": \"2026-01-01T00:00:00Z\"}\n"));
  }
  EXPECT_EQ(read_uses(), uses);
  EXPECT_EQ(load_uses_rollup(jp()), per_day);
  EXPECT_EQ(read_pairs(), block_pairs());
  // Blocks after them name the set of the pins, declared again.
  record({}, 2);
  record({7}, 2);
  EXPECT_EQ(read_uses(), uses);
  EXPECT_EQ(read_pairs(), block_pairs());
  fold_use_files(dir(), base::now_unix());
  EXPECT_EQ(read_uses(), uses);
  EXPECT_EQ(read_pairs(), block_pairs());
  EXPECT_EQ(base::read_file(up)->find("x0000001"), std::string::npos);
  EXPECT_EQ(base::read_file(ap)->find("x0000001"), std::string::npos);
}

}  // namespace
}  // namespace tamberlow::entry_vault::test
