/*
 * Joins two path parts purely as text: the disk is not consulted, and "." or ".." stay as written.
 */
#include "engine/hooks/_weights_download/paths.h"

#include <sys/stat.h>

namespace tamberlow::weights_download {

std::string join_path(std::string_view a, std::string_view b) {
  // Returning early for an empty `a` also keeps out.back() below valid.
  if (a.empty() || (!b.empty() && b.front() == '/')) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

}  // namespace tamberlow::weights_download
