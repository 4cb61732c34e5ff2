// The endpoint's safety rules over real sockets and real child processes:
// private socket files, stale versus live paths, foreign users, and
// descriptors that never leak into programs we start.
#include "engine/hooks/_socket_shim/shim_test_util.h"
#include "engine/hooks/_socket_shim/socket_shim.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamberlow::socket_shim {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  return a;
}

// A socket file whose server died without removing it.
void make_stale_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a = unix_address(path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::close(fd);
}

void round_trip(const std::string& path) {
  test::OneShotServer s(path, [](TransportConnection& c) { c.sendall(c.recv(100)); });
  auto c = connect(path, 5.0);
  c.sendall("ping");
  EXPECT_EQ(c.recv(100), "ping");
}

int wait_exit(pid_t pid) {
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(Endpoint, SocketFileIsPrivateVisibleAndRemovedByCleanup) {
  TempDir dir;
  std::string path = dir.file("d.sock");
  auto srv = listen(path);
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(exists(path));
  EXPECT_TRUE(use_unix_sockets());
  // The socket is bound under a private name and renamed once it listens;
  // nothing of that staging name may be left beside it.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"d.sock", "d.sock.lock"}));
  cleanup(path);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(exists(path));
  cleanup(path);  // nothing left: still returns normally
}

TEST(Endpoint, StaleSocketIsTakenOver) {
  TempDir dir;
  std::string path = dir.file("d.sock");
  make_stale_socket(path);
  ASSERT_TRUE(exists(path));
  auto srv = listen(path);
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  srv.close();
  // A daemon that died without cleanup leaves its file; the next one starts.
  round_trip(path);
}

TEST(Endpoint, LiveServerKeepsItsPath) {
  TempDir dir;
  std::string path = dir.file("d.sock");
  auto first = listen(path);
  struct stat before, after;
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  try {
    listen(path);
    FAIL() << "a second server took a live path";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), EADDRINUSE);
  }
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  auto c = connect(path, 5.0);  // still leads to the first server
  EXPECT_TRUE(accept(first, path, 5.0).has_value());
}

TEST(Endpoint, SomethingElseAtThePathIsNeverRemoved) {
  TempDir dir;
  std::string path = dir.write("d.sock", "precious");
  EXPECT_THROW(listen(path), OsError);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "precious");
  cleanup(path);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(exists(path));
}

TEST(Endpoint, RacingStartersGetExactlyOneServer) {
  TempDir dir;
  std::string path = dir.file("d.sock");
  make_stale_socket(path);
  std::atomic<int> won{0}, lost{0};
  std::vector<TransportServer> servers;
  std::mutex mu;
  std::vector<std::thread> starters;
  for (int i = 0; i < 6; ++i) {
    starters.emplace_back([&] {
      try {
        auto s = listen(path);
        std::lock_guard<std::mutex> lock(mu);
        servers.push_back(s);
        ++won;
      } catch (const OsError&) {
        ++lost;
      }
    });
  }
  for (auto& t : starters) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 5);
}

// Every refusal is an OsError with the errno value and a message naming
// what went wrong: the daemon prints it when it cannot start.
TEST(Endpoint, FailuresCarryTheirCodeAndMessage) {
  TempDir dir;
  const std::string stale = dir.file("stale.sock");
  make_stale_socket(stale);
  const std::string file = dir.write("file.sock", "precious");
  const std::string live = dir.file("live.sock");
  auto srv = listen(live);
  const std::string unlockable = dir.file("unlockable.sock");
  fs::create_directory(unlockable + ".lock");
  const std::string too_long = "/tmp/" + std::string(200, 'p');
  struct Case {
    std::function<void()> call;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { connect(dir.file("none.sock"), 1.0); }, ENOENT, "No such file or directory"},
      {[&] { connect(stale, 1.0); }, ECONNREFUSED, "Connection refused"},
      {[&] { connect("", 1.0); }, ENOENT, "empty socket path"},
      {[&] { connect(too_long, 1.0); }, ENAMETOOLONG, "AF_UNIX path too long"},
      {[&] { listen(too_long); }, ENAMETOOLONG, "AF_UNIX path too long"},
      {[&] { listen(file); }, EADDRINUSE, file + " exists and is not a socket"},
      {[&] { listen(live); }, EADDRINUSE, "another server is listening on " + live},
      {[&] { listen(unlockable); }, EISDIR, "cannot lock " + unlockable + ".lock: Is a directory"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].message);
    try {
      cases[i].call();
      ADD_FAILURE() << "case " << i << " did not fail";
    } catch (const OsError& e) {
      EXPECT_EQ(e.code(), cases[i].code);
      EXPECT_EQ(std::string(e.what()), cases[i].message);
    }
  }
}

