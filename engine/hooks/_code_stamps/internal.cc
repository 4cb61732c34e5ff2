#include "engine/hooks/_code_stamps/internal.h"

#include <stdexcept>
#include <sys/stat.h>

namespace tamberlow::code_stamps::internal {

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string entry_id(const base::Json& entry) {
  const base::Json* id = base::find(entry, "id");
  if (id == nullptr || !id->is_string()) throw std::invalid_argument("entry has no id");
  return id->get<std::string>();
}

}  // namespace tamberlow::code_stamps::internal
