// Random and malformed requests against a real daemon: garbage bytes, cut
// JSON, huge strings, requests past the size cap, deep nesting, wrong types
// for every key of every op, non-object JSON, clients that hang up. The
// daemon must answer each connection it reads with one JSON object line,
// stay up, and hold no more than half as much memory again at the end as
// after the first tenth. Fixed seed: every request is made from its own index.
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/recall_daemon/daemon/router.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace ss = socket_shim;

constexpr unsigned kSeed = 20240611;
constexpr int kClients = 16;

// 10,000 requests in the suite; scripts/reliability runs 100,000 by setting
// TAMBERLOW_FUZZ_REQUESTS.
int fuzz_request_count() {
  const char* v = std::getenv("TAMBERLOW_FUZZ_REQUESTS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 10000;
}

// Resident memory of a process in KiB (VmRSS), 0 when unknown.
long fuzz_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// Keys the ops read, and a few they do not.
constexpr const char* kKeys[] = {
    "op",     "ws",      "root",   "query",   "context", "agent",      "transcript", "transcript_path",
    "goal",   "limit",   "budget", "days",    "step",    "id",         "entry_id",   "text",
    "facts",  "scope",   "pinned", "verdict", "value",   "path",       "file",       "since",
    "subject", "question", "session_id", "force", "kind", "tags",      "polarity",   "__cancel__",
    "backfill", "known", "commit", "mode",    "detail",  "command",    "why",        "candidates",
    "source_ref", "max_tokens", "include_context", "type", "salience", "relations", "model", "zzz"};

class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < percent; }

  std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(below(256));
    return s;
  }

  // Text with ASCII, multi-byte characters, controls and now and then an
  // invalid byte (which only raw writers can carry).
  std::string text(std::size_t max_len) {
    static const char* kPieces[] = {"a", "Z", " ", "\n", "\"", "\\", "\t", "\xC3\xA9", "\xE2\x80\x94",
                                    "\xF0\x9F\x98\x80", "\x01", "ping", "{", "}", "\xED\xA0\x80", "\xFF"};
    std::string s;
    const std::size_t n = static_cast<std::size_t>(below(static_cast<int>(max_len) + 1));
    for (std::size_t i = 0; i < n; ++i) s += kPieces[below(std::size(kPieces))];
    return s;
  }

  Json value(int depth) {
    switch (below(depth > 0 ? 9 : 7)) {
      case 0: return nullptr;
      case 1: return chance(50);
      case 2: return static_cast<long long>(rng_()) - (1LL << 31);
      case 3: return chance(50) ? Json(1e300 * below(3)) : Json(-0.25 * below(1000));
      case 4: return std::string(base::sanitize_utf8(text(12)));
      case 5: return std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(below(10));
      case 6: return "";
      case 7: {
        Json a = Json::array();
        for (int i = below(4); i > 0; --i) a.push_back(value(depth - 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (int i = below(4); i > 0; --i) o[kKeys[below(std::size(kKeys))]] = value(depth - 1);
        return o;
      }
    }
  }

  std::string op_name() {
    const auto& table = op_table();
    for (;;) {
      const std::string_view name = table[static_cast<std::size_t>(below(kOpCount))].name;
      if (name != "shutdown") return std::string(name);  // that one ends the daemon by design
    }
  }

  // A request of every key with values of random types.
  Json wrong_types() {
    Json req = Json::object();
    req["op"] = op_name();
    for (int i = below(8); i > 0; --i) req[kKeys[1 + below(std::size(kKeys) - 1)]] = value(2);
    return req;
  }

  std::string nested(int depth) {
    const bool list = chance(50);
    std::string s;
    for (int i = 0; i < depth; ++i) s += list ? "[" : "{\"k\":";
    s += "1";
    for (int i = 0; i < depth; ++i) s += list ? "]" : "}";
    return s;
  }

 private:
  std::mt19937 rng_;
};

struct Request {
  std::string bytes;
  bool read_reply = true;
};

Request make_request(int index) {
  Gen g(kSeed + static_cast<unsigned>(index));
  const std::string line_end = "\n";
  switch (g.below(20)) {
    case 0:
    case 1:
      return {g.bytes(static_cast<std::size_t>(g.below(2000)))};
    case 2:
    case 3: {
      const std::string full = ss::request_line(g.wrong_types());
      return {full.substr(0, static_cast<std::size_t>(g.below(static_cast<int>(full.size()))))};
    }
    case 4:
      return {base::dump_spaced(g.value(3)) + line_end};  // any JSON value, objects included
    case 10: {
      // Numbers at and past the edges of int64 and double, written as text.
      static const char* kEdges[] = {"9223372036854775807", "-9223372036854775808", "9223372036854775808",
                                     "-9223372036854775809", "18446744073709551616", "1.7976931348623157e308",
                                     "4.9e-324", "-0.0", "1e999", "-1e999"};
      const std::string num = g.chance(80) ? kEdges[g.below(10)] : std::string(400, '9');
      return {"{\"op\": \"" + g.op_name() + "\", \"limit\": " + num + ", \"budget\": " + num + ", \"days\": " + num +
              "}\n"};
    }
    case 5: {
      // A huge string value, now and then past the size cap without "\n".
      if (index % 50 != 0) return {"{\"op\": \"" + g.op_name() + "\", \"query\": \"" + g.text(64) + "\"}\n"};
      if (index % 1000 == 0) return {std::string(4200000, 'x')};
      std::string big(static_cast<std::size_t>(100000 + g.below(3800000)), 'q');
      return {"{\"op\": \"" + g.op_name() + "\", \"query\": \"" + big + "\"}\n"};
    }
    case 6: {
      const int depth = g.chance(90) ? 1 + g.below(200) : 1000 + g.below(200000);
      return {"{\"op\": " + g.nested(depth) + ", \"root\": " + g.nested(depth % 50) + "}\n"};
    }
    case 7:
      return {"{\"op\": \"" + g.text(20) + "\", \"root\": \"" + g.text(20) + "\"}\n"};
    case 8: {
      // Two lines, or a line and trailing garbage.
      return {ss::request_line(g.wrong_types()) + (g.chance(50) ? ss::request_line(g.wrong_types()) : g.bytes(5))};
    }
    case 9: {
      // A client that hangs up without reading ("ask" ones wake the watcher).
      Json req = g.wrong_types();
      if (g.chance(50)) req["op"] = "ask";
      return {ss::request_line(req), false};
    }
    default:
      return {ss::request_line(g.wrong_types())};
  }
}

// One exchange; the daemon may close before taking everything (after the
// first "\n" or at the cap), so a failed send is allowed. Returns the reply
// bytes, or "-" when the transport failed before a reply.
std::string exchange(const std::string& sock, const Request& r) {
  ss::TransportConnection c = ss::connect(sock, 30.0);
  std::string got;
  try {
    c.sendall(r.bytes);
    c.shutdown(SHUT_WR);
    if (r.read_reply) {
      for (;;) {
        std::string chunk = c.recv(ss::RECV_SIZE);
        if (chunk.empty()) break;
        got += chunk;
      }
    }
  } catch (const ss::OsError&) {
    got = "-";
  }
  c.close();
  return got;
}

TEST(DaemonFuzz, TenThousandMalformedRequestsLeaveTheDaemonAnswering) {
  const int kRequests = fuzz_request_count();
  DaemonChild d;
  ASSERT_TRUE(d.wait_listening()) << d.err();
  EXPECT_EQ(d.call(Json{{"op", "ping"}})["ok"], true);

  std::atomic<int> next{0};
  std::atomic<int> answered{0};
  std::atomic<int> cut{0};
  std::mutex bad_mu;
  std::vector<std::string> bad;  // replies that are not one JSON object line
  // A first tenth of the requests warms the daemon up (its threads, their
  // allocator arenas); memory is measured from there.
  const int warm_up = kRequests / 10;
  auto run_clients = [&](int until) {
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&] {
        for (int i = next++; i < until; i = next++) {
          const Request r = make_request(i);
          std::string reply;
          try {
            reply = exchange(d.sock(), r);
          } catch (const ss::OsError& e) {
            std::lock_guard<std::mutex> hold(bad_mu);
            bad.push_back("request " + std::to_string(i) + ": connect failed: " + e.what());
            continue;
          }
          if (!r.read_reply) continue;
          if (reply == "-") {
            ++cut;
            continue;
          }
          const bool one_line = !reply.empty() && reply.find('\n') == reply.size() - 1;
          const std::optional<Json> v = one_line && base::is_valid_utf8(reply) ? base::parse_json(reply) : std::nullopt;
          // Every reply is an error, an {"ok": ...} record, a list of entries,
          // a rendered block, an entry record, a file's text, the "stats" record
          // or the listing of "sessions".
          if (v && v->is_object() &&
              (v->contains("error") || v->contains("ok") || v->contains("entries") || v->contains("block") ||
               v->contains("entry") || v->contains("content") || v->contains("stats") || v->contains("sessions"))) {
            ++answered;
          } else {
            std::lock_guard<std::mutex> hold(bad_mu);
            bad.push_back("request " + std::to_string(i) + ": " + base::cp_head(base::sanitize_utf8(reply), 200));
          }
        }
      });
    }
    for (std::thread& c : clients) c.join();
    next = until;  // each client took one index past the end
  };
  run_clients(warm_up);
  const long rss_before = fuzz_rss_kib(d.pid());
  run_clients(kRequests);

  EXPECT_TRUE(bad.empty()) << bad.size() << " bad, first: " << bad.front();
  EXPECT_GT(answered.load(), kRequests * 8 / 10) << "cut: " << cut.load();
  ASSERT_TRUE(d.running());
  EXPECT_EQ(d.call(Json{{"op", "ping"}})["ok"], true);
  // The daemon hands the memory the large requests left back once it falls
  // idle, on the thread of the last connection to end: on a loaded machine
  // the threads of clients that hung up without reading may still be at
  // work, so give it time.
  long rss_after = fuzz_rss_kib(d.pid());
