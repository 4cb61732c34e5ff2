#include "engine/hooks/recall_daemon/daemon/connection.h"

#include "engine/base/json_scan.h"
#include "engine/base/json_text.h"
#include "engine/base/log.h"
#include "engine/base/threads.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/recall_daemon/common/pending_traces.h"
#include "engine/hooks/recall_daemon/daemon/memory_release.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tamberlow::recall_daemon {

namespace ss = socket_shim;

namespace {

std::atomic<double> g_conn_timeout_sec{CONN_TIMEOUT_SEC};
std::atomic<double> g_reply_bytes_per_sec{REPLY_MIN_BYTES_PER_SEC};
std::atomic<const std::function<void(const std::string&)>*> g_reply_seam{nullptr};

// The most members of any object inside `v` (of a checked text).
std::size_t widest_object(const base::JsonSpan& v) {
  std::size_t members = 0, inner = 0;
  auto look_inside = [&](const base::JsonSpan& e) {
    if (e.kind == base::JsonKind::kObject || e.kind == base::JsonKind::kArray) inner = std::max(inner, widest_object(e));
  };
  if (v.kind == base::JsonKind::kObject) {
    base::json_members(v, [&](std::string_view, const base::JsonSpan& member) {
      ++members;
      look_inside(member);
    });
  } else if (v.kind == base::JsonKind::kArray) {
    base::json_elements(v, look_inside);
  }
  return std::max(members, inner);
}

}  // namespace

Json decode_request(std::string_view buffer) {
  // Each key of an object is checked against the ones before it, so an
  // object of a few hundred thousand members would hold the connection's
  // thread for many seconds: refuse it before parsing.
  const std::optional<base::JsonSpan> root = base::json_root(buffer);
  if (root && widest_object(*root) > REQUEST_MEMBERS_CAP) {
    throw std::runtime_error("request has an object of more than " + std::to_string(REQUEST_MEMBERS_CAP) +
                             " members");
  }
  Json req = ss::parse_reply(buffer, ss::ReplyParse::kWholeBuffer);
  if (!req.is_object()) throw std::runtime_error("request is not a JSON object");
  return req;
}

std::string reply_line(const Json& reply) { return base::dump_spaced(reply, base::NonAscii::kKeep) + "\n"; }

void _watch_disconnect(ss::TransportConnection c, CancelEvent& ev) {
  try {
    c.settimeout(std::nullopt);
    while (!c.recv(1).empty()) {
    }
  } catch (const ss::OsError&) {
    // A failed receive is a hang-up too.
  }
  ev.set();
}

namespace {

// A connection whose reply is not written yet. Its reply is written under
// `mu`, once: by its own thread, or by a stop that could not wait for it.
struct ReplySlot {
  explicit ReplySlot(ss::TransportConnection c) : conn(std::move(c)) {}
  std::mutex mu;
  ss::TransportConnection conn;
  bool answered = false;
};

// Every connection of the process whose reply is not written yet.
class ReplyBook {
 public:
  std::shared_ptr<ReplySlot> open(ss::TransportConnection conn) {
    auto slot = std::make_shared<ReplySlot>(std::move(conn));
    std::lock_guard<std::mutex> lock(mu_);
    open_.insert(slot);
    return slot;
  }
  void close(const std::shared_ptr<ReplySlot>& slot) {
    std::lock_guard<std::mutex> lock(mu_);
    open_.erase(slot);
  }
  std::vector<std::shared_ptr<ReplySlot>> all() {
    std::lock_guard<std::mutex> lock(mu_);
    return {open_.begin(), open_.end()};
  }

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<ReplySlot>> open_;
};

ReplyBook& reply_book() {
  static ReplyBook* book = new ReplyBook();  // used by detached threads until exit
  return *book;
}

// A connection's place in the book, from its accept to its close.
class OpenReply {
 public:
  explicit OpenReply(ss::TransportConnection conn) : slot_(reply_book().open(std::move(conn))) {}
  ~OpenReply() { reply_book().close(slot_); }
  OpenReply(const OpenReply&) = delete;
  OpenReply& operator=(const OpenReply&) = delete;
  ReplySlot& slot() { return *slot_; }

