// Helpers shared by the files of the state-directory library; not part of
// its interface.
#pragma once

#include "engine/hooks/_statedir/statedir.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::statedir::internal {

// Agent folders: namespace folder / kAgentsFolder / (kExtPrefix + session id)
// for sessions the product did not start.
inline constexpr const char* kAgentsFolder = "agents";
inline constexpr const char* kExtPrefix = "ext__";

// Fixes the namespace of a process and its children once written.
inline constexpr const char* kStatedirVar = "TAMBERLOW_STATEDIR";

// The host kind of an agent host running as the editor's extension.
inline constexpr const char* kPanelKind = "panel";

// Joins with "/"; a component that is itself absolute replaces what came
// before, and an empty first part gives the second unchanged.
std::string join_path(std::string_view a, std::string_view b);

// The folder part of a path as the platform's rules give it ("" when none).
std::string dir_part(std::string_view path);

// An environment variable when it is set and not empty. All reads and writes
// of the environment inside this library go through these, under one lock,
// so ns_from_payload cannot race the library's own readers.
OptStr env_value(const char* name);
void env_write(const char* name, const std::string& value);
std::vector<std::string> env_names();

// Makes `path` and its parents; the data root, when it is among the folders
// made, gets mode 0700 because it holds the daemon socket. Errors are ignored.
void make_dirs_quietly(const std::string& path);

// Removes a folder tree without following links. `keep_going` carries on
// past errors; otherwise the first error ends the removal. Never throws.
void remove_tree(const std::string& path, bool keep_going);

// Entry names of a folder in the order the file system gives; nullopt when
// the folder cannot be listed.
std::optional<std::vector<std::string>> list_dir(const std::string& path);

// Splits at runs of white space into at most `max_fields` fields; the last
// field keeps its inner and trailing spacing. Leading white space is skipped.
std::vector<std::string> split_fields(std::string_view s, std::size_t max_fields);

// A path-like key of a hook payload: absent when missing or null. Any value
// but a string is the caller's type error (std::invalid_argument).
OptStr payload_str(const Json& payload, std::string_view key);

// A JSON object read from a UTF-8 file; nullopt when the file cannot be
// read, is not UTF-8, is not JSON, or holds something other than an object.
std::optional<Json> read_json_object(const std::string& path);

// Test seam: called by a registration right before it writes the session's
// record, with the registry's lock held. nullptr turns it off.
void set_before_registry_write_for_testing(void (*fn)());

}  // namespace tamberlow::statedir::internal
