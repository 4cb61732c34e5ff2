// What a retrieval leaves after its reply (the uses, the co-use row and the
// injected ring of the block it showed, then the caches taking them in),
// through a real daemon child of the quick build, whose seams hold one step
// until the test lets it go: one project's held step holds none of another
// project's requests, nor the daemon's own ops; a request of the same
// project waits for the traces and reads them; and a block whose client
// had gone when it was sent counts no use. And a daemon started again: it
// reads the projects served before its stop ahead of their prompts, and
// says a project it reads is being loaded.
#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/path_identity.h"
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/_socket_shim/socket_shim.h"
#include "engine/hooks/prompt_hook/deadlines.h"
#include "engine/hooks/recall_daemon/block_traces.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/served_projects.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace ss = socket_shim;

// Lines of `text` holding `needle`.
std::size_t lines_holding(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (const std::string& line : base::split_lf(text)) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// A quick daemon child (with the stand-in embedder) that holds the step
// `spec` names (TAMBERLOW_QUICK_HOLD) each time it comes, until the test
// lets it go through a named pipe.
class HeldDaemon {
 public:
  HeldDaemon(const std::string& spec, const std::string& home, std::map<std::string, std::string> env = {}) {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    // Opened for reading too, so that it never blocks.
    pipe_.reset(::open(fifo_.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_GE(pipe_.get(), 0);
    const std::string& url = standin_models::server_url();
    env.insert({{"TAMBERLOW_EMBED_URL", url},
                {"TAMBERLOW_RERANK_URL", url},
                {"HOME", home},
                {"TAMBERLOW_QUICK_HOLD", spec},
                {"TAMBERLOW_QUICK_HOLD_FIFO", fifo_}});
    d_.emplace(quick_daemon(std::move(env)));
  }
  DaemonChild& d() { return *d_; }
  // Waits until the step has been held `n` times in all.
  bool held(std::size_t n) {
    return tamberlow::testing::wait_until([&] { return lines_holding(d_->err(), "quick: holding ") >= n; }, 120.0);
  }
  // Lets one held step go on.
  void release() { EXPECT_EQ(::write(pipe_.get(), "x", 1), 1); }

 private:
  tamberlow::testing::TempDir tmp_;
  const std::string fifo_ = tmp_.file("hold");
  base::UniqueFd pipe_;
  std::optional<DaemonChild> d_;
};

// A project folder with a memory folder, and memories written into it.
class Project {
 public:
  explicit Project(std::string root) : root_(std::move(root)), mem_(entry_vault::project_memory_dir(root_)) {
    EXPECT_TRUE(base::make_dirs(root_) && base::make_dirs(mem_));
  }
  const std::string& root() const { return root_; }
  const std::string& mem() const { return mem_; }
  std::string add(const std::string& text, bool pinned = false) const {
    entry_vault::NewEntryOptions o;
    o.pinned = pinned;
    const Json e = entry_vault::new_entry(text, "semantic", o);
    EXPECT_TRUE(entry_vault::append_entry(entry_vault::jsonl_path(mem_), e));
    return e["id"].get<std::string>();
  }
  Json retrieve(const std::string& query) const { return {{"op", "retrieve"}, {"root", root_}, {"query", query}}; }
  // What the project's retrievals leave: its uses, co-use rows and ring.
  std::vector<std::string> traces() const {
    std::vector<std::string> out;
    for (const std::string& path : {entry_vault::uses_path(entry_vault::jsonl_path(mem_)),
                                    entry_vault::assoc_path(mem_), mem_ + "/injected-recent.jsonl"}) {
      out.push_back(base::read_file(path).value_or("<none>"));
    }
    return out;
  }

 private:
  std::string root_;
  std::string mem_;
};

// Each file and folder below `dir` (the folder included) as it stands:
// its name, kind, size and modification time.
std::map<std::string, std::string> stamped_tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  const auto note = [&](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    out[path] = fmt::format("{:o} {} {}.{}", st.st_mode, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  note(dir);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    note(it->path().string());
  }
  return out;
}

// A daemon on the data root `data` (with the stand-in models) that
// answered one prompt of `p` and stopped.
void served_and_stopped(const Project& p, const std::string& data, const std::string& home, const std::string& want) {
  const std::string& url = standin_models::server_url();
  DaemonChild d(real_daemon(
      {{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}, {"HOME", home}, {"TAMBERLOW_DATA_DIR", data}}));
  ASSERT_TRUE(d.wait_embedder()) << d.err();
  EXPECT_NE(d.call(p.retrieve(want)).value("block", "").find(want), std::string::npos) << d.err();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(60.0), 0) << d.err();
}

// The ids a block shows, in the order shown.
std::vector<std::string> shown_ids(const std::string& block) {
  static const base::Regex id_tag(R"(\[m:([0-9a-f]+)\]$)");
  std::vector<std::string> ids;
  for (const std::string& line : base::split_lf(block)) {
    if (const std::optional<base::Match> m = id_tag.search(line)) ids.push_back(m->str(1));
  }
  return ids;
}

// The daemon's log lines from `from` on, but those of its quick build's
// seams and background passes.
std::vector<std::string> log_after(const std::string& log, std::size_t from) {
  std::vector<std::string> out;
  for (const std::string& line : base::split_lf(log.substr(from))) {
    if (line.empty() || line.find("quick: ") != std::string::npos || line.find("consolidated ") != std::string::npos) {
      continue;
    }
    out.push_back(line);
  }
  return out;
}

// Project a's retrieval is held at its traces, then at the work after them
// (the caches taking the traces in). Meanwhile the daemon's own ops and
// project b's requests are answered, as are a's own when the work after the
// traces is held: no request waits for it. While a's traces are held, a's
// next request waits, and reads the uses they wrote.
TEST(Traces, OneProjectsHeldTracesHoldNoOtherProjectsRequest) {
  for (const std::string step : {"traces", "after"}) {
    SCOPED_TRACE(step);
    tamberlow::testing::TempDir tmp;
    const Project a(tmp.file("a")), b(tmp.file("b"));
    const std::string a_fact = random_fact(1), b_fact = random_fact(2);
    a.add(a_fact);
    a.add(random_fact(3));
    a.add("Pinned rule: the release branch is cut from main on Mondays.", true);
    b.add(b_fact);
    b.add(random_fact(4));
    HeldDaemon held(step + " " + a.mem(), tmp.file("home"));
    DaemonChild& d = held.d();
    ASSERT_TRUE(d.wait_embedder(120.0)) << d.err();

    std::future<Json> first = std::async(std::launch::async, [&] { return d.call(a.retrieve(a_fact)); });
    ASSERT_TRUE(held.held(1)) << d.err();

    struct Case {
      Json req;
      const char* key;  // in the reply
    };
    std::vector<Case> cases = {
        {{{"op", "ping"}}, "ok"},
        {{{"op", "ping"}, {"root", a.root()}}, "ok"},
        {{{"op", "backfill_pause"}}, "ok"},
        {b.retrieve(b_fact), "block"},
        {{{"op", "remember"}, {"root", b.root()}, {"text", random_fact(5)}}, "id"},
        {{{"op", "list"}, {"root", b.root()}}, "entries"},
        {{{"op", "stats"}, {"root", b.root()}}, "stats"},
    };
    if (step == "after") {
      cases.push_back({a.retrieve(a_fact), "block"});
      cases.push_back({{{"op", "list"}, {"root", a.root()}}, "entries"});
      cases.push_back({{{"op", "stats"}, {"root", a.root()}}, "stats"});
    }
    for (const Case& c : cases) {
      const Json reply = d.call(c.req);
      EXPECT_TRUE(reply.contains(c.key)) << c.req.dump() << " -> " << reply.dump();
    }

    if (step == "after") {
      // The client had its reply and its close before the work began.
      EXPECT_TRUE(first.get().contains("block"));
      held.release();
      continue;
    }
    const Json stats = {{"op", "stats"}, {"root", a.root()}};
    std::future<Json> next = std::async(std::launch::async, [&] { return d.call(stats); });
    ASSERT_TRUE(d.wait_err("quick: a request waits for traces", 120.0)) << d.err();
    EXPECT_EQ(next.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    held.release();
    const std::vector<std::string> ids = shown_ids(first.get().value("block", ""));
    ASSERT_FALSE(ids.empty());
    const std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(next.get()["stats"].value("recalls", -1LL), static_cast<long long>(distinct.size()));
  }
}

// A retrieval whose client closed before the reply was sent (the prompt
// hook gives up after its 2 s) records no use, no co-use row and no ring
// record, and the log says nothing of it; the same retrieval read through
// records them, naming exactly the memories shown. A short block and one
// too long for the socket to take at once alike.
TEST(Traces, ABlockItsClientDidNotTakeCountsNoUse) {
  tamberlow::testing::TempDir tmp;
  const Project p(tmp.file("p"));
  const std::string fact = random_fact(11);
  p.add(fact);
  p.add(random_fact(12));
  p.add(random_fact(13));
  HeldDaemon held("blocks", tmp.file("home"));
  DaemonChild& d = held.d();
  ASSERT_TRUE(d.wait_embedder(120.0)) << d.err();

  std::size_t holds = 0;
  for (const bool long_block : {false, true}) {
    SCOPED_TRACE(long_block ? "long block" : "short block");
    if (long_block) {
      // Pinned memories all go into the block: some hundred kilobytes.
      for (int i = 0; i < 100; ++i) {
        std::string text = fmt::format("Pinned rule {:03}:", i);
        while (text.size() < 1000) text += " every service keeps its runbook beside its code";
        p.add(text, true);
      }
    }

    const std::vector<std::string> before = p.traces();
    const std::size_t log_from = d.err().size();
    {
      ss::TransportConnection client = ss::connect(d.sock(), 10.0);
      client.sendall(ss::request_line(p.retrieve(fact)));
      ASSERT_TRUE(held.held(++holds)) << d.err();
      client.close();
    }
    held.release();
    // The project's next request waits for what that one left to write.
    EXPECT_TRUE(d.call({{"op", "stats"}, {"root", p.root()}}).contains("stats"));
    EXPECT_EQ(p.traces(), before);
    EXPECT_EQ(log_after(d.err(), log_from), std::vector<std::string>{});

    // Read through, it records what it showed (the models may miss a
    // health check on a loaded machine, and answer without a block).
    const std::string jp = entry_vault::jsonl_path(p.mem()), co = entry_vault::assoc_path(p.mem());
    const std::map<std::string, long long> uses_before = use_counts(jp);
    const std::size_t rows_before = co_use_rows(co).size();
    std::string block;
    for (int attempt = 0; attempt < 20 && block.empty(); ++attempt) {
      std::future<Json> got = std::async(std::launch::async, [&] { return d.call(p.retrieve(fact)); });
      ASSERT_TRUE(held.held(++holds)) << d.err();
      held.release();
      block = got.get().value("block", "");
    }
    if (long_block) {
      EXPECT_GT(block.size(), 100'000u);
    }
    const std::vector<std::string> ids = shown_ids(block);
    ASSERT_GE(ids.size(), 2u) << block;
    const std::vector<std::string> after = p.traces();
    std::map<std::string, long long> used_once;
    for (const std::string& id : ids) used_once[id] = 1;
    EXPECT_EQ(uses_between(uses_before, use_counts(jp)), used_once);
    const std::vector<std::vector<std::string>> rows = co_use_rows(co);
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(rows.size(), rows_before + 1);
    EXPECT_EQ(rows.back(), sorted);
    const std::vector<std::string> ring = base::split_lf(after[2]);
    ASSERT_GE(ring.size(), 2u);
    const Json ring_ids = base::parse_json(ring[ring.size() - 2]).value_or(Json::object())["ids"];
    const auto head = static_cast<std::ptrdiff_t>(std::min<std::size_t>(ids.size(), 16));
    EXPECT_EQ(ring_ids, Json(std::vector<std::string>(ids.begin(), ids.begin() + head)));
  }
}

// A project of pinned team rules, the memory the tests' prompt asks for
// and nineteen others.
struct RulesProject {
  explicit RulesProject(const std::string& root, int rules) : p(root) {
    for (int i = 0; i < rules; ++i) {
      pins.push_back(p.add(fmt::format("Team rule {:03}: every service keeps its runbook beside its code.", i), true));
    }
    answer = p.add("The zorblax cache is warmed by scripts/warm-zorblax.sh at deploy.");
    for (unsigned i = 0; i < 19; ++i) others.push_back(p.add(random_fact(10 + i)));
  }
  Project p;
  std::vector<std::string> pins, others;
  std::string answer;
  std::string jp = entry_vault::jsonl_path(p.mem()), assoc = entry_vault::assoc_path(p.mem());
};
constexpr std::string_view kRulesPrompt = "How is the zorblax cache warmed at deploy?";

// A block at `at` as older builds recorded one: a use line for every id
// and a row of them all.
void add_old_block(std::string& uses, std::string& rows, std::vector<std::string> ids, const std::string& at) {
  for (const std::string& id : ids) uses += base::dump_spaced(Json{{"use", id}, {"at", at}}) + "\n";
  std::sort(ids.begin(), ids.end());
  rows += base::dump_spaced(Json{{"co", ids}, {"at", at}}) + "\n";
}

// Runs the prompt hook once against `d` for kRulesPrompt in project
// `root`: the ids its block shows, expected to hold `answer`.
std::vector<std::string> hook_shows(DaemonChild& d, const std::string& root, const std::string& home,
                                    const std::string& answer) {
  base::SpawnOptions hook;
  hook.env = prompt_hook_env(d, root, home);
  const std::string payload = base::dump_spaced(Json{{"prompt", kRulesPrompt}, {"cwd", root}});
  const base::RunResult r = base::run_capture({PROMPT_HOOK_BIN}, std::chrono::minutes(2), hook, payload);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> ids = shown_ids(r.out);
  EXPECT_NE(std::find(ids.begin(), ids.end(), answer), ids.end()) << r.out << d.err();
  return ids;
}

// A project that pinned many memories and was shown them for weeks: the
// history its prompts left (blocks listed id by id, as older builds wrote
// them, then blocks as they are recorded now) keeps no daemon's first
// prompt after its start from its block. The prompt hook prints every
// pinned memory and the one the prompt asks for, and the block's uses are
// counted once more. (The benchmark times it.)
TEST(Traces, ADaemonsFirstPromptAfterAStartOverALongHistoryGetsItsBlock) {
  constexpr int kPins = 300, kListed = 100, kRecorded = 2000;
  tamberlow::testing::TempDir tmp;
  const RulesProject rp(tmp.file("p"), kPins);
  const Project& p = rp.p;
  const std::vector<std::string>&pins = rp.pins, &others = rp.others;
  const std::string &answer = rp.answer, &jp = rp.jp, &assoc = rp.assoc;
  // Every pin and three others a block.
  std::mt19937 rng(5);
  const auto block = [&] {
    std::vector<std::string> ids = pins;
    while (ids.size() < pins.size() + 3) {
      const std::string& id = others[rng() % others.size()];
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids;
  };
  const double now = base::now_unix(), day = base::kSecondsPerDay;
  std::string listed_uses, listed_rows;
  for (int k = 0; k < kListed; ++k) {
    const std::string at = base::iso_from_unix(now - 30 * day + k * 600.0, false);
    add_old_block(listed_uses, listed_rows, block(), at);
  }
  ASSERT_TRUE(base::append_locked(entry_vault::uses_path(jp), listed_uses));
  ASSERT_TRUE(base::append_locked(assoc, listed_rows));
  const std::vector<std::string_view> lasting(pins.begin(), pins.end());
  for (int k = 0; k < kRecorded; ++k) {
    const tamberlow::testing::FakeClock clock(now - 13 * day + k * 300.0);
    std::vector<std::string> ids = block();
    const std::vector<std::string_view> shown(ids.begin(), ids.end());
    ASSERT_TRUE(entry_vault::append_uses(jp, shown, lasting));
    std::sort(ids.begin(), ids.end());
    ASSERT_TRUE(entry_vault::append_assoc(assoc, ids, lasting));
  }
  const std::map<std::string, long long> before = use_counts(jp);
  ASSERT_EQ(before.at(pins[0]), kListed + kRecorded);

  const std::string& url = standin_models::server_url();
  DaemonChild d(real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}}));
  ASSERT_TRUE(d.wait_embedder()) << d.err();
  const std::string home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(home));
  const std::vector<std::string> ids = hook_shows(d, p.root(), home, answer);
  const std::set<std::string> shown(ids.begin(), ids.end());
  EXPECT_EQ(std::count_if(pins.begin(), pins.end(), [&](const std::string& id) { return !shown.contains(id); }), 0);

  // Recorded once the hook had its block.
  std::map<std::string, long long> once;
  for (const std::string& id : ids) once[id] = 1;
  EXPECT_TRUE(tamberlow::testing::wait_until([&] { return uses_between(before, use_counts(jp)) == once; }, 60.0))
      << d.err();
}

// A kill in the middle of a trace's write leaves its file ending in part of
// a line. It counts for nothing, the next block's record starts on a line
// of its own instead of gluing onto it, and the daemon's log says so once
// for each file, however many blocks and passes follow.
TEST(Traces, ATornTraceLineCountsNothingAndIsSaidOnce) {
  tamberlow::testing::TempDir tmp;
  const Project p(tmp.file("p"));
  std::vector<std::string> pins;
  for (int i = 0; i < 10; ++i) pins.push_back(p.add(fmt::format("Pinned rule {}: tag every release.", i), true));
  const std::string answer = p.add("The zorblax cache is warmed by scripts/warm-zorblax.sh at deploy.");
  p.add(random_fact(1));
  const std::string jp = entry_vault::jsonl_path(p.mem()), assoc = entry_vault::assoc_path(p.mem());
  const std::string uses = entry_vault::uses_path(jp);
  // A block written whole, then the first half of the next one's records.
  std::vector<std::string> ids = pins;
  ids.push_back(answer);
  const std::vector<std::string_view> shown(ids.begin(), ids.end()), lasting(pins.begin(), pins.end());
  std::sort(ids.begin(), ids.end());
  ASSERT_TRUE(entry_vault::append_uses(jp, shown, lasting));
  ASSERT_TRUE(entry_vault::append_assoc(assoc, ids, lasting));
  std::map<std::string, std::string> torn;
  for (const std::string& path : {uses, assoc}) {
    const std::string whole = *base::read_file(path);
    const std::string last = whole.substr(whole.rfind('\n', whole.size() - 2) + 1);
    torn[path] = last.substr(0, last.size() / 2);
    ASSERT_TRUE(base::atomic_write(path, whole + torn[path]));
  }
  const std::map<std::string, long long> before = use_counts(jp);
  const std::size_t rows_before = co_use_rows(assoc).size();

  const std::string& url = standin_models::server_url();
  DaemonChild d(real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}}));
  ASSERT_TRUE(d.wait_embedder()) << d.err();
  std::map<std::string, long long> twice;
  for (int prompt = 0; prompt < 2; ++prompt) {
    const std::vector<std::string> got = shown_ids(d.call(p.retrieve("How is the zorblax cache warmed?")).value("block", ""));
    ASSERT_FALSE(got.empty()) << d.err();
    for (const std::string& id : got) ++twice[id];
  }
  // The project's next request reads what the two left.
  long long recalls = static_cast<long long>(ids.size());
  for (const auto& [id, n] : twice) recalls += n;
  EXPECT_EQ(d.call({{"op", "stats"}, {"root", p.root()}})["stats"]["recalls"], recalls);
  EXPECT_EQ(uses_between(before, use_counts(jp)), twice);
  EXPECT_EQ(co_use_rows(assoc).size(), rows_before + 2);
  const Json pass = d.call({{"op", "consolidate"}, {"root", p.root()}});
  EXPECT_EQ(pass["ok"], true) << pass.dump();
  EXPECT_EQ(uses_between(before, use_counts(jp)), twice);
  for (const std::string& path : {uses, assoc}) {
    // Still there, a line of its own that no reader counts.
    const std::vector<std::string> lines = base::split_lf(*base::read_file(path));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), torn[path]), 1) << path;
    EXPECT_EQ(lines_holding(d.err(), path + " ended at byte "), 1u) << d.err();
  }
}

