// Helpers shared by the files of this library only.
#pragma once

#include "engine/base/value.h"

#include <string>

namespace tamberlow::code_stamps::internal {

// A regular file exists at the path (symbolic links followed).
bool is_regular_file(const std::string& path);
// A copy of the entry's `id` (the entry may grow while it is used); throws std::invalid_argument when it has none, since a
// flag for no entry cannot be written.
std::string entry_id(const base::Json& entry);

}  // namespace tamberlow::code_stamps::internal
