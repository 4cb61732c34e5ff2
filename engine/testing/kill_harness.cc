#include "engine/testing/kill_harness.h"

#include "engine/base/files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own entry point (this compiler ships no header for it).
extern "C" void __sanitizer_purge_allocator(void);
#endif

namespace tamberlow::testing {

namespace {

// Thrown by the acknowledgement that ends a rehearsal.
struct RehearsalOver {};

bool g_rehearsing = false;

ChildEnd reap_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ChildEnd::kFailed;
  }
  if (WIFSIGNALED(status)) return ChildEnd::kKilled;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildEnd::kExited : ChildEnd::kFailed;
}

// Waits for the child to end but leaves it a zombie, so its pid stays its
// own (and a kill sent to it harmless) until reap_child.
ChildEnd await_child(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return ChildEnd::kFailed;
  }
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return ChildEnd::kKilled;
  return info.si_code == CLD_EXITED && info.si_status == 0 ? ChildEnd::kExited : ChildEnd::kFailed;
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

void die_before_rename(const std::string&, bool renamed) {
  if (!renamed) die_here();
}
void die_after_rename(const std::string&, bool renamed) {
  if (renamed) die_here();
}

}  // namespace

bool rehearsing() { return g_rehearsing; }

void end_some_rounds_at_a_rename(int round) {
  if (g_rehearsing) return;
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
    if (n <= 0) {
      if (rehearsal_left_ > 0) throw std::runtime_error("kill campaign: the acknowledgement pipe is gone");
      ::_exit(3);  // the parent is gone: nothing left to prove
    }
    done += static_cast<std::size_t>(n);
  }
  if (rehearsal_left_ > 0 && --rehearsal_left_ == 0) throw RehearsalOver{};
}

namespace {

// What a lane's zygote is asked to do, and what it reports back.
struct RoundRequest {
  int round = 0;
  bool rehearse = false;
};
struct LaneReport {
  bool started = false;  // a writer child was forked (pid); else the round ended (end)
  pid_t pid = -1;
  ChildEnd end = ChildEnd::kFailed;
};

using Writer = std::function<void(const Acks&, int round)>;

// Runs one round: forks the writer, or runs it here as a rehearsal. Both
// call the writer from the one place below, so a rehearsal files the very
// allocation stacks its lane's children will use.
ChildEnd run_round(const Writer& writer, const RoundRequest& req, int ack_fd, int ctl, pid_t& child) {
  const pid_t pid = req.rehearse ? 0 : ::fork();
  child = pid;
  if (pid == 0) {
    if (!req.rehearse) ::close(ctl);
    g_rehearsing = req.rehearse;
    ChildEnd end = ChildEnd::kExited;
    try {
      writer(Acks(ack_fd, req.rehearse ? kRehearsalAcks : 0), req.round);
    } catch (const RehearsalOver&) {
    } catch (...) {
      end = ChildEnd::kFailed;
    }
    if (!req.rehearse) ::_exit(end == ChildEnd::kExited ? 0 : 1);
    g_rehearsing = false;
    return end;
  }
  if (pid < 0) return ChildEnd::kFailed;
  const LaneReport started{.started = true, .pid = pid};
  (void)::send(ctl, &started, sizeof started, MSG_NOSIGNAL);
  return await_child(pid);
}

// A lane's zygote: forked once, at the campaign's start, it forks the
// lane's writers one round at a time until the campaign closes its socket.
// The test process itself then never forks again: a fork of a sanitized
// program copies page tables spread over its whole sparse address space,
// and afterwards each page either side writes is copied once more. A
// zygote writes almost nothing, the lanes fork side by side, and the test
// process checks undisturbed.
// A round's child is reaped only once the next request (or the end) has
// come: the test process may still send it the kill until then.
[[noreturn]] void serve_lane(const Writer& writer, int ctl, int ack_fd) {
  RoundRequest req;
  pid_t last = -1;
  for (;;) {
    const bool more = ::recv(ctl, &req, sizeof req, 0) == static_cast<ssize_t>(sizeof req);
    if (last > 0) reap_child(last);
    if (!more) ::_exit(0);
    LaneReport ended;
    ended.end = run_round(writer, req, ack_fd, ctl, last);
    if (::send(ctl, &ended, sizeof ended, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ended)) ::_exit(0);
  }
}

// The test process's end of a lane.
struct Lane {
  pid_t zygote = -1;
  int ctl = -1;   // requests out, reports in (message by message)
  int acks = -1;  // read end of the lane's acknowledgement pipe, shared by its rounds
  pid_t child = -1;
  std::optional<ChildEnd> end;
  std::string text;  // this round's acknowledgements so far
};

// Hands the memory the sanitizer runtime keeps for freed blocks back to
// the system. That pool (which catches a use after free) is most of a
// sanitized test's resident memory, and the zygotes would each share it.
// Blocks freed before the call may be reused after it.
void shed_freed_memory() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#endif
}