// The pair counts the store's reader gives for a co-use file.
std::map<std::pair<std::string, std::string>, long long> pair_counts(const std::string& path) {
  std::map<std::pair<std::string, std::string>, long long> out;
  for (const entry_vault::AssocCount& c : entry_vault::load_assoc(path)) out[{c.a, c.b}] += c.n;
  return out;
}

// Adds the pairs of one block (its ids ascending) to `pairs`.
void add_block_pairs(std::map<std::pair<std::string, std::string>, long long>& pairs, std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (std::size_t j = i + 1; j < ids.size(); ++j) ++pairs[{ids[i], ids[j]}];
  }
}

// A project whose blocks an older build recorded for weeks, up to an hour
// ago, as it did: a use line for every memory a block showed and a row of
// them all. A daemon's first prompt after its start gets its block, counts
// its uses once more, and both files are then made compact without the
// next pass, every count as it was; the next daemon's first prompt gets
// its block from the compact files.
TEST(Traces, AStoreAnOlderBuildWroteIsReadInTimeAndMadeCompactOnce) {
  // Past what the daemon folds on its own: 1 MiB of use lines.
  constexpr int kPins = 150, kBlocks = 150;
  tamberlow::testing::TempDir tmp;
  const RulesProject rp(tmp.file("p"), kPins);
  const Project& p = rp.p;
  const std::vector<std::string>&pins = rp.pins, &others = rp.others;
  const std::string &answer = rp.answer, &jp = rp.jp, &assoc = rp.assoc;
  const std::string uses = entry_vault::uses_path(jp);
  const double now = base::now_unix();
  std::string use_lines, rows;
  for (int k = 0; k < kBlocks; ++k) {
    const std::string at = base::iso_from_unix(now - 3600 - (kBlocks - k) * 60.0, false);
    std::vector<std::string> ids = pins;
    for (int o = 0; o < 3; ++o) ids.push_back(others[static_cast<std::size_t>(k + o * 7) % others.size()]);
    add_old_block(use_lines, rows, std::move(ids), at);
  }
  ASSERT_TRUE(base::append_locked(uses, use_lines));
  ASSERT_TRUE(base::append_locked(assoc, rows));
  std::map<std::string, long long> counts = use_counts(jp);
  std::map<std::pair<std::string, std::string>, long long> pairs = pair_counts(assoc);
  ASSERT_EQ(counts.at(pins[0]), kBlocks);
  ASSERT_GT(use_lines.size(), std::size_t{1} << 20);
  const std::size_t old_bytes = use_lines.size() + rows.size();

  const std::string& url = standin_models::server_url();
  const std::string home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(home));
  {
    DaemonChild d(real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}}));
    ASSERT_TRUE(d.wait_embedder()) << d.err();
    const std::vector<std::string> ids = hook_shows(d, p.root(), home, answer);
    const std::set<std::string> shown(ids.begin(), ids.end());
    EXPECT_EQ(std::count_if(pins.begin(), pins.end(), [&](const std::string& id) { return !shown.contains(id); }), 0);
    for (const std::string& id : ids) ++counts[id];
    add_block_pairs(pairs, ids);

    // Made compact once the hook had its block, by the daemon that read it.
    const auto compact = [&] {
      const std::optional<std::string> u = base::read_file(uses), a = base::read_file(assoc);
      return u && a && u->find("{\"use\": ") == std::string::npos && u->size() + a->size() < old_bytes / 10;
    };
    EXPECT_TRUE(tamberlow::testing::wait_until(compact, 120.0)) << d.err();
    EXPECT_TRUE(tamberlow::testing::wait_until([&] { return use_counts(jp) == counts; }, 60.0)) << d.err();
    EXPECT_EQ(pair_counts(assoc), pairs);
  }
  DaemonChild d(real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}}));
  ASSERT_TRUE(d.wait_embedder()) << d.err();
  const std::vector<std::string> ids = hook_shows(d, p.root(), home, answer);
  for (const std::string& id : ids) ++counts[id];
  EXPECT_TRUE(tamberlow::testing::wait_until([&] { return use_counts(jp) == counts; }, 60.0)) << d.err();
}

