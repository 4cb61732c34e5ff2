#include "engine/hooks/prompt_hook/hook_log.h"

#include "engine/base/log.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_statedir/statedir.h"

#include <functional>

namespace tamberlow::hook_log {

namespace {

// The hook whose process hands its log lines here (take_log_lines).
std::string_view g_log_lines_hook;

// Where the why of a line "<time> <hook>: <why>" begins; npos when the
// line is not one of ours. The time holds ": " nowhere, and a hook's name
// holds no ":".
std::size_t why_at(std::string_view entry) {
  const std::size_t space = entry.find(' ');
  if (space == std::string_view::npos) return space;
  const std::size_t colon = entry.find(": ", space + 1);
  return colon == std::string_view::npos ? colon : colon + 2;
}

void add(std::string_view hook, const std::string& why, bool once) {
  try {
    const std::string path = hooks_log_path();
    if (path.empty()) return;
    const std::string said = base::printable_line(why);
    std::function<bool(std::string_view)> already;
    if (once) {
      already = [&said](std::string_view entry) {
        const std::size_t at = why_at(entry);
        return at != std::string_view::npos && entry.substr(at) == said;
      };
    }
    // Bytes another program left in the log cost none of the lines a user
    // reads here to learn why memory stopped.
    statedir::append_capped(path, base::now_iso() + " " + std::string(hook) + ": " + said, HOOKS_LOG_LINES, already,
                            statedir::NotUtf8::kKeep);
  } catch (...) {
    // A log that cannot be written must not disturb the host either.
  }
}

void log_line_here(std::string_view msg) {
  // Whatever the log's own writing would say is dropped, not said again.
  static bool writing = false;
  if (writing) return;
  writing = true;
  note_once(g_log_lines_hook, std::string(msg));
  writing = false;
}

}  // namespace

std::string hooks_log_path() {
  try {
    const std::string root = statedir::tamberlow_data_root();
    return root.empty() ? std::string() : root + "/" + std::string(HOOKS_LOG);
  } catch (...) {
    return "";
  }
}

void note(std::string_view hook, const std::string& why) { add(hook, why, false); }

void note_once(std::string_view hook, const std::string& why) { add(hook, why, true); }

void take_log_lines(std::string_view hook) {
  g_log_lines_hook = hook;
  base::set_log_sink(&log_line_here);
}

}  // namespace tamberlow::hook_log