class Lanes {
 public:
  Lanes(int n, const Writer& writer) {
    shed_freed_memory();
    for (int i = 0; i < n; ++i) {
      Lane lane;
      int sv[2], fds[2];
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) break;
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        ::close(sv[0]);
        ::close(sv[1]);
        break;
      }
      // Room for every acknowledgement of a round, so a writer never waits
      // on the pipe while the test process sleeps.
      ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
      lane.zygote = ::fork();
      if (lane.zygote == 0) {
        // Only its own ends: a zygote must see its socket close when the
        // test process closes it, and a writer's acknowledgement must fail
        // once the test process is gone.
        for (const Lane& other : lanes_) {
          ::close(other.ctl);
          ::close(other.acks);
        }
        ::close(sv[0]);
        ::close(fds[0]);
        serve_lane(writer, sv[1], fds[1]);
      }
      ::close(sv[1]);
      ::close(fds[1]);
      if (lane.zygote < 0) {
        ::close(sv[0]);
        ::close(fds[0]);
        break;
      }
      lane.ctl = sv[0];
      lane.acks = fds[0];
      ::fcntl(lane.acks, F_SETFL, O_NONBLOCK);
      lanes_.push_back(std::move(lane));
    }
  }
  ~Lanes() {
    for (Lane& lane : lanes_) {
      ::close(lane.ctl);
      ::close(lane.acks);
    }
    for (Lane& lane : lanes_) reap_child(lane.zygote);
  }
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  int size() const { return static_cast<int>(lanes_.size()); }
  Lane& operator[](int i) { return lanes_[static_cast<std::size_t>(i)]; }

 private:
  std::vector<Lane> lanes_;
};

// Reads what the lane's pipe holds now.
void drain_acks(Lane& lane) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(lane.acks, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    lane.text.append(buf, static_cast<std::size_t>(n));
  }
}

// Takes the lane's next report; a zygote gone counts as a failed round.
LaneReport next_report(Lane& lane) {
  LaneReport rep;
  for (;;) {
    const ssize_t n = ::recv(lane.ctl, &rep, sizeof rep, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof rep)) return LaneReport{};
    return rep;
  }
}

void take_report(Lane& lane) {
  const LaneReport rep = next_report(lane);
  if (rep.started) {
    lane.child = rep.pid;
  } else {
    lane.end = rep.end;
  }
}

// Where a campaign's time goes, printed at its end: starting the rounds, a
// child's start up to its first acknowledgement, the delays, the ends of
// the rounds, the checks.
struct PhaseClock {
  using Clock = std::chrono::steady_clock;
  double fork = 0, start = 0, wait = 0, reap = 0, check = 0;
  Clock::time_point at = Clock::now();
  // Adds the time since the last lap to `phase`.
  void lap(double& phase) {
    const Clock::time_point now = Clock::now();
    phase += std::chrono::duration<double>(now - at).count();
    at = now;
  }
};

