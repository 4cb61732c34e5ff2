// Kill campaigns: a writer runs through the real code in a child process and
// acknowledges each record once the call that wrote it has returned; the
// parent kills it with SIGKILL at a random instant (drawn from a fixed seed)
// and then checks, with the real readers, what the files hold. A record
// acknowledged before the kill was handed to the kernel, so it must survive.
#pragma once

#include "engine/testing/fault_injection.h"
#include "engine/testing/testing.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::testing {

// The child's end of the acknowledgement pipe.
class Acks {
 public:
  explicit Acks(int fd) : fd_(fd) {}
  // One record, written whole (it must not hold "\n" and should stay short:
  // a pipe write of up to PIPE_BUF bytes is never torn by the kill).
  void ack(std::string_view record) const;

 private:
  int fd_;
};

struct KillRound {
  ChildEnd end = ChildEnd::kFailed;
  std::vector<std::string> acked;  // in the order the child acknowledged them
};

// Forks a child that runs `writer` (which may loop for ever) and kills it
// after `delay`, unless it ended first. Call it while no other thread runs.
KillRound run_acked_killed_after(const std::function<void(const Acks&)>& writer, std::chrono::microseconds delay);

struct KillCampaign {
  std::uint32_t seed = 1;
  int rounds = 200;
  std::chrono::microseconds max_delay{3000};
  // Writers run this many at a time, round r in lane r % lanes: a writer
  // must keep to files of its own lane (two lanes never share a file).
  int lanes = 1;
};

struct KillTally {
  int rounds = 0;
  int kills = 0;     // rounds whose child died by the signal
  long acked = 0;    // records acknowledged over all rounds
};

// Round r runs writer(acks, r) in a child killed after a random delay, then
// check(r, acked) in this process, once no child runs, with every record
// acknowledged so far in r's lane (its rounds in order). The campaign stops
// after a round whose check returns false or whose child failed (threw or
// could not be forked).
KillTally run_kill_campaign(const KillCampaign& campaign,
                            const std::function<void(const Acks&, int round)>& writer,
                            const std::function<bool(int round, const std::vector<std::string>& acked)>& check);

// For a writer: rounds 1 and 3 of every 4 end at the first rename that
// commits an atomic write or a staged rewrite (before it, after it) rather
// than at the random instant, so both sides of every commit point are hit.
void end_some_rounds_at_a_rename(int round);

// A folder for a campaign's files on a memory file system (/dev/shm) when
// the machine has one, else under $TMPDIR. A kill loses nothing the kernel
// holds, so a disk adds nothing to what a campaign proves, while a sync on
// a busy disk holds a killed writer (a sync cannot be interrupted) and every
// round with it.
class KillDir : public TempDir {
 public:
  KillDir();
};

// Appends `prefix` without a line end, as a writer that died halfway
// through a line leaves it (the tail of a torn append).
void append_torn_line(const std::string& path, std::string_view prefix);

}  // namespace tamberlow::testing
