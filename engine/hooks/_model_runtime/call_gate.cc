#include "engine/hooks/_model_runtime/call_gate.h"

#include "engine/hooks/_model_runtime/call_bounds.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

namespace tamberlow::model_runtime {

namespace {

// The first bulk call's bytes, while the server has shown no speed; the
// bounds of every later one; how much one measurement may grow the next.
constexpr std::size_t kFirstBulkBytes = 1024;
constexpr std::size_t kMinBulkBytes = 512;
constexpr std::size_t kMaxBulkBytes = std::size_t{4} << 20;
constexpr double kMaxGrowth = 4.0;
// Weight of the newest measurement in the running speed.
constexpr double kNewWeight = 0.5;

struct Server {
  int bulk_calls = 0;
  long long slots = 1;
  double sec_per_byte = 0.0;  // 0: not measured yet
  std::size_t call_bytes = kFirstBulkBytes;
};

struct SentCall {
  std::string url;
  bool bulk;
  std::chrono::steady_clock::time_point at;
};

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Server> servers;
  std::map<std::uint64_t, SentCall> under_way;  // by a number given in order
  std::uint64_t next_id = 1;
};

Gate& gate() {
  static auto* g = new Gate;  // used by threads that may outlive statics
  return *g;
}

// Bulk calls that may be under way at `s` at once.
long long bulk_room(const Server& s) { return std::max<long long>(1, s.slots - 1); }

}  // namespace

PromptCall::PromptCall(std::string url) : url_(std::move(url)) {
  Gate& g = gate();
  std::lock_guard<std::mutex> lock(g.mu);
  id_ = g.next_id++;
  g.under_way.emplace(id_, SentCall{url_, false, std::chrono::steady_clock::now()});
}

PromptCall::~PromptCall() {
  Gate& g = gate();
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.under_way.erase(id_);
  }
  g.cv.notify_all();
}

BulkCall::BulkCall(std::string url) : url_(std::move(url)) {
  Gate& g = gate();
  std::unique_lock<std::mutex> lock(g.mu);
  // The prompts' calls sent before this one asked go first; those sent
  // after it wait behind it at the server, as behind any one call there.
  const std::uint64_t asked = g.next_id;
  auto prompt_ahead = [&] {
    for (auto it = g.under_way.begin(); it != g.under_way.end() && it->first < asked; ++it) {
      if (!it->second.bulk && it->second.url == url_) return true;
    }
    return false;
  };
  const auto turn = [&] { return g.servers[url_].bulk_calls < bulk_room(g.servers[url_]) && !prompt_ahead(); };
  // A request that must answer by a time of its own waits no longer than
  // that for its turn; its call, then late, is not sent (call_bounds.h).
  if (const std::optional<std::chrono::steady_clock::time_point> until = request_deadline()) {
    g.cv.wait_until(lock, *until, turn);
  } else {
    g.cv.wait(lock, turn);
  }
  ++g.servers[url_].bulk_calls;
  id_ = g.next_id++;
  g.under_way.emplace(id_, SentCall{url_, true, std::chrono::steady_clock::now()});
}

BulkCall::~BulkCall() {
  Gate& g = gate();
  {
    std::lock_guard<std::mutex> lock(g.mu);
    --g.servers[url_].bulk_calls;
    g.under_way.erase(id_);
  }
  g.cv.notify_all();
}

namespace {
thread_local bool t_bulk_work = false;
}  // namespace

BulkWork::BulkWork() : outer_(t_bulk_work) { t_bulk_work = true; }
BulkWork::~BulkWork() { t_bulk_work = outer_; }
bool in_bulk_work() { return t_bulk_work; }

std::vector<CallUnderWay> calls_under_way() {
  Gate& g = gate();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(g.mu);
  std::vector<CallUnderWay> out;
  out.reserve(g.under_way.size());
  for (const auto& [id, sent] : g.under_way) {
    out.push_back({sent.url, sent.bulk, std::chrono::duration<double>(now - sent.at).count()});
  }
  return out;
}

std::size_t bulk_call_bytes(const std::string& url) {
  Gate& g = gate();
  std::lock_guard<std::mutex> lock(g.mu);
  return g.servers[url].call_bytes;
}

std::size_t bulk_lanes(const std::string& url) {
  Gate& g = gate();
  std::lock_guard<std::mutex> lock(g.mu);
  return static_cast<std::size_t>(bulk_room(g.servers[url]));
}

void note_bulk_call(const std::string& url, std::size_t bytes, double seconds, bool timed_out) {
  if (bytes == 0) return;
  Gate& g = gate();
  std::lock_guard<std::mutex> lock(g.mu);
  Server& s = g.servers[url];
  const double measured = std::max(seconds, 1e-4) / static_cast<double>(bytes);
  if (timed_out) {
    // It takes at least that long: never less than the time-out says.
    s.sec_per_byte = std::max(s.sec_per_byte, measured);
  } else {
    s.sec_per_byte = s.sec_per_byte == 0.0 ? measured : (1.0 - kNewWeight) * s.sec_per_byte + kNewWeight * measured;
  }
  const double wanted = kBulkCallSec / s.sec_per_byte;
  const double grown = std::min(wanted, static_cast<double>(s.call_bytes) * kMaxGrowth);
  s.call_bytes = std::clamp(static_cast<std::size_t>(grown), kMinBulkBytes, kMaxBulkBytes);
}

void note_slots(const std::string& url, long long slots) {
  Gate& g = gate();
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.servers[url].slots = std::max<long long>(1, slots);
  }
  g.cv.notify_all();
}

}  // namespace tamberlow::model_runtime
