// Picking the product's orphaned speech processes out of a process listing.
#include "engine/base/text.h"
#include "engine/base/value.h"
#include "engine/hooks/_statedir/internal.h"
#include "engine/hooks/_statedir/statedir.h"

#include <array>

namespace tamberlow::statedir {

namespace {

// A process whose parent has exited is shown here as a child of pid 1, which is how an orphan is
// told from one still owned.
constexpr long long kInitPid = 1;
constexpr std::string_view kProductMark = "tamberlow";
constexpr std::array<std::string_view, 3> kSpeechPrograms = {"whisper-server", "whisper-cli", "speech_host"};

}  // namespace

std::vector<long long> orphan_pids_to_reap(const OptStr& ps_output, long long me) {
  std::vector<long long> pids;
  if (!ps_output) return pids;
  for (const auto& line : base::split_lines(*ps_output)) {
    // At most three fields, so the third is the rest of the line: the program's path and its
    // arguments, spaces included.
    const auto fields = internal::split_fields(line, 3);
    if (fields.size() < 3) continue;  // headers and short lines
    const auto pid = base::parse_int(fields[0]);
    const auto ppid = base::parse_int(fields[1]);
    // A header's "PID" or a value like "1.0" is not an integer, so such a line is dropped here.
    if (!pid || !ppid || *ppid != kInitPid || *pid == me) continue;
    const std::string& command = fields[2];
    // The match is case-sensitive: "/Users/u/Tamberlow/speech_host" is passed over.
    if (command.find(kProductMark) == std::string::npos) continue;
    for (auto program : kSpeechPrograms) {
      if (command.find(program) != std::string::npos) {
        pids.push_back(*pid);
        // One hit is enough: a command naming two programs adds its pid once. A pid on two lines
        // is still added twice.
        break;
      }
    }
  }
  return pids;
}

}  // namespace tamberlow::statedir