// Many ids no entry has, declared as a set in the uses file and in the
// co-use file (a sync tool, a restored backup or a hand may bring such
// lines), each with a record naming the set: the daemon's first prompt
// gets its block, the uses and pairs of the memories are counted as
// without those lines, a forced pass keeps none of those ids, and the
// counts are still as they were.
TEST(Traces, ADeclarationOfIdsNoEntryHasCountsNothing) {
  tamberlow::testing::TempDir tmp;
  const Project p(tmp.file("p"));
  std::vector<std::string> pins;
  for (int i = 0; i < 12; ++i) pins.push_back(p.add(fmt::format("Pinned rule {}: tag every release.", i), true));
  const std::string answer = p.add("The zorblax cache is warmed by scripts/warm-zorblax.sh at deploy.");
  const std::string other = p.add(random_fact(3));
  const std::string jp = entry_vault::jsonl_path(p.mem()), assoc = entry_vault::assoc_path(p.mem());
  const std::string uses = entry_vault::uses_path(jp);
  std::vector<std::string> block = pins;
  block.push_back(other);
  const std::vector<std::string_view> shown(block.begin(), block.end()), lasting(pins.begin(), pins.end());
  std::sort(block.begin(), block.end());
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(entry_vault::append_uses(jp, shown, lasting));
    ASSERT_TRUE(entry_vault::append_assoc(assoc, block, lasting));
  }
  std::map<std::string, long long> counts = use_counts(jp);
  std::map<std::pair<std::string, std::string>, long long> pairs = pair_counts(assoc);
  ASSERT_EQ(counts.at(pins[0]), 3);

  std::string ids;
  for (int i = 0; i < 100000; ++i) ids += fmt::format("{}\"x{:07d}\"", i > 0 ? ", " : "", i);
  const std::string decl = "{\"set\": \"c0ffee\", \"ids\": [" + ids + "]}\n";
  ASSERT_TRUE(base::append_locked(uses, decl + "{\"uses_rollup\": {\"set:c0ffee\": [\"2026-01-01T00:00:00Z\", 20454, 1]}}\n"));
  ASSERT_TRUE(base::append_locked(assoc, decl + "{\"co\": [\"" + answer + "\"], \"set\": \"c0ffee\", \"at\": \"2026-01-01T00:00:00Z\"}\n"));
  EXPECT_EQ(use_counts(jp), counts);
  EXPECT_EQ(pair_counts(assoc), pairs);

  const std::string& url = standin_models::server_url();
  DaemonChild d(real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}}));
  ASSERT_TRUE(d.wait_embedder()) << d.err();
  const std::string home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(home));
  const std::vector<std::string> got = hook_shows(d, p.root(), home, answer);
  for (const std::string& id : got) ++counts[id];
  add_block_pairs(pairs, got);
  long long recalls = 0;
  for (const auto& [id, n] : counts) recalls += n;
  // The project's next request reads what the hook's block left.
  EXPECT_EQ(d.call({{"op", "stats"}, {"root", p.root()}})["stats"]["recalls"], recalls);
  EXPECT_EQ(use_counts(jp), counts);
  EXPECT_EQ(pair_counts(assoc), pairs);

  const Json pass = d.call({{"op", "consolidate"}, {"root", p.root()}});
  EXPECT_EQ(pass["ok"], true) << pass.dump();
  for (const std::string& path : {uses, assoc}) {
    EXPECT_EQ(base::read_file(path)->find("x0000001"), std::string::npos) << path;
  }
  EXPECT_EQ(use_counts(jp), counts);
  EXPECT_EQ(pair_counts(assoc), pairs);
  EXPECT_EQ(d.call({{"op", "stats"}, {"root", p.root()}})["stats"]["recalls"], recalls);
}

