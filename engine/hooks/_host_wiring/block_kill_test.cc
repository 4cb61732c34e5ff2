// Managed blocks through kills: a writer rewrites the Markdown and the TOML
// block of two host files over and over and is killed at random instants.
// The user's own text around each block stays byte for byte, and the block
// holds the last acknowledged content or a later one, never an older one;
// the next write removes the temporary files killed writers left.
#include "engine/base/text.h"
#include "engine/hooks/_host_wiring/blocks.h"
#include "engine/hooks/_host_wiring/host_wiring.h"
#include "engine/hooks/_host_wiring/test_support.h"
#include "engine/testing/kill_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace tamberlow::host_wiring::test {
namespace {

namespace kt = tamberlow::testing;

// The text around the block and the number its content ends with (-1: no
// block).
struct BlockedFile {
  std::string before, after;
  long long version = -1;
};

BlockedFile split_blocked(const std::string& text, const internal::Markers& m) {
  BlockedFile out;
  const std::optional<internal::Found> f = internal::find_block(text, m);
  if (!f || !f->complete) {
    out.before = text;
    return out;
  }
  out.before = text.substr(0, f->from);
  out.after = text.substr(f->to);
  const std::string inner = text.substr(f->from, f->to - f->from);
  const std::size_t at = inner.find("version ");
  if (at != std::string::npos) out.version = std::stoll(inner.substr(at + 8));
  return out;
}

TEST_F(WiringTest, KillCampaignKeepsTheUsersTextAroundManagedBlocks) {
  const kt::KillDir files;
  constexpr int kLanes = 4;
  const auto md_of = [&](int round) { return files.path() + "/NOTES" + std::to_string(round % kLanes) + ".md"; };
  const auto toml_of = [&](int round) { return files.path() + "/config" + std::to_string(round % kLanes) + ".toml"; };
  const std::string md_before = "# My notes\n\nkeep this \xC3\xA9 line  \n\n";
  const std::string md_after = "\n\ntrailing text of mine\n";
  const std::string toml_user = "model = \"x\"\n[tools]\nshell = true";
  const internal::Markers md_m{MD_BEGIN, MD_END}, toml_m{TOML_BEGIN, TOML_END};
  write_md_block(files.path() + "/warm.md", "warm");  // set up here, not in every child
  write_toml_block(files.path() + "/warm.toml", "# warm");
  for (int lane = 0; lane < kLanes; ++lane) {
    std::ofstream(md_of(lane), std::ios::binary) << md_before << internal::block_text(md_m, "version 0") << md_after;
    std::ofstream(toml_of(lane), std::ios::binary) << toml_user << "\n\n"
                                                   << internal::block_text(toml_m, "# version 0") << "\n";
  }
  const kt::KillTally tally = kt::run_kill_campaign(
      {.seed = 4107, .rounds = 200, .max_delay = std::chrono::microseconds(3000), .lanes = kLanes},
      [&](const kt::Acks& acks, int round) {
        const std::string md_path = md_of(round), toml_path = toml_of(round);
        for (int n = 1;; ++n) {
          const long long v = round * 100000LL + n;
          write_md_block(md_path, "managed line\nversion " + std::to_string(v));
          acks.ack("md " + std::to_string(v));
          write_toml_block(toml_path, "[mcp]\n# version " + std::to_string(v));
          acks.ack("toml " + std::to_string(v));
        }
      },
      [&](int round, const std::vector<std::string>& acked) {
        const std::string md_path = md_of(round), toml_path = toml_of(round);
        long long md_v = 0, toml_v = 0;
        for (const std::string& a : acked) {
          (a.starts_with("md ") ? md_v : toml_v) = std::stoll(a.substr(a.find(' ') + 1));
        }
        const BlockedFile md = split_blocked(slurp(md_path).value_or(""), md_m);
        EXPECT_EQ(md.before, md_before) << "round " << round;
        EXPECT_EQ(md.after, md_after) << "round " << round;
        EXPECT_GE(md.version, md_v) << "round " << round;
        const BlockedFile toml = split_blocked(slurp(toml_path).value_or(""), toml_m);
        EXPECT_EQ(toml.before, toml_user + "\n\n") << "round " << round;
        EXPECT_EQ(toml.after, "\n") << "round " << round;
        EXPECT_GE(toml.version, toml_v) << "round " << round;
        return !HasFailure();
      });
  EXPECT_EQ(tally.rounds, 200);
  EXPECT_EQ(tally.kills, 200);
  EXPECT_GE(tally.acked, 200);  // each kill comes after a first acknowledgement
  const int left_by_kills = tmp_files_in(files.path());
  // Every writer is gone now: the next write of each file removes what a
  // kill left of them.
  for (int lane = 0; lane < kLanes; ++lane) {
    write_md_block(md_of(lane), "after");
    write_toml_block(toml_of(lane), "# after");
  }
  EXPECT_EQ(tmp_files_in(files.path()), 0);
  std::printf("managed block kill campaign: %d kills, %ld writes acknowledged, 0 lost; %d temporary files left, "
              "0 after the next writes\n",
              tally.kills, tally.acked, left_by_kills);
}

}  // namespace
}  // namespace tamberlow::host_wiring::test
