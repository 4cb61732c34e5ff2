// Sets of ids in the uses and co-use files (their formats are in
// entry_vault.h): the key a set is named by, its declaration line, and what
// the appenders of a file know of the sets it declares, so that each set is
// declared once and every later block only names it.
#pragma once

#include <cstdint>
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

// A block's lasting ids go in as a set from this many on: fewer cost less
// listed than named.
inline constexpr std::size_t SET_MIN_IDS = 8;

// The ids as a set: ascending, each once.
std::vector<std::string> as_id_set(std::vector<std::string> ids);

// The key of a set (as_id_set): 16 hexadecimal digits of a hash of its ids.
std::string set_key(std::span<const std::string> set);

// The declaration of `set` under `key`, one line without its "\n".
std::string encode_set(std::string_view key, std::span<const std::string> set);

// A declaration: exactly {"set": key, "ids": [id, ...]}, the key and every
// id a text that is not empty; its ids as written. nullopt for any other
// line.
struct SetDeclaration {
  std::string key;
  std::vector<std::string> ids;
};
std::optional<SetDeclaration> parse_set(std::string_view line);

// What an appender of the file at `path` writes before a line that names
// `set` by its set_key: "" when the latest declaration of that key in the
// file holds exactly `set`, else its declaration and "\n". Called under
// the file's lock: it reads only what was appended since its last look at
// the file (all of it when the file was replaced). Read errors throw
// std::system_error.
std::string declaration_needed(const std::string& path, std::span<const std::string> set);

}  // namespace tamberlow::entry_vault::internal
