#include "engine/base/http.h"
#include "engine/base/http_call.h"
#include "engine/base/http_stream.h"

#include "engine/base/files.h"

#include "engine/testing/testing.h"

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tamberlow::base {
namespace {

using Clock = std::chrono::steady_clock;

std::string payload(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// How long the slow routes keep a client waiting: far beyond any bound a
// test puts on a time-out or a cancel, so that a loaded machine never
// blurs the two; the server's stop ends the wait.
constexpr std::chrono::seconds kNap{120};

// A small real server on a free loopback port, run on its own thread.
class TestServer {
 public:
  TestServer() : file_(payload(3 << 20)) {
    svr_.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    svr_.Get("/teapot", [](const httplib::Request&, httplib::Response& res) {
      res.status = 418;
      res.set_content("short and stout", "text/plain");
    });
    svr_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    svr_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      nap_until_stopped(kNap);
      res.set_content("late", "text/plain");
    });
    svr_.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(file_.size(), "application/octet-stream",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 sink.write(file_.data() + offset, std::min<size_t>(length, 65536));
                                 return true;
                               });
    });
    // The file again, in chunks without a declared length.
    svr_.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset >= file_.size()) {
          sink.done();
          return true;
        }
        return sink.write(file_.data() + offset, std::min<size_t>(file_.size() - offset, 65536));
      });
    });
    // A short body behind header lines of 70 KB.
    svr_.Get("/bigheader", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Padding", std::string(70000, 'a'));
      res.set_content("hi", "text/plain");
    });
    svr_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
    // Sends a little, then goes quiet until the server stops.
    svr_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("abc", 3);
        nap_until_stopped(kNap);
        sink.done();
        return true;
      });
    });
    // Eight small pieces 100 ms apart: slow overall, never quiet for long.
    svr_.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 8) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return sink.write("x", 1);
      });
    });
    // Declares the whole file but hangs up halfway through it.
    svr_.Get("/short", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(file_.size(), "application/octet-stream",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (offset >= file_.size() / 2) return false;
                                 sink.write(file_.data() + offset, std::min<size_t>(length, 65536));
                                 return true;
                               });
    });
    // A redirect status without a target, with a body that is not the file.
    svr_.Get("/nowhere", [](const httplib::Request&, httplib::Response& res) {
      res.status = 300;
      res.set_content("choose one", "text/plain");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestServer() {
    stopping_ = true;
    svr_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& file() const { return file_; }

 private:
  void nap_until_stopped(std::chrono::seconds most) {
    auto end = Clock::now() + most;
    while (!stopping_ && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string file_;
  httplib::Server svr_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::thread thread_;
};

int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}


// Options that bound each wait for data by `timeout` (and end on `cancel`).
HttpCallOptions waits(double timeout, std::function<bool()> cancel = nullptr) {
  HttpCallOptions opts;
  opts.timeout = timeout;
  opts.cancel = std::move(cancel);
  return opts;
}

TEST(Http, GetAndPost) {
  TestServer srv;
  auto r = http_get(srv.url("/hello"));
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hi");

  r = http_get(srv.url("/teapot"));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error, "");  // a response, not a transport failure
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "short and stout");

  r = http_get(srv.url("/absent"));
  EXPECT_EQ(r.status, 404);

  Json body = {{"model", "m"}, {"input", {"é", 1.5}}, {"a", nullptr}};
  r = http_post_json(srv.url("/echo"), body);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "application/json|{\"model\":\"m\",\"input\":[\"é\",1.5],\"a\":null}");

  // Invalid UTF-8 from outside is replaced, never a thrown request.
  r = http_post_json(srv.url("/echo"), Json{{"t", std::string("a\xff")}});
  EXPECT_EQ(r.body, "application/json|{\"t\":\"a\xEF\xBF\xBD\"}");

  // Bodies above curl's 1 KiB "Expect: 100-continue" threshold go straight through.
  std::string big(200000, 'q');
  r = http_post(srv.url("/echo"), big, "text/plain", {1.0, 2.0});
  EXPECT_EQ(r.body, "text/plain|" + big);
}

