// How this process was started: inside the editor, and under which agent
// host process.
#include "engine/base/process.h"
#include "engine/base/text.h"
#include "engine/hooks/_statedir/internal.h"
#include "engine/hooks/_statedir/statedir.h"

#include <chrono>
#include <unistd.h>

namespace tamberlow::statedir {

using internal::kPanelKind;

namespace {

// Bounds the walk even if the parent links form a loop, which can happen when a pid is reused
// between two ps calls.
constexpr int kMaxAncestors = 15;
constexpr std::chrono::seconds kPsTimeout{5};

constexpr const char* kHostMark = "claude";
constexpr const char* kExtensionMark = "anthropic.claude-code";
constexpr const char* kExtensionFolderMark = "/.vscode/extensions/";
constexpr const char* kCliKind = "cli";

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace

bool hosted_in_vscode() {
  if (internal::env_value("TERM_PROGRAM") == "vscode") return true;
  // The names are scanned because env_value reports an empty variable as unset, while here a
  // VSCODE_ variable counts whatever its value.
  for (const auto& name : internal::env_names()) {
    if (base::starts_with(name, "VSCODE_")) return true;
  }
  return false;
}

// Climbs one parent per ps call until pid 1 or lower, a failed call, an unreadable parent field or
// the level limit. Stopping early is no error: what was gathered is returned, so ancestors can be
// filled while pid and kind stay unset.
HostAncestry _claude_ancestor() {
  HostAncestry found;
  long long pid = ::getppid();
  for (int level = 0; level < kMaxAncestors; ++level) {
    if (pid <= 1) break;
    // Recorded before asking: a process ps cannot describe is still an ancestor.
    found.ancestors.push_back(pid);
    // Its standard error is captured and dropped.
    const auto ps = base::run_capture({"ps", "-o", "ppid=,command=", "-p", std::to_string(pid)}, kPsTimeout);
    if (!ps.started || ps.timed_out || ps.exit_code != 0) break;
    const std::string out = base::strip(base::sanitize_utf8(ps.out));
    if (out.empty()) break;
    // Two fields keep the command whole: "501 /bin/claude --resume" gives "501" and "/bin/claude
    // --resume". The text is not empty here, so fields[0] exists.
    const auto fields = internal::split_fields(out, 2);
    const std::string command = fields.size() > 1 ? base::lower(fields[1]) : std::string();
    // Only the nearest match is taken, as found.pid is set from then on; the walk goes on to
    // collect the outer ancestors.
    if (!found.pid && contains(command, kHostMark)) {
      found.pid = pid;
      const bool panel = contains(command, kExtensionMark) || contains(command, kExtensionFolderMark);
      found.kind = panel ? kPanelKind : kCliKind;
    }
    const auto parent = base::parse_int(fields[0]);
    if (!parent) break;
    pid = *parent;
  }
  return found;
}

}  // namespace tamberlow::statedir
