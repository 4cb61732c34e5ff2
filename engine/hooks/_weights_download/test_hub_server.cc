/*
 * Runs a small HTTP server on a loopback port, on its own thread, for tests that download. Tests
 * register a route per path: a body, a redirect, or a body whose connection is dropped part-way.
 * Each request is counted, then answered from its route, or with 404 when there is none. Routes
 * and counts are shared between the test's thread and the server's, so both sides take the same
 * mutex.
 */
#include "engine/hooks/_weights_download/test_hub_server.h"

#include <algorithm>
#include <httplib.h>
#include <mutex>
#include <thread>

namespace tamberlow::weights_download {

// Named rather than file-local: the server's state below holds routes, and
// this file is compiled inside its test program's batches, where a type of
// an unnamed namespace in a member of a named class draws a warning.
namespace hub_routes {

enum class Kind { kBody, kRedirect, kCutShort };

struct Route {
  Kind kind = Kind::kBody;
  // Shared and const, so a reply still being sent keeps its bytes when the route is replaced or
  // forgotten.
  std::shared_ptr<const std::string> body;
  std::string target;
};

}  // namespace hub_routes

using hub_routes::Kind;
using hub_routes::Route;

namespace {

// Sent in pieces the size a real server's socket writes come in.
constexpr std::size_t kPiece = 65536;

}  // namespace

struct TestHubServer::Impl {
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  // Guards `routes` and `hits`; `port` is set before the thread starts and needs no lock.
  mutable std::mutex mu;
  std::map<std::string, Route> routes;
  std::map<std::string, int> hits;

  void handle(const httplib::Request& req, httplib::Response& res) {
    Route route;
    {
      std::lock_guard lock(mu);
      // Counted before the lookup, so requests answered with 404 count too.
      ++hits[req.path];
      auto it = routes.find(req.path);
      if (it == routes.end()) {
        res.status = 404;
        res.set_content("Entry not found", "text/plain");
        return;
      }
      // Copied out so that the lock is released before the reply is built.
      route = it->second;
    }
    // Must return before the body is used: a redirect route has a null one.
    if (route.kind == Kind::kRedirect) {
      res.set_redirect(route.target);
      return;
    }
    auto body = route.body;
    const bool cut = route.kind == Kind::kCutShort;
    if (body->empty()) {
      res.set_content("", "application/octet-stream");
      return;
    }
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Tested before each piece, while the full length has been
                               // declared. For 200,000 bytes, the pieces at offsets 0 and 65,536
                               // are sent; at 131,072, past the half-way 100,000, the connection
                               // is dropped.
                               if (cut && offset >= body->size() / 2) return false;  // hang up
                               sink.write(body->data() + offset, std::min(length, kPiece));
                               return true;
                             });
  }
};

TestHubServer::TestHubServer() : impl_(std::make_unique<Impl>()) {
  impl_->svr.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); });
  // Bound here rather than on the thread, so the port is known before listening starts. The
  // constructor then waits until the server runs, so a test can connect at once.
  impl_->port = impl_->svr.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->svr.listen_after_bind(); });
  while (!impl_->svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestHubServer::~TestHubServer() {
  // Stopping makes the listen call return, which lets join() finish. The thread must end before
  // `impl_` goes, since it uses it.
  impl_->svr.stop();
  impl_->thread.join();
}

std::string TestHubServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void TestHubServer::serve(const std::string& path, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = Route{Kind::kBody, std::make_shared<const std::string>(std::move(body)), ""};
}

void TestHubServer::redirect(const std::string& path, const std::string& target) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = Route{Kind::kRedirect, nullptr, target};
}

void TestHubServer::cut_short(const std::string& path, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = Route{Kind::kCutShort, std::make_shared<const std::string>(std::move(body)), ""};
}

void TestHubServer::forget(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  // Only the route goes; the path's hit count stays.
  impl_->routes.erase(path);
}

int TestHubServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

std::string test_blob(std::size_t n) {
  std::string s(n, '\0');
  // Repeatable bytes that depend on position: index 7 gives 917 + 1 = 918, and 918 & 0xff = 150.
  // Without the i / 7 term the pattern would repeat every 256 bytes.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

}  // namespace tamberlow::weights_download
