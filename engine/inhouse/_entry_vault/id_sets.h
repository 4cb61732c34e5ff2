// Sets of ids in the uses and co-use files (their formats are in
// entry_vault.h): the key a set is named by, its declaration line, and what
// the appenders of a file know of the sets it declares, so that each set is
// declared once and every later block only names it.
//
// A set is declared by its list of ids, or as a part of a set declared by
// its list: that set's ids but a few, each named by the shortest prefix no
// other id of that set begins with (the whole id, for one that begins
// another). A block whose pinned memories do not
// all fit in one reply shows most of them, a different most each time:
// declared as a part of all of them, it costs the prefixes of those left
// out, not a list of those shown.
#pragma once

#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::entry_vault::internal {

// The member of a declaration that names its set, and the prefix of a
// roll-up name that stands for a set.
inline constexpr std::string_view kIdSetKey = "set";
inline constexpr std::string_view kSetNamePrefix = "set:";
// The members of a part's declaration: the set it is part of, and the
// prefixes of the ids it leaves out.
inline constexpr std::string_view kPartOfKey = "of";
inline constexpr std::string_view kPartButKey = "but";

// A block's lasting ids go in as a set from this many on: fewer cost less
// listed than named.
inline constexpr std::size_t SET_MIN_IDS = 8;

// The ids as a set: ascending, each once.
std::vector<std::string> as_id_set(std::vector<std::string> ids);

// The key of a set (as_id_set): 16 hexadecimal digits of a hash of its ids.
std::string set_key(std::span<const std::string> set);

// The declaration of `set` under `key`, one line without its "\n".
std::string encode_set(std::string_view key, std::span<const std::string> set);
// The declaration of the part of the set `of` that leaves out the ids
// `but` names (left_out_names), one line without its "\n".
std::string encode_part(std::string_view key, std::string_view of, std::span<const LeftOutName> but);

// A declaration: exactly {"set": key, "ids": [id, ...]}, or exactly
// {"set": key, "of": key, "but": [name, ...]} (a name a text or a list of
// one text), every text in it not empty; ids and names as written. nullopt
// for any other line.
struct SetDeclaration {
  std::string key;
  std::vector<std::string> ids;   // a list's ids
  std::string of;                 // a part's set ("" for a list)
  std::vector<LeftOutName> but;   // a part's names
  bool part() const { return !of.empty(); }
};
// With `keep`, a list's ids are those of its ids `keep` takes, each tested
// as it is read: a list of a million ids of which it takes a few costs no
// million texts.
using IdFilter = std::function<bool(std::string_view id)>;
std::optional<SetDeclaration> parse_set(std::string_view line, const IdFilter& keep = {});

// The names by which a part of `set` (as_id_set) names the ids `left_out`
// (ids of `set`, ascending, each once) it leaves out: for each, its
// shortest prefix (whole characters) that no other id of `set` begins
// with, or the whole id when each of its prefixes begins another.
std::vector<LeftOutName> left_out_names(std::span<const std::string> set, std::span<const std::string> left_out);
// The places in `set` (as_id_set) of the ids `names` name: for a prefix,
// the one id that begins with it (none when several do); for a whole id,
// the id equal to it. So in any part of the set a writer named by (the
// entries among its ids, say) each name names its id or none. Ascending,
// each once.
std::vector<std::uint32_t> left_out_places(std::span<const std::string> set, std::span<const LeftOutName> names);

// Lists of ids that share most of their ids, as the previous build
// declared one for each block whose pinned memories did not all fit (each
// left out others): `all`, the ids of them all (ascending, each once), and
// the lists it holds, by their place in what list_families was given.
struct ListFamily {
  std::vector<std::string> all;
  std::vector<std::size_t> lists;
};
// The families of `lists` (each as_id_set), in the order given: a list
// joins the first family whose ids hold half of its own or more, else
// begins one of its own.
std::vector<ListFamily> list_families(std::span<const std::vector<std::string>* const> lists);
// The places in `all` (as_id_set) of its ids that `list` (as_id_set, a
// part of `all`) does not hold, ascending.
std::vector<std::uint32_t> places_left_out(std::span<const std::string> all, std::span<const std::string> list);
// About the bytes a declaration takes written: of a list, and of a part
// of `all` that leaves out the ids at `left_out`.
std::size_t list_bytes(std::span<const std::string> list);
std::size_t part_bytes(std::span<const std::string> all, std::span<const std::uint32_t> left_out);

// What an appender of the file at `path` writes to name the pinned ids a
// block shows, `shown` (as_id_set, SET_MIN_IDS or more), of all the pinned
// ids `pinned` of the folder (as_id_set, holding `shown`): the key its
// record names, and the declarations that go before the record, "" when
// the file declares that key as those ids already. A block that shows them
// all names the set of them all; one that shows fewer names a part of it,
// or a list of its own when that is shorter. Called under the file's lock:
// it reads only what was appended since its last look at the file (all of
// it when the file was replaced). Read errors throw std::system_error.
struct SetToName {
  std::string key;
  std::string declarations;
};
SetToName set_to_name(const std::string& path, std::span<const std::string> pinned, std::span<const std::string> shown);

}  // namespace tamberlow::entry_vault::internal