TEST(Http, TransportErrors) {
  auto start = Clock::now();
  // Refused at once: no time-out is waited for.
  auto r = http_get("http://127.0.0.1:" + std::to_string(unused_port()) + "/", {60.0, 60.0});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(r.ok());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));

  TestServer srv;
  start = Clock::now();
  r = http_get(srv.url("/slow"), {1.0, 0.3});
  auto took = Clock::now() - start;
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error.empty());
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(30));  // the time-out ended it, not the server

  // Only http and https are spoken.
  r = http_get("file:///etc/hostname");
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error.empty());
}

TEST(Http, DownloadStreamsToFileWithProgress) {
  TestServer srv;
  testing::TempDir dir;
  for (const std::string route : {"/file", "/moved"}) {  // redirects are followed
    std::string seen;
    long long last_done = 0, last_total = -1;
    bool monotone = true;
    DownloadHooks hooks;
    hooks.on_chunk = [&](const char* p, std::size_t n) { seen.append(p, n); };
    hooks.progress = [&](long long done, long long total) {
      monotone = monotone && done > last_done;
      last_done = done;
      last_total = total;
    };
    const std::string path = dir.file("model.gguf.part");
    auto r = http_download(srv.url(route), path, hooks);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(seen == srv.file());
    EXPECT_TRUE(read_file(path) == srv.file());
    EXPECT_TRUE(monotone);
    EXPECT_EQ(last_done, static_cast<long long>(srv.file().size()));
    EXPECT_EQ(last_total, static_cast<long long>(srv.file().size()));
  }

  // An error status fails the download instead of saving the error page.
  auto r = http_download(srv.url("/absent"), dir.file("x"), {});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(file_size(dir.file("x")), 0);

  r = http_download(srv.url("/file"), dir.file("no/such/folder/x"), {});
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error.empty());
}

TEST(Http, CancelAbortsQuickly) {
  TestServer srv;
  testing::TempDir dir;
  // Quiet after a little data / before any header; and an http_call.
  using Run = std::function<HttpResponse(std::function<bool()>)>;
  auto download = [&](const char* route) -> Run {
    return [&, route](std::function<bool()> cancelled) {
      DownloadHooks hooks;
      hooks.cancel = std::move(cancelled);
      return http_download(srv.url(route), dir.file("part"), hooks, {1.0, 0});
    };
  };
  struct Case {
    const char* name;
    Run run;
  } cases[] = {{"/stall", download("/stall")},
               {"/slow", download("/slow")},
               {"http_call", [&](std::function<bool()> cancelled) {
                  return http_call("GET", srv.url("/slow"), "", "", waits(30.0, std::move(cancelled)));
                }}};
  for (const auto& c : cases) {
    std::atomic<bool> cancel{false};
    std::atomic<long long> cancelled_at{0};
    std::thread trigger([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancelled_at = Clock::now().time_since_epoch().count();
      cancel = true;
    });
    auto r = c.run([&] { return cancel.load(); });
    auto returned = Clock::now().time_since_epoch().count();
    trigger.join();
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error, "cancelled");
    auto late_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::nanoseconds(returned - cancelled_at.load())).count();
    // The cancel is looked at every 0.25 s at most; the bound leaves room
    // for a loaded machine and stays far short of any time-out or reply.
    EXPECT_LT(late_ms, 10000) << c.name;
  }
}

