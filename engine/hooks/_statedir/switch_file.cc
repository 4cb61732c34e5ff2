/*
 * Reads a switch file through the shared small-file reader, supplying the size cap and the wording
 * for its log message.
 */
#include "engine/hooks/_statedir/switch_file.h"

#include "engine/base/small_file.h"

namespace tamberlow::statedir {

std::optional<std::string> read_switch_file(const std::string& path) {
  return base::read_small_file(path, SWITCH_FILE_MAX, "switch", "it counts as not set");
}

}  // namespace tamberlow::statedir
