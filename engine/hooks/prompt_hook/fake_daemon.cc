#include "engine/hooks/prompt_hook/fake_daemon.h"

#include "engine/hooks/_socket_shim/request.h"

#include <chrono>
#include <string_view>
#include <thread>

namespace tamberlow::prompt_hook::test {

namespace ss = socket_shim;

// Room in the listen queue for every connection a test makes at once: a
// sender that does not wait for replies (the Codex ingest sends up to 40)
// gives up on a connect the queue keeps waiting, however slowly this
// stand-in's thread, starved on a loaded machine, takes them.
constexpr int kBacklog = 64;

FakeDaemon::FakeDaemon(std::string path, std::string reply, Mode mode)
    : path_(std::move(path)), reply_(std::move(reply)), mode_(mode), srv_(ss::listen(path_, kBacklog)) {
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  stop_ = true;
  thread_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handlers.swap(handlers_);
  }
  for (std::thread& t : handlers) t.join();
  srv_.close();
  ss::cleanup(path_);
}

std::vector<std::string> FakeDaemon::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::string> FakeDaemon::wait_requests(size_t n, double timeout_sec) const {
  std::unique_lock<std::mutex> lock(mu_);
  arrived_.wait_for(lock, std::chrono::duration<double>(timeout_sec), [&] { return requests_.size() >= n; });
  return requests_;
}

std::optional<double> FakeDaemon::wait_hang_up(double timeout_sec) const {
  std::unique_lock<std::mutex> lock(mu_);
  arrived_.wait_for(lock, std::chrono::duration<double>(timeout_sec), [&] { return hung_up_after_.has_value(); });
  return hung_up_after_;
}

void FakeDaemon::answer_ping(std::string reply, Mode mode) {
  std::lock_guard<std::mutex> lock(mu_);
  ping_.emplace(std::move(reply), mode);
}

bool FakeDaemon::trickle(ss::TransportConnection& conn, const std::string& reply) {
  for (const char byte : reply) {
    std::this_thread::sleep_for(std::chrono::duration<double>(TRICKLE_GAP_SEC));
    try {
      conn.sendall(std::string_view(&byte, 1));
    } catch (const ss::OsError&) {
      return false;
    }
  }
  return true;
}

void FakeDaemon::serve() {
  while (!stop_.load()) {
    std::optional<ss::TransportConnection> conn = ss::accept(srv_, path_, 0.05);
    if (!conn) continue;
    ++connections_;
    std::unique_lock<std::mutex> lock(mu_);
    if (!ping_) {
      lock.unlock();
      handle(std::move(*conn));
      continue;
    }
    handlers_.emplace_back([this, c = std::move(*conn)]() mutable { handle(std::move(c)); });
  }
}

void FakeDaemon::handle(ss::TransportConnection conn) {
  bool ping = false;
  try {
    // Only a hung hook is given up on: a sanitized hook on a loaded
    // machine can take most of a minute between its connect and its
    // first byte (cutting a 5 MB prompt to fit the request cap).
    conn.settimeout(120.0);
    Mode mode = mode_;
    const std::string* reply = &reply_;
    if (mode_ != Mode::kCloseAtOnce) {
      std::string req = ss::read_until_newline(conn, ss::REPLY_CAP);
      ping = req.find("\"op\": \"ping\"") != std::string::npos;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
        if (ping && ping_) {
          mode = ping_->second;
          reply = &ping_->first;
        }
      }
      arrived_.notify_all();
    }
    const auto read = std::chrono::steady_clock::now();
    if (mode == Mode::kReply && !reply->empty()) conn.sendall(*reply);
    if (mode == Mode::kTrickle && !trickle(conn, *reply) && !ping) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        const auto now = std::chrono::steady_clock::now();
        if (!hung_up_after_) hung_up_after_ = std::chrono::duration<double>(now - read).count();
      }
      arrived_.notify_all();
    }
    // Hold on until the hook gives up and closes its end.
    if (mode == Mode::kSilent) conn.recv(1);
  } catch (const ss::OsError&) {
    // The hook gave up first; that is what some tests are after.
  }
  conn.close();
}

}  // namespace tamberlow::prompt_hook::test
