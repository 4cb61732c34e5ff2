// What a reader worked out for a declared set is found again for that set
// only: a set freed and another made at its address is a new set to it.
#include "engine/inhouse/_entry_vault/set_numbers.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <new>

namespace tamberlow::entry_vault {
namespace {

// A set made in `room`, whatever was made there before: two sets made one
// after another get the same address, as an allocator that hands back the
// block it was just given does.
AssocWalk::IdSet made_in(std::byte* room, std::vector<std::string> ids) {
  auto* set = new (room) DeclaredSet();
  set->ids = std::move(ids);
  return AssocWalk::IdSet(set, [](const DeclaredSet* s) { s->~DeclaredSet(); });
}

TEST(SetNumbers, ASetMadeWhereAFreedOneWasIsNotTakenForIt) {
  alignas(DeclaredSet) std::byte room[sizeof(DeclaredSet)];
  SetNumbers<std::size_t> numbers;

  AssocWalk::IdSet first = made_in(room, {"a", "b"});
  EXPECT_EQ(numbers.find(first), nullptr);
  EXPECT_EQ(numbers.put(first, 7), 7u);
  AssocWalk::IdSet again = first;  // the same object, another holder
  ASSERT_NE(numbers.find(again), nullptr);
  EXPECT_EQ(*numbers.find(again), 7u);
  first.reset();
  again.reset();

  const AssocWalk::IdSet second = made_in(room, {"c", "d"});
  ASSERT_EQ(static_cast<const void*>(second.get()), static_cast<const void*>(room));
  EXPECT_EQ(numbers.find(second), nullptr) << "a new set took the number of the freed one at its address";
  EXPECT_EQ(numbers.put(second, 9), 9u);
  ASSERT_NE(numbers.find(second), nullptr);
  EXPECT_EQ(*numbers.find(second), 9u);
}

}  // namespace
}  // namespace tamberlow::entry_vault