// Runs rounds[i] in lane i, all side by side, and kills each child after
// delays[i], counted from its first acknowledgement: a child first spends a
// while copying the pages it touches, and a kill in there would prove
// nothing. A rehearsal runs in the zygote itself, to its end.
std::vector<KillRound> run_batch(Lanes& lanes, const std::vector<int>& rounds,
                                 const std::vector<std::chrono::microseconds>& delays, bool rehearse,
                                 PhaseClock& clock) {
  clock.lap(clock.check);
  const int n = static_cast<int>(rounds.size());
  for (int i = 0; i < n; ++i) {
    Lane& lane = lanes[i];
    lane.child = -1;
    lane.end.reset();
    lane.text.clear();
    const RoundRequest req{.round = rounds[static_cast<std::size_t>(i)], .rehearse = rehearse};
    if (::send(lane.ctl, &req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) {
      lane.end = ChildEnd::kFailed;
    }
  }
  for (int i = 0; i < n; ++i) {
    if (!rehearse && !lanes[i].end) take_report(lanes[i]);
  }
  clock.lap(clock.fork);
  // Each child's first acknowledgement, or its end.
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> kills;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<int> of;
    for (int i = 0; i < n; ++i) {
      Lane& lane = lanes[i];
      if (lane.child < 0 || lane.end || lane.text.find('\n') != std::string::npos) continue;
      fds.push_back({lane.acks, POLLIN, 0});
      fds.push_back({lane.ctl, POLLIN, 0});
      of.push_back(i);
    }
    if (fds.empty()) break;
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    for (std::size_t k = 0; k < of.size(); ++k) {
      Lane& lane = lanes[of[k]];
      if (fds[2 * k].revents != 0) {
        drain_acks(lane);
        if (lane.text.find('\n') != std::string::npos) {
          kills.emplace_back(std::chrono::steady_clock::now() + delays[static_cast<std::size_t>(of[k])], of[k]);
        }
      } else if (fds[2 * k + 1].revents != 0) {
        take_report(lane);  // it ended before acknowledging anything
      }
    }
  }
  clock.lap(clock.start);
  std::sort(kills.begin(), kills.end());
  for (const auto& [at, i] : kills) {
    std::this_thread::sleep_until(at);
    ::kill(lanes[i].child, SIGKILL);  // harmless when it has ended: its zygote reaps it only after this batch
  }
  clock.lap(clock.wait);
  std::vector<KillRound> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Lane& lane = lanes[i];
    while (!lane.end) take_report(lane);
    drain_acks(lane);  // the writer is gone: every acknowledgement it made is in the pipe
    out[static_cast<std::size_t>(i)] = KillRound{.end = *lane.end, .acked = split_acks(lane.text)};
  }
  clock.lap(clock.reap);
  return out;
}

}  // namespace

KillTally run_kill_campaign(const KillCampaign& campaign, const Writer& writer,
                            const std::function<bool(int round, const std::vector<std::string>& acked)>& check) {
  KillDelays delays(campaign.seed, campaign.max_delay);
  KillTally tally;
  PhaseClock clock;
  const int lane_count = std::max(1, std::min(campaign.lanes, campaign.rounds));
  Lanes lanes(lane_count, writer);
  if (lanes.size() < lane_count) return tally;
  std::vector<std::vector<std::string>> acked(static_cast<std::size_t>(lane_count));
  std::vector<int> epochs(static_cast<std::size_t>(lane_count), -1);
  // The rehearsals first (rounds 0 to lanes - 1), then the killed rounds in
  // batches of one per lane.
  std::vector<std::vector<int>> batches;
  for (int first = 0; first < campaign.rounds + lane_count; first += lane_count) {
    batches.emplace_back();
    for (int r = first; r < std::min(campaign.rounds + lane_count, first + lane_count); ++r) batches.back().push_back(r);
  }
  for (const std::vector<int>& batch : batches) {
    const bool rehearse = batch.front() < lane_count;
    std::vector<std::chrono::microseconds> waits;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      waits.push_back(rehearse ? std::chrono::microseconds(0) : delays.next());
    }
    const std::vector<KillRound> rounds = run_batch(lanes, batch, waits, rehearse, clock);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const int r = batch[i];
      const KillRound& round = rounds[i];
      std::vector<std::string>& lane = acked[i];
      const int epoch = campaign.epoch_rounds > 0 ? r / campaign.epoch_rounds : 0;
      if (epoch != epochs[i]) {
        lane.clear();
        epochs[i] = epoch;
      }
      if (!rehearse) {
        ++tally.rounds;
        tally.kills += round.end == ChildEnd::kKilled;
        tally.acked += static_cast<long>(round.acked.size());
      }
      lane.insert(lane.end(), round.acked.begin(), round.acked.end());
      if (round.end == ChildEnd::kFailed || !check(r, lane)) return tally;
    }
  }
  clock.lap(clock.check);
  std::printf("kill campaign time: rounds started %.1f s, children up to a first acknowledgement %.1f s, "
              "delays %.1f s, ends %.1f s, checks %.1f s\n",
              clock.fork, clock.start, clock.wait, clock.reap, clock.check);
  return tally;
}

void append_torn_line(const std::string& path, std::string_view prefix) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << prefix;
}

}  // namespace tamberlow::testing