// A server whose queue is full (backlog 0 holds one pending connection)
// makes connect wait; the time-out bounds that wait.
TEST(Endpoint, ConnectToAFullQueueTimesOut) {
  TempDir dir;
  std::string path = dir.file("d.sock");
  auto srv = listen(path, 0);
  std::vector<TransportConnection> pending;
  for (double timeout : {0.2, 0.0}) {
    auto t0 = std::chrono::steady_clock::now();
    try {
      for (int i = 0; i < 4; ++i) pending.push_back(connect(path, timeout));
      ADD_FAILURE() << "the queue never filled";
    } catch (const OsError& e) {
      EXPECT_EQ(e.code(), ETIMEDOUT);
      EXPECT_STREQ(e.what(), "timed out");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // not waiting for good
  }
}

TEST(Endpoint, AcceptWithATimeOutReturnsNoConnection) {
  TempDir dir;
  auto srv = listen(dir.file("d.sock"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(accept(srv, std::nullopt, 0.1).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
}

// Every descriptor is close-on-exec: a program we start (here `sleep`) must
// hold none of our sockets.
TEST(Endpoint, StartedProgramsInheritNoSockets) {
  TempDir dir;
  std::string path = dir.file("d.sock");
  auto srv = listen(path);
  auto client = connect(path, 5.0);
  auto conn = accept(srv, path, 5.0);
  ASSERT_TRUE(conn);
  for (int fd : {srv.native_handle(), client.native_handle(), conn->native_handle()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  // What this process was handed open by whoever started it (a lock held
  // around the whole test run, say) is passed on by design; only ours
  // must not be.
  std::set<std::string> handed_down;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const int fd = std::atoi(e.path().filename().c_str());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) handed_down.insert(fs::read_symlink(e.path(), ec).string());
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "10", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::string proc = "/proc/" + std::to_string(pid);
  // Until the exec has happened: before it, the child still holds our
  // descriptors.
  ASSERT_TRUE(tamberlow::testing::wait_until([&] {
    std::error_code ec;
    return fs::read_symlink(proc + "/exe", ec).filename() == "sleep";
  }, 60.0));
  std::vector<std::string> sockets;
  for (const auto& e : fs::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (handed_down.count(target)) continue;
    if (target.rfind("socket:", 0) == 0 || target.find(".lock") != std::string::npos) sockets.push_back(target);
  }
  ::kill(pid, SIGKILL);
  wait_exit(pid);
  EXPECT_TRUE(sockets.empty()) << sockets.front();
}

// Children that run as another user; only root can start them.
class ForeignUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    transport();  // bind before a child drops its rights
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  }
  TempDir dir;
  std::string path = dir.file("d.sock");
};

// The daemon refuses a peer of another uid even when the socket file's mode
// would let it in.
TEST_F(ForeignUser, ServerRefusesAPeerOfAnotherUid) {
  auto srv = listen(path);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);  // simulate a lax mode

  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = unix_address(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) _exit(11);
    (void)!::send(fd, "{\"op\": \"erase\"}\n", 16, MSG_NOSIGNAL);  // may already be dropped
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char b;
    ssize_t n = ::recv(fd, &b, 1, 0);
    _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 12);  // dropped, never answered
  }
  ASSERT_GT(pid, 0);
  std::optional<TransportConnection> got;
  for (int i = 0; i < 20 && !got; ++i) {
    got = accept(srv, path, 0.1);
    if (got) break;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
      pid = -1;
      break;
    }
  }
  EXPECT_FALSE(got.has_value()) << "a foreign peer was accepted";
  if (pid > 0) {
    EXPECT_EQ(wait_exit(pid), 0);
  }
  // Our own user still gets through.
  auto c = connect(path, 5.0);
  EXPECT_TRUE(accept(srv, path, 5.0).has_value());
}

// A client never talks to a server of another user: neither through a socket
// file owned by someone else nor through one of ours that someone else serves.
TEST_F(ForeignUser, ClientRefusesAServerOfAnotherUid) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(10);
    try {
      auto srv = listen(path);
      ::chmod(path.c_str(), 0666);
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    } catch (...) {
      _exit(11);
    }
  }
  ::close(ready[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);

  try {
    connect(path, 2.0);
    ADD_FAILURE() << "connected through a socket file of another user";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), EACCES);
  }
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);  // the file now looks like ours
  try {
    connect(path, 2.0);
    ADD_FAILURE() << "talked to a server of another user";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), EACCES);
  }
  ::kill(pid, SIGKILL);
  wait_exit(pid);
}

}  // namespace
}  // namespace tamberlow::socket_shim
