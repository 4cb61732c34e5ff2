// How the shim finds linkwire and binds the six operations. Exposed so tests
// can feed the binder their own symbol tables and search folders.
#pragma once

#include "engine/hooks/_socket_shim/socket_shim.h"

#include <functional>
#include <string>
#include <vector>

namespace tamberlow::socket_shim {

#if defined(__APPLE__)
inline constexpr const char* LINKWIRE_FILE = "liblinkwire.dylib";
#else
inline constexpr const char* LINKWIRE_FILE = "liblinkwire.so";
#endif

// Entry-point names, in binding order.
inline constexpr const char* LINKWIRE_SYMBOLS[] = {
    "linkwire_accept", "linkwire_cleanup", "linkwire_connect",
    "linkwire_exists", "linkwire_listen",  "linkwire_use_unix_sockets",
};

// Looks an entry point up by name: nullptr when missing. An empty function
// means the library itself could not be loaded.
using SymbolLookup = std::function<void*(const char* name)>;

// Folder of the binary that holds the shim (absolute).
std::string shim_folder();

// The folders offered for the module search list, in order: the shim's own,
// its "hooks" folder, and the shared package's folder two levels up.
std::vector<std::string> candidate_folders(const std::string& here);

// Puts every candidate that is an existing directory and not yet listed
// (exact text) at the front of `list`, one after another, so the last one put
// in is searched first.
void add_search_folders(std::vector<std::string>& list, const std::vector<std::string>& candidates);

// Loads linkwire from the first folder of `list` that has it; a file that is
// found but fails to load ends the search. Empty lookup when nothing could be
// loaded. (Only the list is searched: a bare-name load would also match any
// copy already loaded from elsewhere.)
SymbolLookup load_linkwire(const std::vector<std::string>& list);

// Binds all six operations from `lookup`, or all six fallbacks when the
// lookup is empty or lacks any name.
Transport bind_transport(const SymbolLookup& lookup);

// The fallbacks: listen, accept and connect fail with "linkwire transport
// unavailable", exists answers false, cleanup does nothing, use_unix_sockets
// answers from the platform.
const LinkwireOps& fallback_ops();

// The process-wide module search list after the binding has run. It starts
// with the folder linkwire is built in (so a build tree finds it) and keeps
// the shim's additions for the life of the process.
std::vector<std::string> module_search_list();

}  // namespace tamberlow::socket_shim
