#include "engine/hooks/prompt_hook/hook_log.h"

#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_statedir/statedir.h"

namespace tamberlow::hook_log {

std::string hooks_log_path() {
  try {
    const std::string root = statedir::tamberlow_data_root();
    return root.empty() ? std::string() : root + "/" + std::string(HOOKS_LOG);
  } catch (...) {
    return "";
  }
}

void note(std::string_view hook, const std::string& why) {
  try {
    const std::string path = hooks_log_path();
    if (path.empty()) return;
    statedir::append_capped(path, base::now_iso() + " " + std::string(hook) + ": " + base::printable_line(why), HOOKS_LOG_LINES);
  } catch (...) {
    // A log that cannot be written must not disturb the host either.
  }
}

}  // namespace tamberlow::hook_log