 private:
  std::shared_ptr<ReplySlot> slot_;
};

// Sends `line` on the slot's connection unless it was answered already;
// true when this call handed all of it to the client. A client that has
// gone is no news (a capture hook never reads its answer); one still there
// that stopped reading is logged, with what it missed.
bool send_line_once(ReplySlot& slot, const std::string& line) {
  std::lock_guard<std::mutex> lock(slot.mu);
  if (slot.answered) return false;
  slot.answered = true;
  try {
    slot.conn.settimeout(g_conn_timeout_sec.load() + static_cast<double>(line.size()) / g_reply_bytes_per_sec.load());
    slot.conn.sendall(line);
    return true;
  } catch (const ss::OsError& e) {
    if (e.code() == ETIMEDOUT) base::logf("reply of {} bytes cut short: the client stopped reading", line.size());
  }
  return false;
}

// Writes the reply (the line an op wrote itself, else the reply's line),
// then the request's traces when it got to the client; when it did not
// (the client had gone, the write failed or was cut short, a stop answered
// first), they are dropped: a block nobody received counts no use.
void send_reply(ReplySlot& slot, const Json& reply, std::string line, PendingTraces& traces) {
  try {
    if (line.empty()) line = reply_line(reply);
  } catch (const std::exception& e) {
    base::logf("cannot write a reply: {}", e.what());
  }
  if (const auto* seam = g_reply_seam.load()) (*seam)(line);
  if (!line.empty() && send_line_once(slot, line)) {
    traces.run();
  } else {
    traces.drop();
  }
}

// The rest of a request over REQUEST_CAP, read and dropped up to its end (or
// the client's close, or the connection time-out), so the client has sent it all
// when the refusal comes and can read that rather than fail on its send.
void drop_rest_of_request(ss::TransportConnection& conn) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(g_conn_timeout_sec.load());
  try {
    for (;;) {
      const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      if (!(left > 0)) return;
      conn.settimeout(left);
      const std::string chunk = conn.recv(ss::RECV_SIZE);
      if (chunk.empty() || chunk.find('\n') != std::string::npos) return;
    }
  } catch (const ss::OsError&) {
    // Time-out or hang-up: the refusal is sent all the same.
  }
}

// {"error": <message>} for whatever a request's serving threw.
Json failure_reply(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return Json{{"error", e.what()}};
  } catch (...) {
    return Json{{"error", "unknown failure"}};
  }
}

// The model work of a request that route left queued, as a job of
// extract_queue(): its reply, then the close. Once the daemon is stopping,
// a job not yet begun answers so at once, letting the stop come sooner; the
// turn's events are in the ledger already and its text stays backfillable.
std::function<void()> queued_job(std::shared_ptr<OpenReply> open, MemoryEngine& engine,
                                 std::shared_ptr<const Json> req, ActivityHold hold) {
  return [open = std::move(open), &engine, req = std::move(req), hold = std::move(hold)]() mutable {
    {
      PendingTraces traces;
      const std::size_t loads = engine.store_loads();
      Json reply;
      try {
        reply = daemon_activity().stopping() ? Json{{"error", DAEMON_STOPPING}} : route_queued(engine, *req);
      } catch (...) {
        reply = failure_reply(std::current_exception());
      }
      send_reply(open->slot(), reply, "", traces);
      if (engine.store_loads() != loads) daemon_memory_release().note_load();
      open->slot().conn.close();
      open.reset();
    }
    req.reset();
    hold.reset();
    daemon_memory_release().release_if_idle(daemon_activity());
  };
}

}  // namespace

