/*
 * Feeds hand-written listings to orphan_pids_to_reap, with 500 as the caller's own id, and
 * compares the whole result, so order and repeats count too.
 */
#include "engine/hooks/_statedir/statedir.h"

#include <gtest/gtest.h>

namespace tamberlow::statedir {
namespace {

TEST(OrphanPids, PicksOrphanedSpeechProcesses) {
  const std::string whisper = "/home/u/.local/share/tamberlow/bin/whisper-server -m model.bin";
  struct Case {
    OptStr listing;
    std::vector<long long> want;
  };
  // The early rows each spoil one condition of a match: the parent, the own id, the product mark
  // or its case, the program. In the long listing 419 has no command, "x" and "1.0" are not
  // integers, and 420 stands twice, so it is returned twice.
  const Case cases[] = {
      {"412 1 " + whisper, {412}},
      {"412 977 " + whisper, {}},
      {"500 1 " + whisper, {}},  // our own id
      {"413 1 /opt/whisper-cli -f a.wav", {}},
      {"414 1 /Users/u/Tamberlow/speech_host", {}},
      {"415 1 /opt/TAMBERLOW/whisper-cli", {}},
      {"416 1 /opt/tamberlow/bin/other-tool", {}},
      {"417 1 python3 /opt/tamberlow/speech_host.py", {417}},
      {"  PID  PPID COMMAND\n  418     1 /tamberlow/whisper-cli\n 419 1\n420 1 /x/tamberlow/whisper-server\n"
       "x 1 tamberlow whisper-cli\n421 1.0 tamberlow whisper-cli\r\n420 1 /x/tamberlow/whisper-server",
       {418, 420, 420}},
      {"422\t1\t/tamberlow/whisper-server", {422}},
      {"", {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orphan_pids_to_reap(c.listing, 500), c.want) << c.listing.value_or("<absent>");
  }
}

}  // namespace
}  // namespace tamberlow::statedir
