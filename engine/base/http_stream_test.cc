/*
 * Runs http_get_stream against a real HTTP server on a loopback port and checks what reaches the
 * receiver, which status and error come back, and how long a quiet transfer lasts. Each test
 * builds its own server, whose routes serve a patterned 3 MiB body whole, cut short or behind a
 * redirect, answer with a non-success status, or go quiet. Handlers run on the server's side while
 * the test thread makes the blocking call, so the two share only the body, fixed before listening
 * starts, and an atomic stop flag that ends the quiet routes early.
 */
#include "engine/base/http_stream.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tamberlow::base {
namespace {

using Clock = std::chrono::steady_clock;

// A loopback server with one route per way a large download can go.
class StreamServer {
 public:
  StreamServer() : file_(3 << 20, '\0') {
    // The i / 7 term stretches the pattern's repeat from 256 to 1792 bytes, which does not divide
    // 65536, so neighbouring 64 KiB pieces differ and swapping them would show. Byte 7 is (917 +
    // 1) & 0xff = 150.
    for (std::size_t i = 0; i < file_.size(); ++i) file_[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    auto provide = [this](bool cut) {
      return [this, cut](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(file_.size(), "application/octet-stream",
                                 [this, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                   // Half is 1572864 bytes, exactly 24 pieces of 65536.
                                   if (cut && offset >= file_.size() / 2) return false;  // hang up halfway
                                   sink.write(file_.data() + offset, std::min<size_t>(length, 65536));
                                   return true;
                                 });
      };
    };
    svr_.Get("/file", provide(false));
    svr_.Get("/short", provide(true));  // declares the whole length, sends half
    svr_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
    svr_.Get("/teapot", [](const httplib::Request&, httplib::Response& res) {
      res.status = 418;
      res.set_content("short and stout", "text/plain");
    });
    // A redirect status without a target, with a body that is not the file.
    svr_.Get("/nowhere", [](const httplib::Request&, httplib::Response& res) {
      res.status = 300;
      res.set_content("choose one", "text/plain");
    });
    // Quiet after a little data / before any header.
    svr_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        // The offset counts bytes already sent: 0 on the first call, 3 on the next, which then
        // naps.
        if (offset == 0) return sink.write("abc", 3);
        nap_until_stopped();
        sink.done();
        return true;
      });
    });
    svr_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      nap_until_stopped();
      res.set_content("late", "text/plain");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    // The port is bound before this thread starts, so url() has its number as soon as the
    // constructor returns.
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StreamServer() {
    // Set before the join, or a napping handler could hold it up for the rest of its 5 s.
    stopping_ = true;
    svr_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& file() const { return file_; }

 private:
  void nap_until_stopped() {
    // Longer than the 3 s the stall test allows, so a late reply cannot pass for a stall time-out.
    auto end = Clock::now() + std::chrono::seconds(5);
    while (!stopping_ && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string file_;
  httplib::Server svr_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpStream, DeliversTheFinalBodyOrAnError) {
  StreamServer srv;
  for (const std::string route : {"/file", "/moved"}) {
    std::string seen;
    auto r = http_get_stream(srv.url(route), [&](const char* p, std::size_t n) {
      seen.append(p, n);
      return true;
    });
    EXPECT_TRUE(r.ok()) << route << ": " << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(seen == srv.file()) << route;
  }

  struct Case {
    const char* route;
    int status;
  } failures[] = {{"/absent", 404}, {"/teapot", 418}, {"/nowhere", 300}, {"/short", 200}};
  // /short keeps status 200 because its header arrived before the hang-up; only the error tells
  // that the body is incomplete.
  for (const auto& c : failures) {
    std::size_t bytes = 0;
    auto r = http_get_stream(srv.url(c.route), [&](const char*, std::size_t n) {
      bytes += n;
      return true;
    });
    EXPECT_FALSE(r.ok()) << c.route;
    EXPECT_FALSE(r.error.empty()) << c.route;
    EXPECT_EQ(r.status, c.status) << c.route;
    if (c.status != 200) {
      EXPECT_EQ(bytes, 0u) << c.route;  // an error page never reaches the receiver
    } else {
      EXPECT_LT(bytes, srv.file().size());
    }
  }

  auto refused = http_get_stream(srv.url("/file"), [](const char*, std::size_t) { return false; });
  EXPECT_EQ(refused.error, "transfer aborted by the receiver");

  // The exception is caught in the write callback and rethrown after curl_easy_perform returns, so
  // it arrives here with its own type.
  EXPECT_THROW(http_get_stream(srv.url("/file"),
                               [](const char*, std::size_t) -> bool { throw std::runtime_error("receiver broke"); }),
               std::runtime_error);
}

TEST(HttpStream, StallTimeOutEndsAQuietTransfer) {
  StreamServer srv;
  for (const char* route : {"/stall", "/slow"}) {
    auto start = Clock::now();
    auto r = http_get_stream(srv.url(route), [](const char*, std::size_t) { return true; }, {1.0, 1});
    auto took = Clock::now() - start;
    EXPECT_FALSE(r.ok()) << route;
    EXPECT_EQ(r.error, "no data received for 1 s") << route;
    EXPECT_GE(took, std::chrono::milliseconds(900)) << route;
    // The stall check runs about once a second on a quiet connection, so a 1 s limit may be
    // noticed only near 2 s.
    EXPECT_LT(took, std::chrono::milliseconds(3000)) << route;
  }
}

}  // namespace
}  // namespace tamberlow::base
