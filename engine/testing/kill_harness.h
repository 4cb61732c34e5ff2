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
  explicit Acks(int fd, int rehearsal_acks = 0) : fd_(fd), rehearsal_left_(rehearsal_acks) {}
  // One record, written whole (it must not hold "\n" and should stay short:
  // a pipe write of up to PIPE_BUF bytes is never torn by the kill). In a
  // rehearsal the last one it allows ends the writer by an exception.
  void ack(std::string_view record) const;

 private:
  int fd_;
  mutable int rehearsal_left_;  // 0 outside a rehearsal
};

struct KillRound {
  ChildEnd end = ChildEnd::kFailed;
  std::vector<std::string> acked;  // in the order the child acknowledged them
};

struct KillCampaign {
  std::uint32_t seed = 1;
  int rounds = 200;
  std::chrono::microseconds max_delay{3000};
  // Writers run this many at a time, round r in lane r % lanes: a writer
  // must keep to files of its own lane (two lanes never share a file).
  int lanes = 1;
  // When set, a lane starts over every this many rounds: round r writes
  // files of its own epoch r / epoch_rounds, and a check is given only the
  // records of that epoch. A file then holds a few rounds' records rather
  // than a whole campaign's, so neither a writer nor a check reads all of
  // them on every round.
  int epoch_rounds = 0;
};

inline constexpr int kRehearsalAcks = 40;

struct KillTally {
  int rounds = 0;
  int kills = 0;     // rounds whose child died by the signal
  long acked = 0;    // records acknowledged over all killed rounds
};

// True while a writer runs as a rehearsal, in the process that forks its
// lane's children: a writer must then set no seam that ends the process
// (end_some_rounds_at_a_rename sets none).
bool rehearsing();

// Runs `rounds` rounds, numbered from `lanes` on: round r runs
// writer(acks, r) in a child killed after a random delay, then
// check(r, acked) in this process, once no child runs, with every record
// acknowledged so far in r's lane (its rounds in order). The campaign stops
// after a round whose check returns false or whose child failed (threw or
// could not be forked). Call it while no other thread runs.
//
// Rounds 0 to lanes - 1 come first, one per lane, as rehearsals: each runs
// unkilled until its kRehearsalAcks-th acknowledgement, in the process that
// then forks its lane's children (see rehearsing()). Its records count as
// the lane's, and its check runs, but it is neither tallied nor killed.
// Every allocation a writer makes is then recorded once, by the very call
// path the children take: the sanitizer runtime files each new allocation
// stack in a shared table, and a child that had to do it itself would copy
// a page of the table per stack, which on a virtual machine costs more
// than the writes it proves.
KillTally run_kill_campaign(const KillCampaign& campaign,
                            const std::function<void(const Acks&, int round)>& writer,
                            const std::function<bool(int round, const std::vector<std::string>& acked)>& check);

// For a writer: rounds 1 and 3 of every 4 end at the first rename that
// commits an atomic write or a staged rewrite (before it, after it) rather
// than at the random instant, so both sides of every commit point are hit.
// Does nothing in a rehearsal.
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