#if !defined(TAMBERLOW_SANITIZED)
  for (int i = 0; i < 300 && rss_after * 2 > rss_before * 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rss_after = fuzz_rss_kib(d.pid());
  }
#endif
  std::printf("daemon fuzz: %d requests, %d answered, %d cut, 0 deaths, resident memory %ld KiB before, %ld KiB after\n",
              kRequests, answered.load(), cut.load(), rss_before, rss_after);
#if !defined(TAMBERLOW_SANITIZED)
  // Under the address sanitizer freed memory is held back in quarantine, so
  // the bound only means something in a plain build.
  EXPECT_LE(rss_after * 2, rss_before * 3) << "resident memory grew from " << rss_before << " KiB";
#endif
  // Nothing escaped a connection thread: the daemon wrote only its own
  // notes (an "extract" with no model behind it says so, one naming a
  // transcript it does not follow says so once, and each model role says
  // once why it cannot start), each one line whatever the client sent.
  const std::string listening = "tamberlow-memory: listening on " + d.sock();
  std::map<std::string, int> told;
  for (const std::string& line : base::split_lines(d.err())) {
    const bool model_line =
        line.starts_with("tamberlow-memory: the ") && line.find(" model cannot start: ") != std::string::npos;
    if (model_line) {
      EXPECT_EQ(++told[line], 1) << line;
    }
    const bool not_followed =
        line.starts_with("tamberlow-memory: transcript ") && line.find(" is not followed: ") != std::string::npos;
    EXPECT_TRUE(line == listening || line.starts_with("tamberlow-memory: extraction FAILED for ") ||
                line.starts_with("tamberlow-memory: live turn NOT marked covered") || model_line || not_followed)
        << line;
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