// Pinned memories past what one reply carries: 1,100 of 1,000 characters
// of four bytes each. Which of them fit changes with what else a block
// shows (long notes, as many as its context level and budget let in); each block's uses and co-use row name exactly the memories it
// shows, and what it adds to either file is a few kilobytes, far less than
// the list of the pins it shows (after the first, which declares the set
// of them all). (How a pass folds parts is the store's own test.)
TEST(Traces, PinsPastOneReplyAreRecordedByWhatTheBlockLeavesOut) {
  tamberlow::testing::TempDir tmp;
  const Project p(tmp.file("p"));
  std::vector<std::string> pins;
  for (int i = 0; i < 1100; ++i) {
    std::string text = fmt::format("Rule {:04} of {} ", i, i % 2 == 0 ? "deploys" : "caches");
    for (std::size_t n = base::cp_len(text); n < 1000; ++n) text += n % 2 == 0 ? "\U00020000" : "\U00020001";
    pins.push_back(p.add(text, true));
  }
  // Long unpinned notes: the more of them a block ranks in (its context
  // level), the fewer pins fit beside them.
  for (unsigned i = 0; i < 24; ++i) {
    std::string text = random_fact(40 + i);
    for (unsigned k = 1; base::cp_len(text) < 1500; ++k) text.append(" ").append(random_fact(1000 + 50 * i + k));
    p.add(text);
  }
  const std::string jp = entry_vault::jsonl_path(p.mem()), assoc = entry_vault::assoc_path(p.mem());
  const std::string uses = entry_vault::uses_path(jp);
  // A server that takes each rule whole: cutting a thousand long texts to
  // a small batch is the model limits' subject, not this one's.
  const std::string url = standin_models::server_with(tmp, {}, {"-c", "4096", "-b", "4096", "-ub", "4096"});
  DaemonChild d(real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}}));
  ASSERT_TRUE(d.wait_embedder()) << d.err();

  struct Prompt {
    std::string query, context;
    int budget;
  };
  const std::vector<Prompt> prompts = {{"How do deploys roll out?", "standard", 6000},
                                       {"Which caches are warmed at night?", "rich", 40000},
                                       {"What does rule 0500 of deploys say?", "compact", 12000},
                                       {"Tell me about rule 1099 of caches", "rich", 24000}};
  std::set<std::set<std::string>> left_outs;
  std::map<std::string, long long> counts = use_counts(jp);
  for (std::size_t k = 0; k < prompts.size(); ++k) {
    SCOPED_TRACE(prompts[k].query + " " + prompts[k].context);
    const std::size_t uses_at = base::read_file(uses).value_or("").size(), assoc_at = base::read_file(assoc).value_or("").size();
    const std::size_t rows_before = co_use_rows(assoc).size();
    Json ask = p.retrieve(prompts[k].query);
    ask["context"] = prompts[k].context;
    ask["budget"] = prompts[k].budget;
    // Megabytes of pins: a sanitized build on a loaded machine takes its time.
    const std::vector<std::string> ids = shown_ids(d.call(ask, 600.0).value("block", ""));
    ASSERT_GT(ids.size(), 500u) << d.err();
    // The project's next request reads what the block left.
    ASSERT_TRUE(d.call({{"op", "stats"}, {"root", p.root()}}, 600.0).contains("stats"));
    std::set<std::string> left(pins.begin(), pins.end());
    for (const std::string& id : ids) left.erase(id);
    ASSERT_FALSE(left.empty());
    left_outs.insert(left);
    std::map<std::string, long long> once;
    for (const std::string& id : ids) once[id] = 1;
    const std::map<std::string, long long> now = use_counts(jp);
    EXPECT_EQ(uses_between(counts, now), once);
    counts = now;
    const std::vector<std::vector<std::string>> rows = co_use_rows(assoc);
    ASSERT_EQ(rows.size(), rows_before + 1);
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(rows.back(), sorted);
    if (k == 0) continue;  // declares the set of every pin
    // Listing the pins shown would take 34 bytes each.
    const std::size_t list = 34 * (ids.size() - 1);
    EXPECT_LT(base::read_file(uses)->size() - uses_at, std::min<std::size_t>(list / 4, 12 * 1024));
    EXPECT_LT(base::read_file(assoc)->size() - assoc_at, std::min<std::size_t>(list / 4, 12 * 1024));
  }
  // Blocks left different pins out.
  EXPECT_GT(left_outs.size(), 1u);
}