// http_call: the time-out bounds each wait for data, not the exchange; the
// body comes back whatever the status. (Its cancel is tested above.)
TEST(HttpCall, WaitsPerReadAndStatus) {
  TestServer srv;
  auto r = http_call("GET", srv.url("/trickle"), "", "", waits(0.5));
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "xxxxxxxx");

  auto start = Clock::now();
  r = http_call("GET", srv.url("/slow"), "", "", waits(0.3));
  auto took = Clock::now() - start;
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.empty());
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(30));  // the time-out ended it, not the server

  r = http_call("GET", srv.url("/teapot"));
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "short and stout");
  r = http_call("POST", srv.url("/echo"), "{\"a\": 1}", "application/json");
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "application/json|{\"a\": 1}");

  r = http_call("GET", "http://127.0.0.1:" + std::to_string(unused_port()) + "/", "", "", waits(1.0));
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.empty());
}

// http_call's bounds: a deadline ends the whole exchange however steadily
// the answer trickles in, and an answer past the body cap is none, whether
// it declares its length, comes in chunks or hides behind long header
// lines; each at its bound and one past it. Neither leaves a body behind.
TEST(HttpCall, DeadlineAndCapBoundTheWholeExchange) {
  TestServer srv;
  const std::size_t file = srv.file().size();
  struct Case {
    const char* route;
    double deadline_sec;   // 0: none
    std::size_t max_body;  // 0: none
    std::string body;      // the answer taken; "" for none
    bool over_time;
    bool over_size;
  } cases[] = {
      {"/trickle", 30.0, 0, "xxxxxxxx", false, false},
      {"/trickle", 0.3, 0, "", true, false},  // never quiet for long, yet not whole by then
      {"/slow", 0.3, 0, "", true, false},
      {"/hello", 0, 2, "hi", false, false},
      {"/hello", 0, 1, "", false, true},
      {"/file", 0, file, srv.file(), false, false},
      {"/file", 0, file - 1, "", false, true},
      {"/chunked", 0, file, srv.file(), false, false},
      {"/chunked", 0, file - 1, "", false, true},
      {"/bigheader", 0, 1 << 20, "", false, true},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.route) + " " + std::to_string(c.deadline_sec) + " s, " +
                             std::to_string(c.max_body) + " bytes";
    HttpCallOptions opts;
    opts.timeout = 30.0;  // no wait for data comes near it
    opts.max_body = c.max_body;
    const auto start = Clock::now();
    if (c.deadline_sec > 0) {
      opts.deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.deadline_sec));
    }
    const HttpCallResponse r = http_call("GET", srv.url(c.route), "", "", opts);
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.ok(), !c.body.empty()) << name << ": " << r.error;
    EXPECT_TRUE(r.body == c.body) << name;
    EXPECT_EQ(r.over_time, c.over_time) << name;
    EXPECT_EQ(r.over_size, c.over_size) << name;
    if (c.body.empty()) {
      EXPECT_EQ(r.status, 0) << name;
      EXPECT_FALSE(r.error.empty()) << name;
    }
    if (c.over_time) {
      EXPECT_GE(took, std::chrono::milliseconds(290)) << name;
      EXPECT_LT(took, std::chrono::seconds(20)) << name;  // the deadline ended it, not the server
    }
  }
}

TEST(HttpStream, DeliversTheFinalBodyOrAnError) {
  TestServer srv;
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

  EXPECT_THROW(http_get_stream(srv.url("/file"),
                               [](const char*, std::size_t) -> bool { throw std::runtime_error("receiver broke"); }),
               std::runtime_error);
}

TEST(HttpStream, StallTimeOutEndsAQuietTransfer) {
  TestServer srv;
  for (const char* route : {"/stall", "/slow"}) {
    auto start = Clock::now();
    auto r = http_get_stream(srv.url(route), [](const char*, std::size_t) { return true; }, {1.0, 1});
    auto took = Clock::now() - start;
    EXPECT_FALSE(r.ok()) << route;
    EXPECT_EQ(r.error, "no data received for 1 s") << route;
    EXPECT_GE(took, std::chrono::milliseconds(900)) << route;
    EXPECT_LT(took, std::chrono::seconds(30)) << route;  // the stall time-out ended it
  }
}

}  // namespace
}  // namespace tamberlow::base