void _handle_conn(ss::TransportConnection conn, MemoryEngine& engine, ActivityHold hold, ActivityHold reading,
                  WorkQueue& queue) {
  auto open = std::make_shared<OpenReply>(conn);
  PendingTraces traces;
  std::optional<std::size_t> loads;
  Json reply;
  std::string line;  // set by an op that writes its reply line itself
  std::thread watcher;
  try {
    const double timeout = g_conn_timeout_sec.load();
    conn.settimeout(timeout);
    // One deadline for the whole request: a client that trickles a byte now
    // and then must not hold the thread for longer than a silent one.
    std::string buffer;
    try {
      // One byte past the cap tells a line of the cap's size that has
      // ended (or whose client closed) from a longer one.
      buffer = ss::read_until_newline(conn, REQUEST_CAP + 1, timeout);
    } catch (...) {
      reading.reset();
      throw;
    }
    // A line refused for its size took its buffer of REQUEST_CAP bytes all
    // the same: what it freed is handed back as a large request's is.
    const std::size_t request_bytes = buffer.size();
    daemon_memory_release().note_request(request_bytes);
    // The cap holds for the line, its "\n" included, however the receives
    // cut it: the last one may bring bytes past the cap with the "\n".
    const std::size_t nl = buffer.find('\n');
    if ((nl == std::string::npos ? buffer.size() : nl + 1) > REQUEST_CAP) {
      if (nl == std::string::npos) drop_rest_of_request(conn);
      reading.reset();
      throw std::length_error(std::string(REQUEST_TOO_LARGE));
    }
    reading.reset();
    auto req = std::make_shared<const Json>(decode_request(buffer));
    buffer = std::string();
    std::shared_ptr<CancelEvent> cancel;
    const Json* op = base::find(*req, "op");
    if (op != nullptr && op->is_string() && op->get_ref<const std::string&>() == "ask") {
      cancel = std::make_shared<CancelEvent>();
      watcher = base::guarded_thread("watch-disconnect", [conn, cancel] { _watch_disconnect(conn, *cancel); });
    }
    loads = engine.store_loads();
    bool queued = false;
    reply = route(engine, *req, cancel, &line, &queued);
    if (queued) {
      if (queue.submit(queued_job(open, engine, req, hold), request_bytes)) return;
      reply = Json{{"error", queue.full_message()}};
    }
  } catch (...) {
    reply = failure_reply(std::current_exception());
  }

  send_reply(open->slot(), reply, std::move(line), traces);
  if (loads && engine.store_loads() != *loads) daemon_memory_release().note_load();
  if (watcher.joinable()) {
    // Wake the watcher's receive and wait for it to leave, so it never
    // receives from a connection that later reuses this descriptor.
    try {
      conn.shutdown(SHUT_RD);
    } catch (const ss::OsError&) {
      conn.close();  // close wakes a blocked receive as well
    }
    watcher.join();
  }
  conn.close();
  open.reset();
  // What is left (caches taking in the traces) holds no one: not the
  // client, not a later request, not the daemon's stop.
  hold.reset();
  traces.finish();
  // The work after the reply may have folded an older build's use and
  // co-use lines, reading them whole (hundreds of megabytes), for a request
  // that loaded nothing: handed back as a load is, when this thread leaves.
  if (loads && engine.store_loads() != *loads) daemon_memory_release().note_load();
}

void set_conn_timeout_for_test(std::optional<double> seconds) {
  g_conn_timeout_sec.store(seconds ? *seconds : CONN_TIMEOUT_SEC);
}

void set_reply_rate_for_test(std::optional<double> bytes_per_sec) {
  g_reply_bytes_per_sec.store(bytes_per_sec ? *bytes_per_sec : REPLY_MIN_BYTES_PER_SEC);
}

void set_reply_seam_for_test(std::function<void(const std::string& line)> seam) {
  // The one it replaces is left as it is: a connection may still hold it.
  g_reply_seam.store(seam ? new std::function<void(const std::string&)>(std::move(seam)) : nullptr);
}

void _answer_stopping(ss::TransportConnection conn) {
  OpenReply open(conn);
  try {
    const double timeout = g_conn_timeout_sec.load();
    conn.settimeout(timeout);
    // Read first: a request left unread would make the close a reset,
    // which can take the answer with it.
    ss::read_until_newline(conn, REQUEST_CAP, timeout);
  } catch (const std::exception&) {
    // Answered all the same.
  }
  send_line_once(open.slot(), reply_line(Json{{"error", DAEMON_STOPPING}}));
  conn.close();
}

void answer_unanswered_connections() {
  const std::string line = reply_line(Json{{"error", DAEMON_STOPPING}});
  for (const std::shared_ptr<ReplySlot>& slot : reply_book().all()) {
    std::unique_lock<std::mutex> lock(slot->mu, std::try_to_lock);
    // A reply being written is left to finish; this one is written at most
    // once, and quickly: the process ends after it.
    if (!lock.owns_lock() || slot->answered) continue;
    slot->answered = true;
    try {
      slot->conn.settimeout(STOPPING_REPLY_SEC);
      slot->conn.sendall(line);
    } catch (const ss::OsError&) {
    }
  }
}

}  // namespace tamberlow::recall_daemon
