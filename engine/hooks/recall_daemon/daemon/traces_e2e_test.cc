// What a retrieval leaves after its reply (the uses, the co-use row and the
// injected ring of the block it showed, then the caches taking them in),
// through a real daemon child of the quick build, whose seams hold one step
// until the test lets it go: one project's held step holds none of another
// project's requests, nor the daemon's own ops; a request of the same
// project waits for the traces and reads them; and a block whose client
// had gone when it was sent counts no use.
#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/_socket_shim/socket_shim.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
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
#include <future>
#include <optional>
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
  HeldDaemon(const std::string& spec, const std::string& home) {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    // Opened for reading too, so that it never blocks.
    pipe_.reset(::open(fifo_.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_GE(pipe_.get(), 0);
    const std::string& url = standin_models::server_url();
    d_.emplace(quick_daemon({{"TAMBERLOW_EMBED_URL", url},
                             {"TAMBERLOW_RERANK_URL", url},
                             {"HOME", home},
                             {"TAMBERLOW_QUICK_HOLD", spec},
                             {"TAMBERLOW_QUICK_HOLD_FIFO", fifo_}}));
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
    std::multiset<std::string> used;
    for (const std::string& line : base::split_lf(after[0].substr(before[0] == "<none>" ? 0 : before[0].size()))) {
      if (!line.empty()) used.insert(base::parse_json(line).value_or(Json::object()).value("use", ""));
    }
    EXPECT_EQ(used, std::multiset<std::string>(ids.begin(), ids.end()));
    const std::vector<std::string> rows = base::split_lf(after[1]);
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(base::parse_json(rows[rows.size() - 2]).value_or(Json::object())["co"], Json(sorted));
    const std::vector<std::string> ring = base::split_lf(after[2]);
    ASSERT_GE(ring.size(), 2u);
    const Json ring_ids = base::parse_json(ring[ring.size() - 2]).value_or(Json::object())["ids"];
    const auto head = static_cast<std::ptrdiff_t>(std::min<std::size_t>(ids.size(), 16));
    EXPECT_EQ(ring_ids, Json(std::vector<std::string>(ids.begin(), ids.begin() + head)));
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
