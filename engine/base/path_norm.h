// Path texts by the rules of a POSIX shell user's everyday tools: lexical
// normalisation, joining, "~" expansion and a real path that tolerates
// components which do not exist. std::filesystem's lexically_normal keeps a
// trailing separator, turns "" into "" and folds "//x" into "/x"; stored
// paths depend on the exact rules below, so they are spelled out here.
#pragma once

#include <string>
#include <string_view>

namespace tamberlow::base {

// Repeated "/" collapsed, "." components dropped, ".." removes the component
// before it (dropped at the top of an absolute path, kept at the start of a
// relative one), trailing "/" removed; exactly two leading "/" are kept (one
// or three and more become one); "" becomes ".". No file system access.
std::string normpath(std::string_view p);

// The one form in which a path is matched against the folders held by
// path (folder_pin.h): normpath, with a leading "//" made "/" as well,
// which names nothing else on Linux. Every spelling of one folder by its
// names (a trailing or doubled "/", a "." step, a ".." after a name) is
// one text. No file system access.
std::string normal_form(std::string_view p);

// b when b is absolute; otherwise a and b with one "/" between them, none
// added when a is empty or already ends with "/".
std::string join_path(std::string_view a, std::string_view b);

// normpath of p made absolute against the current working directory.
std::string abspath(std::string_view p);

// Absolute path with every symbolic link resolved where the components exist;
// components that do not exist (or cannot be examined) stay as written, and a
// link loop stops resolving at the looping link. Never fails. A text of
// PATH_MAX bytes or more, which the kernel resolves for no call, is only
// made absolute and normal (abspath): resolving it component by component
// would cost time growing with the square of its length, for a name that
// opens nothing.
std::string realpath_lenient(std::string_view p);

// "~" and "~/..." with the home folder put in: HOME when set (even empty),
// else the user database entry of the current user; trailing "/" of the home
// removed and an empty result written "/". Without a home, and for every other
// text (including "~name"), p comes back unchanged.
std::string expand_user(std::string_view p);

// Whether the path text `path` names something strictly below the folder
// `folder` (both normalised, no trailing "/"): a component boundary follows
// the folder's text, so "/a/bc" is not below "/a/b". No file system access.
bool lies_below(std::string_view path, std::string_view folder);

}  // namespace tamberlow::base
