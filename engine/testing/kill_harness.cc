#include "engine/testing/kill_harness.h"

#include "engine/base/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tamberlow::testing {

namespace {

ChildEnd reap_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ChildEnd::kFailed;
  }
  if (WIFSIGNALED(status)) return ChildEnd::kKilled;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildEnd::kExited : ChildEnd::kFailed;
}

std::vector<std::string> split_acks(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return out;  // a piece without its "\n" was never acknowledged whole
}

std::string kill_dir_parent() {
  if (::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

}  // namespace

namespace {
void die_before_rename(const std::string&, bool renamed) {
  if (!renamed) die_here();
}
void die_after_rename(const std::string&, bool renamed) {
  if (renamed) die_here();
}
}  // namespace

void end_some_rounds_at_a_rename(int round) {
  if (round % 4 == 1) base::set_commit_seam_for_testing(die_before_rename);
  if (round % 4 == 3) base::set_commit_seam_for_testing(die_after_rename);
}

KillDir::KillDir() : TempDir(kill_dir_parent()) {}

void Acks::ack(std::string_view record) const {
  std::string msg(record);
  msg += '\n';
  std::size_t done = 0;
  while (done < msg.size()) {
    const ssize_t n = ::write(fd_, msg.data() + done, msg.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(3);  // the parent is gone: nothing left to prove
    done += static_cast<std::size_t>(n);
  }
}

namespace {

// A writer child and the read end of its acknowledgement pipe.
struct LaneChild {
  pid_t pid = -1;
  int fd = -1;
  std::string text;  // acknowledgements read so far
};

LaneChild start_writer(const std::function<void(const Acks&)>& writer) {
  LaneChild c;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return c;
  // Room for every acknowledgement of a round, so a writer never waits on
  // the pipe while the parent sleeps.
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  c.pid = ::fork();
  if (c.pid == 0) {
    ::close(fds[0]);
    try {
      writer(Acks(fds[1]));
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  if (c.pid < 0) {
    ::close(fds[0]);
    return c;
  }
  c.fd = fds[0];
  return c;
}

// Reads until a whole acknowledgement has come (`first`) or the child has
// closed its end.
void read_acks(LaneChild& c, bool first) {
  char buf[65536];
  while (!first || c.text.find('\n') == std::string::npos) {
    const ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    c.text.append(buf, static_cast<std::size_t>(n));
  }
}

// Starts one child per writer and kills each after its delay, counted from
// its first acknowledgement: a child forked from a large test program first
// spends a while copying the pages it touches, and a kill in there would
// prove nothing. The children run side by side.
std::vector<KillRound> run_side_by_side(const std::vector<std::function<void(const Acks&)>>& writers,
                                        const std::vector<std::chrono::microseconds>& delays) {
  std::vector<LaneChild> children;
  for (const auto& w : writers) children.push_back(start_writer(w));
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>> kills;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (children[i].pid < 0) continue;
    read_acks(children[i], true);
    kills.emplace_back(std::chrono::steady_clock::now() + delays[i], i);
  }
  std::sort(kills.begin(), kills.end());
  for (const auto& [at, i] : kills) {
    std::this_thread::sleep_until(at);
    ::kill(children[i].pid, SIGKILL);  // harmless when it has ended: a zombie until reaped
  }
  std::vector<KillRound> rounds(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    LaneChild& c = children[i];
    if (c.pid < 0) continue;
    rounds[i].end = reap_child(c.pid);
    read_acks(c, false);
    ::close(c.fd);
    rounds[i].acked = split_acks(c.text);
  }
  return rounds;
}

}  // namespace

KillRound run_acked_killed_after(const std::function<void(const Acks&)>& writer, std::chrono::microseconds delay) {
  return run_side_by_side({writer}, {delay}).front();
}

KillTally run_kill_campaign(const KillCampaign& campaign,
                            const std::function<void(const Acks&, int round)>& writer,
                            const std::function<bool(int round, const std::vector<std::string>& acked)>& check) {
  KillDelays delays(campaign.seed, campaign.max_delay);
  KillTally tally;
  const int lanes = std::max(1, campaign.lanes);
  std::vector<std::vector<std::string>> acked(static_cast<std::size_t>(lanes));
  for (int first = 0; first < campaign.rounds; first += lanes) {
    const int n = std::min(lanes, campaign.rounds - first);
    std::vector<std::function<void(const Acks&)>> writers;
    std::vector<std::chrono::microseconds> waits;
    for (int r = first; r < first + n; ++r) {
      writers.emplace_back([&writer, r](const Acks& a) { writer(a, r); });
      waits.push_back(delays.next());
    }
    const std::vector<KillRound> rounds = run_side_by_side(writers, waits);
    for (int i = 0; i < n; ++i) {
      const KillRound& round = rounds[static_cast<std::size_t>(i)];
      std::vector<std::string>& lane = acked[static_cast<std::size_t>(i)];
      ++tally.rounds;
      tally.kills += round.end == ChildEnd::kKilled;
      tally.acked += static_cast<long>(round.acked.size());
      lane.insert(lane.end(), round.acked.begin(), round.acked.end());
      if (round.end == ChildEnd::kFailed || !check(first + i, lane)) return tally;
    }
  }
  return tally;
}

void append_torn_line(const std::string& path, std::string_view prefix) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << prefix;
}

}  // namespace tamberlow::testing