// A daemon started again over the data root of one that served a project
// reads that project before any prompt asks, and writes nothing into it: the
// project folder is as it was, and its first prompt is answered. A project
// moved away, another folder put at its path, is not read: nothing is made
// in that folder.
TEST(Restart, TheProjectServedBeforeIsMadeReadyWithoutAWrite) {
  tamberlow::testing::TempDir tmp;
  const std::string data = tmp.file("data"), home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(data) && base::make_dirs(home));
  const Project p(tmp.file("p"));
  const std::string fact = "The mailer queue drains through the relay on port 2525.";
  p.add(fact);
  served_and_stopped(p, data, home, fact);
  EXPECT_NE(base::read_file(data + "/" + std::string(SERVED_PROJECTS_FILE)).value_or("").find(
                base::canonical_dir(p.root())),
            std::string::npos);

  const std::map<std::string, std::string> before = stamped_tree(p.root());
  const std::string& url = standin_models::server_url();
  const std::map<std::string, std::string> env = {
      {"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}, {"HOME", home}, {"TAMBERLOW_DATA_DIR", data}};
  {
    DaemonChild d(real_daemon(env));
    ASSERT_TRUE(d.wait_err("made ready 1 of 1 project served before the stop", 120.0)) << d.err();
    EXPECT_EQ(stamped_tree(p.root()), before);
    ASSERT_TRUE(d.wait_embedder()) << d.err();
    EXPECT_NE(d.call(p.retrieve(fact)).value("block", "").find(fact), std::string::npos) << d.err();
  }

  const std::string moved = tmp.file("moved");
  ASSERT_EQ(::rename(p.root().c_str(), moved.c_str()), 0);
  ASSERT_TRUE(base::make_dirs(p.root()));
  const std::map<std::string, std::string> other = stamped_tree(p.root());
  DaemonChild d(real_daemon(env));
  ASSERT_TRUE(d.wait_err("made ready 0 of 1 project served before the stop", 120.0)) << d.err();
  EXPECT_EQ(stamped_tree(p.root()), other);
}

// While the daemon started again reads the project it served before (held
// in that read): it answers ping, saying which project it loads; another
// project's prompt is answered; the project's own first prompt waits for
// the read, past the prompt hook's 2 s, and the hooks' log says the project
// is being loaded, not that the daemon is busy or stuck. Once the read
// ends, the project's prompts get their blocks.
TEST(Restart, AProjectBeingLoadedIsSaidSoAndHoldsNoOtherProject) {
  tamberlow::testing::TempDir tmp;
  const std::string data = tmp.file("data"), home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(data) && base::make_dirs(home));
  const Project a(tmp.file("a")), b(tmp.file("b"));
  const std::string a_fact = "The billing export runs from the reports host at midnight.";
  const std::string b_fact = "The search index rebuilds from the snapshot bucket on Sundays.";
  a.add(a_fact);
  b.add(b_fact);
  served_and_stopped(a, data, home, a_fact);

  HeldDaemon held("load " + a.mem(), home, {{"TAMBERLOW_DATA_DIR", data}});
  DaemonChild& d = held.d();
  ASSERT_TRUE(held.held(1)) << d.err();
  const Json ping = d.call({{"op", "ping"}});
  const Json loading = ping["status"].value("loading", Json::array());
  ASSERT_EQ(loading.size(), 1u) << ping.dump();
  EXPECT_EQ(loading[0].value("root", ""), base::canonical_dir(a.root()));
  ASSERT_TRUE(d.wait_embedder()) << d.err();
  EXPECT_NE(d.call(b.retrieve(b_fact)).value("block", "").find(b_fact), std::string::npos) << d.err();

  base::SpawnOptions hook;
  hook.env = prompt_hook_env(d, a.root(), home);
  hook.env->erase(prompt_hook::EXCHANGE_DEADLINE_VAR);  // the product's deadline is the subject
  const std::string payload = base::dump_spaced(Json{{"prompt", a_fact}, {"cwd", a.root()}});
  const base::RunResult waited = base::run_capture({PROMPT_HOOK_BIN}, std::chrono::minutes(2), hook, payload);
  EXPECT_EQ(waited.exit_code, 0) << waited.err;
  EXPECT_EQ(waited.out, "");
  const std::string logged = base::read_file(d.data_root() + "/hooks.log").value_or("<no log>");
  EXPECT_NE(logged.find("this project's memories are being loaded"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("busy or stuck"), std::string::npos) << logged;

  // Every later read of the folder goes on at once.
  for (int k = 0; k < 64; ++k) held.release();
  ASSERT_TRUE(d.wait_err("made ready 1 of 1 project served before the stop", 120.0)) << d.err();
  const base::RunResult after = base::run_capture({PROMPT_HOOK_BIN}, std::chrono::minutes(2), hook, payload);
  EXPECT_NE(after.out.find(a_fact), std::string::npos) << after.out << d.err();
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
