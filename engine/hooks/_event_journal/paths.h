// Machine-neutral path form of everything the memory records: a path inside
// the project becomes "." or "./rest", one inside the home folder "~" or
// "~/rest", so stored records do not depend on where the project or the home
// lies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::event_journal {

// One path text to look for and what it is written as ("." or "~").
struct NormPair {
  std::string needle;
  std::string replacement;
};

// Ordered longest needle first (ties keep the order they were added in:
// root forms before home forms, each home form directly before its dashed
// form). Built once per root and batch; never modified.
using NormRoots = std::vector<NormPair>;

// The project root of a memory directory: the text before the first
// "/.tamberlow/", or nullopt when the directory holds no such marker.
std::optional<std::string> root_for_mem_dir(std::string_view mem_dir);

// Needles for the root (its lexical form and real path; none for an empty
// root) and for the home folder (as "~" expands now and as kHomeReal, each
// also with "/" turned into "-").
NormRoots norm_roots(std::string_view root);

// An absolute path under a root rewritten to its stored form; every other
// path (relative, empty, or under no root) comes back exactly as passed.
std::string norm_path(std::string_view p, const NormRoots& roots);

// Every mention of a root inside free text rewritten; a match must not run
// on into a word character (nor "-" for a needle holding "/").
std::string norm_text(std::string_view s, const NormRoots& roots);

// Case-insensitive variant for names that were written by hand: a needle
// counts only when followed by "/", the end, whitespace or a closing
// punctuation mark.
std::string _norm_text_ci(std::string_view s, const NormRoots& roots);

// A file reference of a memory entry in stored form, also repairing a path
// that lost its leading "/".
std::string norm_ref(std::string_view ref, const NormRoots& roots);

// The way back: a stored reference as a path on disk ("~" from the home of
// the moment, "." and "./rest" against `root`). No normalisation.
std::string resolve_norm(std::string_view root, std::string_view ref);

// The home folder's real path, computed once per process on first use.
std::string kHomeReal();
// Forgets the computed value so tests can change HOME.
void reset_home_real_for_tests();

}  // namespace tamberlow::event_journal
